// The directory walk: the tree source of a directory on the host.
#include <algorithm>
#include <set>
#include <utility>

#include "exclude.h"
#include "host_fs.h"
#include "text.h"
#include "tree_source.h"

namespace qcli {

namespace {

class host_file_reader : public file_reader {
public:
    host::reader in;
    int64_t read(void *buf, size_t len, std::string &err) override { return in.read(buf, len, err); }
    int descriptor() const override { return in.descriptor(); }
    int64_t size_now() const override { return in.size_now(); }
};

struct scanner {
    const scan_options &opt;
    scan_result &res;
    // Directories on the current descent, to catch loops through followed
    // links.
    std::set<std::pair<uint64_t, uint64_t>> open_dirs;

    void issue(scan_issue::level l, scan_issue::category c, std::string msg) {
        res.issues.push_back({l, c, std::move(msg)});
    }

    bool excluded(const std::string &src_path, bool is_dir) const {
        for (const exclude_pattern &p : opt.excludes)
            if (exclude_matches(p, src_path, is_dir)) return true;
        return false;
    }

    // The object a name of the directory stands for, followed if it is a
    // link and links are followed; false when it is left out (with an
    // issue, or quietly when excluded).  src_path: its path in the source,
    // for --exclude.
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

    // Every unreadable file is found here, before a size is chosen or
    // anything is written.
    bool readable(const std::string &host_path) {
        host::reader r;
        host::node_info opened;
        std::string err;
        if (r.open(host_path, opened, err)) return true;
        issue(scan_issue::level::error, scan_issue::category::source,
              "cannot read " + printable(host_path) + ": " + err);
        return false;
    }

    // src_path: the directory's path in the source, "/" separated, without a
    // leading slash ("" for the top).
    void scan_dir(src_entry &dir, const std::string &src_path) {
        std::vector<std::string> names;
        std::string err;
        if (!host::list_dir(dir.host_path, names, err)) {
            issue(scan_issue::level::error, scan_issue::category::source,
                  "cannot read directory " + printable(dir.host_path) + ": " + err);
            return;
        }
        std::sort(names.begin(), names.end());  // byte order: warnings in a stable order
        for (const std::string &name : names) {
            src_entry e;
            e.name = name;
            e.host_path = host::join(dir.host_path, name);
            const std::string e_src = src_path.empty() ? name : src_path + "/" + name;
            host::node_info info;
            if (!examine(e.host_path, e_src, info)) continue;
            e.mtime = info.mtime;
            if (info.type == host::kind::directory) {
                e.is_dir = true;
                const auto id = std::make_pair(info.dev, info.ino);
                if (open_dirs.count(id)) {
                    issue(scan_issue::level::error, scan_issue::category::source,
                          "directory loop: " + printable(e.host_path) +
                              " leads back to a directory that contains it");
                    continue;
                }
                open_dirs.insert(id);
                scan_dir(e, e_src);
                open_dirs.erase(id);
            } else {
                e.size = info.size;
                e.dev = info.dev;
                e.ino = info.ino;
                if (!readable(e.host_path)) continue;
            }
            dir.children.push_back(std::move(e));
        }
    }
};

class directory_tree : public tree_source {
public:
    directory_tree(std::string top, const scan_options &opt) : top_(std::move(top)), opt_(opt) {}

    std::string describe() const override { return top_; }

    scan_result scan() override {
        scan_result res;
        host::node_info info;
        std::string err;
        if (!host::stat_path(top_, true, info, err)) {
            res.issues.push_back({scan_issue::level::error, scan_issue::category::source,
                                  "source directory " + printable(top_) +
                                      " cannot be read: " + err});
            return res;
        }
        if (info.type != host::kind::directory) {
            res.issues.push_back({scan_issue::level::error, scan_issue::category::source,
                                  "source " + printable(top_) + " is not a directory"});
            return res;
        }
        res.root.is_dir = true;
        res.root.host_path = top_;
        res.root.mtime = info.mtime;
        scanner s{opt_, res, {}};
        s.open_dirs.insert({info.dev, info.ino});
        s.scan_dir(res.root, "");
        return res;
    }

    std::unique_ptr<file_reader> open(const src_entry &e, std::string &why) override {
        auto r = std::make_unique<host_file_reader>();
        host::node_info opened;
        std::string err;
        if (!r->in.open(e.host_path, opened, err)) {
            why = "cannot read " + printable(e.host_path) + ": " + err;
            return nullptr;
        }
        if (opened.type != host::kind::file || opened.dev != e.dev || opened.ino != e.ino) {
            // Something else was put in the file's place (or in place of a
            // directory on its path) after the scan: its data is not what
            // was asked for, so none of it is stored.
            why = printable(e.host_path) +
                  " was replaced by another object after the tree was read; nothing of it "
                  "was stored";
            return nullptr;
        }
        if (opened.size != e.size) {
            why = printable(e.host_path) + " changed while the image was built: it holds " +
                  std::to_string(opened.size) + " bytes, not the " + std::to_string(e.size) +
                  " bytes it held when the tree was read";
            return nullptr;
        }
        return r;
    }

private:
    std::string top_;
    scan_options opt_;
};

}  // namespace

std::unique_ptr<tree_source> directory_source(const std::string &top, const scan_options &opt) {
    return std::make_unique<directory_tree>(top, opt);
}

}  // namespace qcli
