#include "source_tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "clash.h"
#include "exclude.h"
#include "host_fs.h"
#include "text.h"

namespace qcli {

bool scan_result::has_errors() const {
    for (const auto &i : issues)
        if (i.severity == scan_issue::level::error) return true;
    return false;
}

std::string name_problem(const std::string &name) {
    if (name.empty()) return "the name is empty";
    if (name == "." || name == "..") return "the name \"" + name + "\" is reserved";
    if (!utf8_valid(name)) return "the name is not valid UTF-8";
    if (name.size() > 255) return "the name is longer than 255 bytes in UTF-8";
    if (utf16_units(name) > 255) return "the name is longer than 255 UTF-16 characters";
    for (unsigned char c : name) {
        if (c < 0x20) return "the name contains a control character";
        if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
            c == '\\' || c == '|')
            return std::string("the name contains the character '") + static_cast<char>(c) +
                   "', which FAT names cannot hold";
    }
    if (name.back() == ' ') return "the name ends with a space";
    if (name.find_first_not_of(". ") == std::string::npos)
        return "the name consists of dots and spaces only";
    return std::string();
}

namespace {

// Bytes one UTF-16 unit contributes to a short name.
std::string short_bytes(uint32_t unit) {
    if (unit == '.' || unit == ' ') return std::string();
    if (unit == '+' || unit == ',' || unit == ';' || unit == '=' || unit == '[' || unit == ']')
        return "_";
    if (unit >= 0xD800 && unit <= 0xDFFF) return "_";
    std::string out;
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
    return out;
}

std::vector<uint32_t> to_units(const std::string &s) {
    std::vector<uint32_t> units;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        const int len = utf8_decode(s, i, cp);
        if (len == 0) return {};
        i += static_cast<size_t>(len);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            units.push_back(0xD800 + (cp >> 10));
            units.push_back(0xDC00 + (cp & 0x3FF));
        } else {
            units.push_back(cp);
        }
    }
    return units;
}

}  // namespace

std::string fitting_short_name(const std::string &name) {
    const std::vector<uint32_t> u = to_units(name);
    const size_t n = u.size();
    if (n == 0) return std::string();
    // Base and extension split at the last dot, unless that dot ends the
    // name or only dots and spaces stand before it.
    size_t base_end = n, ext_begin = n;
    for (size_t i = n; i-- > 0;) {
        if (u[i] != '.') continue;
        bool only_skips = true;
        for (size_t k = 0; k < i; ++k)
            if (u[k] != '.' && u[k] != ' ') only_skips = false;
        if (i != n - 1 && !only_skips) {
            base_end = i;
            ext_begin = i + 1;
        }
        break;
    }
    std::string base;
    for (size_t i = 0; i < base_end; ++i) {
        const std::string b = short_bytes(u[i]);
        for (size_t k = 0; k < b.size(); ++k) {
            base += b[k];
            if (base.size() == 8) {
                if (k + 1 < b.size() || i + 1 < base_end) return std::string();
                break;
            }
        }
        if (base.size() == 8) break;
    }
    if (base.empty()) return std::string();
    std::string ext;
    for (size_t i = ext_begin; i < n && ext.size() < 3; ++i) {
        const std::string b = short_bytes(u[i]);
        if (b.empty()) continue;
        if (ext.size() + b.size() > 3) return std::string();
        ext += b;
        if (ext.size() == 3 && i + 1 < n) return std::string();
    }
    std::string out(11, ' ');
    out.replace(0, base.size(), base);
    out.replace(8, ext.size(), ext);
    if (static_cast<unsigned char>(out[0]) == 0xE5) out[0] = 0x05;
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string windows_device_name(const std::string &name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    const std::string upper = ascii_upper(stem);
    static const char *const fixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *d : fixed)
        if (upper == d) return upper;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
        upper[3] >= '1' && upper[3] <= '9')
        return upper;
    return std::string();
}

int alias_rank(const std::string &name) {
    const std::string form = fitting_short_name(name);
    if (form.empty()) return 2;
    std::string base = form.substr(0, 8), ext = form.substr(8);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    if (!base.empty() && base[0] == 0x05) base[0] = static_cast<char>(0xE5);
    const std::string shown = ext.empty() ? base : base + "." + ext;
    return ascii_lower(shown) == ascii_lower(name) ? 0 : 1;
}

namespace {

struct scanner {
    const scan_options &opt;
    scan_result &res;
    // Directories on the current descent, to catch loops through followed
    // links.
    std::set<std::pair<uint64_t, uint64_t>> open_dirs;
    std::vector<std::pair<std::string, std::string>> renamed;

