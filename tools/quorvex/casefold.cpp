/*
 * Turns UTF-8 names into sequences of case-folded code points, so that names differing only by
 * case get equal keys. Names are decoded one character at a time, and each non-ASCII code point is
 * looked up in a sorted table of runs.
 */
#include "casefold.h"

#include <algorithm>
#include <iterator>

#include "text.h"

namespace qcli {

namespace {

// Covers first, first + stride and so on, count code points in all, each folding by adding delta.
struct fold_run {
    uint32_t first;
    uint32_t count;
    uint32_t stride;
    int32_t delta;
};

// Must stay sorted by first, since the lookup is a binary search.
constexpr fold_run fold_runs[] = {
#include "casefold_table.inc"
};

// Code points past U+10FFFF carry the bytes of malformed UTF-8.
constexpr uint32_t stray_byte_base = 0x110000;

}  // namespace

uint32_t fold_code_point(uint32_t cp) {
    // The last run that starts at or before cp.
    auto after = std::upper_bound(std::begin(fold_runs), std::end(fold_runs), cp,
                                  [](uint32_t c, const fold_run &r) { return c < r.first; });
    if (after == std::begin(fold_runs)) return cp;
    const fold_run &r = *std::prev(after);
    const uint32_t offset = cp - r.first;
    // With first 0x100, stride 2 and count 3, 0x102 folds, while 0x101 (between steps) and 0x106
    // (past the end) return unchanged.
    if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
    return static_cast<uint32_t>(static_cast<int64_t>(cp) + r.delta);
}

std::u32string fold_key(const std::string &name) {
    std::u32string key;
    // One byte yields at most one code point, so this is enough.
    key.reserve(name.size());
    append_fold_key(name, key);
    return key;
}

void append_fold_key(const std::string &name, std::u32string &key) {
    for (size_t i = 0; i < name.size();) {
        // ASCII folds A-Z to a-z and nothing else.
        if (const auto c = static_cast<unsigned char>(name[i]); c < 0x80) {
            key.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++i;
            continue;
        }
        uint32_t cp;
        const int len = utf8_decode(name, i, cp);
        if (len == 0) {
            // Byte 0xFF becomes 0x1100FF, which no valid character can equal.
            key.push_back(stray_byte_base + static_cast<unsigned char>(name[i]));
            ++i;
            continue;
        }
        key.push_back(fold_code_point(cp));
        i += static_cast<size_t>(len);
    }
}

}  // namespace qcli
