// The check of every name of a scanned tree, whatever source it came from.
// What a name may be, which alias it gets and which names cannot stand side
// by side are the library's rules (quorvex_name_check, quorvex_dir_names);
// the case clashes that Windows and other case-insensitive readers see
// (Unicode case folding, clash.h) and names Windows cannot open are the
// command's own checks on top.
#include "source_tree.h"

#include <algorithm>
#include <utility>

#include "library.h"
#include "text.h"
#include "tree_source.h"

namespace qcli {

bool scan_result::has_errors() const {
    for (const auto &i : issues)
        if (i.severity == scan_issue::level::error) return true;
    return false;
}

namespace {

quorvex_name_info checked(const std::string &name) {
    quorvex_name_info info{};
    info.struct_size = sizeof info;
    rules().name_check(name.c_str(), &info);
    return info;
}

int rank_of(const quorvex_name_info &info) {
    return info.reads_as_alias ? 0 : info.own_alias ? 1 : 2;
}

// The library's verdict on a name, in words.
std::string refusal_text(const quorvex_name_info &info) {
    switch (info.status) {
    case QUORVEX_NAME_OK:
        return std::string();
    case QUORVEX_NAME_EMPTY:
        return "the name is empty";
    case QUORVEX_NAME_TOO_MANY_BYTES:
        return "the name is longer than 255 bytes in UTF-8";
    case QUORVEX_NAME_BAD_UTF8:
        return "the name is not valid UTF-8";
    case QUORVEX_NAME_TOO_MANY_UNITS:
        return "the name is longer than 255 UTF-16 characters";
    case QUORVEX_NAME_FORBIDDEN:
        if (info.bad_char < 0x20) return "the name contains a control character";
        return std::string("the name contains the character '") +
               static_cast<char>(info.bad_char) + "', which FAT names cannot hold";
    case QUORVEX_NAME_TRAILING_SPACE:
        return "the name ends with a space";
    case QUORVEX_NAME_NO_ALIAS:
        return "the name consists of dots and spaces only";
    default:
        return "the library refuses the name";
    }
}

std::string shown_short(const char *form) {
    std::string base(form, 8), ext(form + 8, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    if (!base.empty() && base[0] == 0x05) base[0] = static_cast<char>(0xE5);
    return ext.empty() ? base : base + "." + ext;
}

// Keeps the children for which keep(child, index) holds, in their order.
template <class Keep> void keep_children(std::vector<src_entry> &children, Keep keep) {
    size_t kept = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        if (!keep(children[i], i)) continue;
        if (kept != i) children[kept] = std::move(children[i]);
        ++kept;
    }
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(kept), children.end());
}

struct name_checker {
    const scan_options &opt;
    scan_result &res;

    void issue(scan_issue::level l, scan_issue::category c, std::string msg) {
        res.issues.push_back({l, c, std::move(msg)});
    }
    void error(scan_issue::category c, std::string msg) {
        issue(scan_issue::level::error, c, std::move(msg));
    }

    // Names the volume holds but Windows cannot open.
    void windows_name_warnings(const std::string &host_path, const std::string &name) {
        if (const std::string device = windows_device_name(name); !device.empty())
            issue(scan_issue::level::warning, scan_issue::category::name,
                  printable(host_path) + ": Windows cannot open an entry named " + device +
                      " (a device name), whatever its extension");
        if (name.back() == '.')
            issue(scan_issue::level::warning, scan_issue::category::name,
                  printable(host_path) +
                      ": Windows drops a trailing dot from names and cannot open this entry");
    }

    // Each name on its own: the ones the library refuses are left out.
    void check_each(src_entry &dir) {
        keep_children(dir.children, [&](src_entry &e, size_t) {
            const quorvex_name_info info = checked(e.name);
            if (info.status != QUORVEX_NAME_OK) {
                error(scan_issue::category::name, "cannot store " + printable(e.host_path) +
                                                      " on a FAT volume: " + refusal_text(info));
                return false;
            }
            windows_name_warnings(e.host_path, e.name);
            e.alias_rank = rank_of(info);
            e.slots = info.slots;
            return true;
        });
    }

