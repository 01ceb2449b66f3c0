#include "clash.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "casefold.h"

namespace qcli {

std::optional<clash_policy> parse_clash_policy(const std::string &text) {
    if (text == "error") return clash_policy::error;
    if (text == "skip") return clash_policy::skip;
    if (text == "rename") return clash_policy::rename;
    return std::nullopt;
}

std::string numbered_name(const std::string &name, unsigned n) {
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

namespace {

// The folded names, one after another in one buffer (no allocation per
// name), each seen through a view.
struct folded_names {
    std::u32string all;
    std::vector<std::u32string_view> keys;

    explicit folded_names(const std::vector<std::string> &names) {
        std::vector<size_t> ends;
        ends.reserve(names.size());
        for (const std::string &n : names) {
            append_fold_key(n, all);
            ends.push_back(all.size());
        }
        // Views once the buffer has its final place.
        keys.reserve(names.size());
        size_t start = 0;
        for (const size_t end : ends) {
            keys.emplace_back(all.data() + start, end - start);
            start = end;
        }
    }
};

}  // namespace

std::vector<clash_verdict> settle_clashes(const std::vector<std::string> &names,
                                          clash_policy policy) {
    // Byte order (a directory's names mostly come in it already).
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (!std::is_sorted(names.begin(), names.end()))
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return names[a] < names[b]; });
    const folded_names folded(names);
    const std::vector<std::u32string_view> &keys = folded.keys;

    // Every folded name given is reserved, so no new name takes the name of
    // an entry that comes later in byte order.
    std::unordered_set<std::u32string> taken;
    if (policy == clash_policy::rename)
        for (const std::u32string_view key : keys) taken.emplace(key);
    // folded name -> index of the kept one
    std::unordered_map<std::u32string_view, size_t> kept;
    kept.reserve(names.size());

    std::vector<clash_verdict> out(names.size());
    for (size_t i : order) {
        auto [it, fresh] = kept.emplace(keys[i], i);
        clash_verdict &v = out[i];
        if (fresh) {
            v.stored_as = names[i];
            continue;
        }
        v.first = it->second;
        switch (policy) {
        case clash_policy::error:
            v.what = clash_verdict::action::clash;
            break;
        case clash_policy::skip:
            v.what = clash_verdict::action::skip;
            break;
        case clash_policy::rename:
            v.what = clash_verdict::action::rename;
            for (unsigned n = 2;; ++n) {
                std::string candidate = numbered_name(names[i], n);
                if (taken.insert(fold_key(candidate)).second) {
                    v.stored_as = std::move(candidate);
                    break;
                }
            }
            break;
        }
    }
    return out;
}

}  // namespace qcli