    void issue(scan_issue::level l, scan_issue::category c, std::string msg) {
        res.issues.push_back({l, c, std::move(msg)});
    }

    // An entry of a directory that passed the checks of its own name and
    // object, before the names of the directory are compared.
    struct candidate {
        std::string name;
        std::string host_path;
        std::string src_path;  // relative to the source, for --exclude
        host::node_info info;
    };

    bool excluded(const std::string &src_path, bool is_dir) const {
        for (const exclude_pattern &p : opt.excludes)
            if (exclude_matches(p, src_path, is_dir)) return true;
        return false;
    }

    // The checks of one name and the object behind it; false when the entry
    // stays out (with an issue, or quietly when excluded).
    bool examine(const std::string &host_path, const std::string &src_path,
                 host::node_info &info) {
        std::string err;
        if (!host::stat_path(host_path, false, info, err)) {
            issue(scan_issue::level::error, scan_issue::category::source,
                  "cannot examine " + printable(host_path) + ": " + err);
            return false;
        }
        if (info.type == host::kind::symlink) {
            if (!opt.follow_links) {
                if (excluded(src_path, false)) return false;
                issue(scan_issue::level::warning, scan_issue::category::source,
                      "skipping symbolic link " + printable(host_path) +
                          " (use --follow-links to copy what it points to)");
                return false;
            }
            if (!host::stat_path(host_path, true, info, err)) {
                if (excluded(src_path, false)) return false;
                issue(scan_issue::level::warning, scan_issue::category::source,
                      "skipping symbolic link " + printable(host_path) +
                          ": its target cannot be reached: " + err);
                return false;
            }
        }
        if (excluded(src_path, info.type == host::kind::directory)) return false;
        if (info.type == host::kind::other) {
            issue(scan_issue::level::warning, scan_issue::category::source,
                  "skipping " + printable(host_path) + ": not a regular file or directory");
            return false;
        }
        if (opt.skip_ino != 0 && info.dev == opt.skip_dev && info.ino == opt.skip_ino &&
            info.links <= 1) {
            issue(scan_issue::level::warning, scan_issue::category::source,
                  "skipping " + printable(host_path) + ": it is the image being built");
            return false;
        }
        return true;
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

    // The names of one directory that survived their own checks, against
    // each other: what cannot stand side by side, by the --on-clash policy.
    // Returns the names to store, one per candidate ("" for one left out).
    std::vector<std::string> settle(const std::vector<candidate> &cands) {
        std::vector<std::string> names;
        for (const candidate &c : cands) names.push_back(c.name);
        const std::vector<clash_verdict> verdicts = settle_clashes(names, opt.on_clash);
        std::vector<std::string> stored(cands.size());
        for (size_t i = 0; i < cands.size(); ++i) {
            const clash_verdict &v = verdicts[i];
            const std::string first = printable(cands[v.first].host_path);
            const std::string here = printable(cands[i].host_path);
            switch (v.what) {
            case clash_verdict::action::keep:
                stored[i] = v.stored_as;
                break;
            case clash_verdict::action::clash:
                issue(scan_issue::level::error, scan_issue::category::collision,
                      "names collide on the volume (FAT ignores the case of letters): " + first +
                          " and " + here + " (--on-clash skip or rename lets the build go on)");
                break;
            case clash_verdict::action::skip:
                issue(scan_issue::level::warning, scan_issue::category::collision,
                      "skipping " + here + ": its name collides with " + first +
                          " on the volume (FAT ignores the case of letters)");
                break;
            case clash_verdict::action::rename:
                issue(scan_issue::level::warning, scan_issue::category::collision,
                      "storing " + here + " as \"" + printable(v.stored_as) +
                          "\": its name collides with " + first +
                          " on the volume (FAT ignores the case of letters)");
                stored[i] = v.stored_as;
                renamed.push_back({cands[i].host_path, v.stored_as});
                break;
            }
        }
        return stored;
    }

    // vol_path is the directory's path on the volume and src_path its path
    // in the source, "/" separated, without a leading slash ("" for the
    // top); they differ when a directory on the way was renamed.
    void scan_dir(src_entry &dir, const std::string &vol_path, const std::string &src_path) {
        std::vector<std::string> names;
        std::string err;
        if (!host::list_dir(dir.host_path, names, err)) {
            issue(scan_issue::level::error, scan_issue::category::source,
                  "cannot read directory " + printable(dir.host_path) + ": " + err);
            return;
        }
        std::sort(names.begin(), names.end());  // byte order of names
        std::vector<candidate> cands;
        for (const std::string &name : names) {
            candidate c;
            c.name = name;
            c.host_path = host::join(dir.host_path, name);
            c.src_path = src_path.empty() ? name : src_path + "/" + name;
            if (!examine(c.host_path, c.src_path, c.info)) continue;
            const std::string why = name_problem(name);
            if (!why.empty()) {
                issue(scan_issue::level::error, scan_issue::category::name,
                      "cannot store " + printable(c.host_path) + " on a FAT volume: " + why);
                continue;
            }
            windows_name_warnings(c.host_path, name);
            cands.push_back(std::move(c));
        }
        const std::vector<std::string> stored = settle(cands);
        for (size_t i = 0; i < cands.size(); ++i) {
            if (stored[i].empty()) continue;
            const candidate &c = cands[i];
            const std::string &name = stored[i];
            const std::string &host_path = c.host_path;
            const host::node_info &info = c.info;
            if (const std::string why = name_problem(name); !why.empty()) {
                issue(scan_issue::level::error, scan_issue::category::name,
                      "cannot store " + printable(host_path) + " as \"" + printable(name) +
                          "\": " + why);
                continue;
            }
            const std::string shown = vol_path.empty() ? name : vol_path + "/" + name;
            if (shown.size() + 1 > max_volume_path) {
                issue(scan_issue::level::error, scan_issue::category::name,
                      "cannot store " + printable(host_path) + " on the volume: its path is " +
                          std::to_string(shown.size() + 1) + " bytes long, at most " +
                          std::to_string(max_volume_path) + " are possible");
                continue;
            }
            src_entry e;
            e.name = name;
            e.alias_rank = alias_rank(name);
            e.host_path = host_path;
            e.mtime = info.mtime;
            if (info.type == host::kind::directory) {
                e.is_dir = true;
                const auto id = std::make_pair(info.dev, info.ino);
                if (open_dirs.count(id)) {
                    issue(scan_issue::level::error, scan_issue::category::source,
                          "directory loop: " + printable(host_path) +
                              " leads back to a directory that contains it");
                    continue;
                }
                open_dirs.insert(id);
                scan_dir(e, shown, c.src_path);
                open_dirs.erase(id);
                ++res.totals.dirs;
            } else {
                e.size = info.size;
                e.dev = info.dev;
                e.ino = info.ino;
                if (info.size > max_file_size) {
                    issue(scan_issue::level::error, scan_issue::category::size,
                          "cannot store " + printable(host_path) + ": it is " +
                              std::to_string(info.size) +
                              " bytes, and a FAT file holds at most 4294967295 bytes (4 GiB "
                              "minus one byte)");
                    continue;
                }
                // Every unreadable file is found here, before a size is
                // chosen or anything is written.
                host::reader r;
                host::node_info opened;
                if (!r.open(host_path, opened, err)) {
                    issue(scan_issue::level::error, scan_issue::category::source,
                          "cannot read " + printable(host_path) + ": " + err);
                    continue;
                }
                ++res.totals.files;
                res.totals.bytes += info.size;
            }
            dir.children.push_back(std::move(e));
        }
        // Names that read as their own 8.3 name are created first: readers
        // look entries up by their 8.3 names too, so no alias given to
        // another name may take one of them.  Then the names that fit the
        // 8.3 form, so a numeric alias (~N) of a longer name does not send
        // them to a tail.
        std::stable_sort(dir.children.begin(), dir.children.end(),
                         [](const src_entry &a, const src_entry &b) {
                             return a.alias_rank < b.alias_rank;
                         });
    }
};

}  // namespace

scan_result scan_tree(const std::string &top, const scan_options &opt) {
    scan_result res;
    host::node_info info;
    std::string err;
    if (!host::stat_path(top, true, info, err)) {
        res.issues.push_back({scan_issue::level::error, scan_issue::category::source,
                              "source directory " + printable(top) + " cannot be read: " + err});
        return res;
    }
    if (info.type != host::kind::directory) {
        res.issues.push_back({scan_issue::level::error, scan_issue::category::source,
                              "source " + printable(top) + " is not a directory"});
        return res;
    }
    res.root.is_dir = true;
    res.root.host_path = top;
    res.root.mtime = info.mtime;
    scanner s{opt, res, {}, {}};
    s.open_dirs.insert({info.dev, info.ino});
    s.scan_dir(res.root, "", "");
    res.renamed = std::move(s.renamed);
    // --strict: the build stops at anything the scan would only warn about.
    if (opt.strict)
        for (scan_issue &i : res.issues) i.severity = scan_issue::level::error;
    return res;
}

}  // namespace qcli