    // The names against each other as readers that ignore case see them,
    // by the --on-clash policy; renamed entries take their new names.
    void settle(src_entry &dir) {
        std::vector<std::string> names;
        names.reserve(dir.children.size());
        for (const src_entry &e : dir.children) names.push_back(e.name);
        const std::vector<clash_verdict> verdicts = settle_clashes(names, opt.on_clash);
        std::vector<char> kept(dir.children.size(), 1);
        for (size_t i = 0; i < dir.children.size(); ++i) {
            const clash_verdict &v = verdicts[i];
            src_entry &e = dir.children[i];
            if (v.what == clash_verdict::action::keep) continue;
            const std::string first = printable(dir.children[v.first].host_path);
            const std::string here = printable(e.host_path);
            switch (v.what) {
            case clash_verdict::action::keep:
                break;
            case clash_verdict::action::clash:
                error(scan_issue::category::collision,
                      "names collide on the volume (FAT ignores the case of letters): " + first +
                          " and " + here + " (--on-clash skip or rename lets the build go on)");
                kept[i] = 0;
                continue;
            case clash_verdict::action::skip:
                issue(scan_issue::level::warning, scan_issue::category::collision,
                      "skipping " + here + ": its name collides with " + first +
                          " on the volume (FAT ignores the case of letters)");
                kept[i] = 0;
                continue;
            case clash_verdict::action::rename:
                issue(scan_issue::level::warning, scan_issue::category::collision,
                      "storing " + here + " as \"" + printable(v.stored_as) +
                          "\": its name collides with " + first +
                          " on the volume (FAT ignores the case of letters)");
                res.renamed.push_back({e.host_path, v.stored_as});
                break;
            }
            if (e.name != v.stored_as) {
                e.name = v.stored_as;
                e.slots = 0;  // to be checked under its new name
            }
        }
        keep_children(dir.children, [&](src_entry &, size_t i) { return kept[i] != 0; });
    }

    // What the volume must hold of each entry beyond its name: its path
    // within the library's limit, a size a FAT file can have.
    void check_fit(src_entry &dir, const std::string &vol_path) {
        keep_children(dir.children, [&](src_entry &e, size_t) {
            if (e.slots == 0) {  // renamed: its new name is checked as any name is
                const quorvex_name_info info = checked(e.name);
                if (info.status != QUORVEX_NAME_OK) {
                    error(scan_issue::category::name, "cannot store " + printable(e.host_path) +
                                                          " as \"" + printable(e.name) +
                                                          "\": " + refusal_text(info));
                    return false;
                }
                e.alias_rank = rank_of(info);
                e.slots = info.slots;
            }
            // The path as the library takes it: "dir/name", with its NUL.
            const size_t path_bytes =
                (vol_path.empty() ? 0 : vol_path.size() + 1) + e.name.size() + 1;
            if (path_bytes > max_volume_path) {
                error(scan_issue::category::name,
                      "cannot store " + printable(e.host_path) + " on the volume: its path is " +
                          std::to_string(path_bytes) + " bytes long, at most " +
                          std::to_string(max_volume_path) + " are possible");
                return false;
            }
            if (!e.is_dir && e.size > max_file_size) {
                error(scan_issue::category::size,
                      "cannot store " + printable(e.host_path) + ": it is " +
                          std::to_string(e.size) +
                          " bytes, and a FAT file holds at most 4294967295 bytes (4 GiB "
                          "minus one byte)");
                return false;
            }
            return true;
        });
    }

    // Entry creation in the order the build creates the entries, run by the
    // library on a scratch directory: the names an earlier entry takes (by
    // long name or by 8.3 name) are refused.
    void check_together(src_entry &dir) {
        if (dir.children.empty()) return;
        std::vector<const char *> names;
        for (const src_entry &e : dir.children) names.push_back(e.name.c_str());
        std::vector<quorvex_name_info> verdicts(names.size());
        for (auto &v : verdicts) v.struct_size = sizeof v;
        const int32_t refused = rules().dir_names(
            names.data(), static_cast<uint32_t>(names.size()), verdicts.data());
        if (refused == 0) return;
        if (refused < 0) {
            error(scan_issue::category::source,
                  "cannot check the names in " + printable(dir.host_path) + ": out of memory");
            return;
        }
        std::vector<std::string> origins;
        for (const src_entry &e : dir.children) origins.push_back(printable(e.host_path));
        std::vector<src_entry> kept;
        for (size_t i = 0; i < dir.children.size(); ++i) {
            const quorvex_name_info &v = verdicts[i];
            if (v.status == QUORVEX_NAME_OK) {
                kept.push_back(std::move(dir.children[i]));
                continue;
            }
            const std::string &earlier = v.earlier < i ? origins[v.earlier] : origins[i];
            if (v.status == QUORVEX_NAME_LONG_TAKEN)
                error(scan_issue::category::collision,
                      "names collide on the volume (FAT ignores the case of letters): " +
                          earlier + " and " + origins[i]);
            else if (v.status == QUORVEX_NAME_SHORT_TAKEN)
                error(scan_issue::category::collision,
                      "names collide on the volume: " + earlier + " and " + origins[i] +
                          " both have the 8.3 name " + printable(shown_short(v.short_name)));
            else
                error(scan_issue::category::collision,
                      "cannot store " + origins[i] +
                          ": every 8.3 alias its name could have is taken");
        }
        dir.children = std::move(kept);
    }

    // vol_path: the directory's path on the volume, "/" separated, without
    // a leading slash ("" for the root).
    void check_dir(src_entry &dir, const std::string &vol_path) {
        // (A directory walk gives them in byte order already.)
        const auto by_name = [](const src_entry &a, const src_entry &b) { return a.name < b.name; };
        if (!std::is_sorted(dir.children.begin(), dir.children.end(), by_name))
            std::sort(dir.children.begin(), dir.children.end(), by_name);
        check_each(dir);
        settle(dir);
        check_fit(dir, vol_path);
        // Names that read as their own 8.3 name are created first: readers
        // look entries up by their 8.3 names too, so no alias given to
        // another name may take one of them.  Then the names that fit the
        // 8.3 form, so a numeric alias (~N) of a longer name does not send
        // them to a tail.
        const auto by_rank = [](const src_entry &a, const src_entry &b) {
            return a.alias_rank < b.alias_rank;
        };
        if (!std::is_sorted(dir.children.begin(), dir.children.end(), by_rank))
            std::stable_sort(dir.children.begin(), dir.children.end(), by_rank);
        check_together(dir);
        for (src_entry &c : dir.children) {
            if (c.is_dir) {
                check_dir(c, vol_path.empty() ? c.name : vol_path + "/" + c.name);
                ++res.totals.dirs;
            } else {
                ++res.totals.files;
                res.totals.bytes += c.size;
            }
        }
    }
};

}  // namespace

std::string name_problem(const std::string &name) { return refusal_text(checked(name)); }

std::string fitting_short_name(const std::string &name) {
    const quorvex_name_info info = checked(name);
    if (info.status != QUORVEX_NAME_OK || !info.own_alias) return std::string();
    return std::string(info.short_name, 11);
}

int alias_rank(const std::string &name) { return rank_of(checked(name)); }

std::string windows_device_name(const std::string &name) {
    // Every device name is three or four letters long.
    size_t stem_bytes = std::min(name.find('.'), name.size());
    while (stem_bytes > 0 && name[stem_bytes - 1] == ' ') --stem_bytes;
    if (stem_bytes < 3 || stem_bytes > 4) return std::string();
    const std::string upper = ascii_upper(name.substr(0, stem_bytes));
    static const char *const fixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *d : fixed)
        if (upper == d) return upper;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
        upper[3] >= '1' && upper[3] <= '9')
        return upper;
    return std::string();
}

void check_names(scan_result &scan, const scan_options &opt) {
    scan.totals = tree_totals{};
    if (scan.root.is_dir) {
        name_checker c{opt, scan};
        c.check_dir(scan.root, "");
    }
    // --strict: the build stops at anything the scan would only warn about.
    if (opt.strict)
        for (scan_issue &i : scan.issues) i.severity = scan_issue::level::error;
}

scan_result scan_tree(const std::string &top, const scan_options &opt) {
    scan_result res = directory_source(top, opt)->scan();
    check_names(res, opt);
    return res;
}

}  // namespace qcli
