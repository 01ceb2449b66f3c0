// The directory walk: the tree source of a directory on the host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "exclude.h"
#include "host_fs.h"
#include "text.h"
#include "tree_source.h"

namespace qcli {

namespace {

class host_file_reader : public file_reader {
public:
    explicit host_file_reader(std::unique_ptr<host::reader> opened) : in(std::move(opened)) {}
    int64_t read(void *buf, size_t len, std::string &err) override { return in->read(buf, len, err); }
    int64_t read_at(void *buf, size_t len, uint64_t pos, std::string &err) override {
        return in->read_at(buf, len, pos, err);
    }
    int descriptor() const override { return in->descriptor(); }
    bool no_holes() const override { return in->no_holes(); }
    int64_t size_now() const override { return in->size_now(); }

private:
    std::unique_ptr<host::reader> in;
};

// The bytes of a small file, read while the scan had it open.
class held_file_reader : public file_reader {
public:
    held_file_reader(const char *bytes, size_t size) : bytes_(bytes), size_(size) {}
    int64_t read(void *buf, size_t len, std::string &) override {
        const size_t n = std::min(len, size_ - at_);
        std::memcpy(buf, bytes_ + at_, n);
        at_ += n;
        return static_cast<int64_t>(n);
    }
    int64_t read_held(const void **at, size_t len, std::string &) override {
        const size_t n = std::min(len, size_ - at_);
        *at = bytes_ + at_;
        at_ += n;
        return static_cast<int64_t>(n);
    }
    int64_t size_now() const override { return static_cast<int64_t>(size_); }

private:
    const char *bytes_;
    size_t size_;
    size_t at_ = 0;
};

// Bytes of small files kept from the scan, one after the other in large
// pieces of memory (no allocation per file), each file's under its record;
// and larger files the scan left open, each under its record too.
class held_files {
public:
    // Room for up to n bytes, after the bytes kept so far.
    char *room(size_t n) {
        if (pieces_.empty() || used_ + n > piece_size_) {
            piece_size_ = std::max(n, piece_bytes);
            char *piece = host::bulk_memory(piece_size_);
            if (!piece) throw std::bad_alloc();
            pieces_.emplace_back(piece);
            used_ = 0;
        }
        return pieces_.back().get() + used_;
    }
    // Keeps the first n bytes put in room(), of the file at host_path named
    // name in the directory of the watch handle; returns their record.
    int64_t keep(size_t n, const std::string &host_path, const std::string &name, int watch) {
        records_.push_back(
            {pieces_.back().get() + used_, n, nullptr, watch, host_path.size() - name.size()});
        used_ += n;
        total_ += n;
        return static_cast<int64_t>(records_.size() - 1);
    }
    // Keeps an open file, the file at host_path named name in the directory
    // of the watch handle; returns its record.
    int64_t keep_open(std::unique_ptr<host::reader> opened, const std::string &host_path,
                      const std::string &name, int watch) {
        records_.push_back({nullptr, 0, std::move(opened), watch, host_path.size() - name.size()});
        ++kept_open_;
        return static_cast<int64_t>(records_.size() - 1);
    }
    bool holds_bytes(int64_t r) const { return records_[static_cast<size_t>(r)].bytes != nullptr; }
    std::pair<const char *, size_t> bytes(int64_t r) const {
        const record &kept = records_[static_cast<size_t>(r)];
        return {kept.bytes, kept.size};
    }
    int watch_of(int64_t r) const { return records_[static_cast<size_t>(r)].watch; }
    // The file's name in its directory on the host (the name on the volume
    // may be another: --on-clash rename).
    std::string_view name_of(int64_t r, const std::string &host_path) const {
        return std::string_view(host_path).substr(records_[static_cast<size_t>(r)].name_at);
    }
    // The open file of the record, handed over once (null after that).
    std::unique_ptr<host::reader> take_open(int64_t r) {
        std::unique_ptr<host::reader> &opened = records_[static_cast<size_t>(r)].opened;
        if (opened) --kept_open_;
        return std::move(opened);
    }
    uint64_t total() const { return total_; }
    uint64_t kept_open() const { return kept_open_; }

private:
    static constexpr size_t piece_bytes = 4u << 20;
    struct free_piece {
        void operator()(char *p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<char, free_piece>> pieces_;
    size_t piece_size_ = 0;
    size_t used_ = 0;
    struct record {
        const char *bytes;
        size_t size;
        std::unique_ptr<host::reader> opened;
        int watch;  // of the file's directory (host::change_watch), or -1
        size_t name_at;  // where the name starts in the file's host path
    };
    std::vector<record> records_;
    uint64_t total_ = 0;
    uint64_t kept_open_ = 0;
};

// Byte order of names, so that warnings come in a stable order (and the
// names are checked in that order).  The first eight bytes of a name as one
// number settle most comparisons; names equal in those are compared whole.
void sort_by_name(std::vector<host::dir_item> &items) {
    struct keyed {
        uint64_t head;  // the first eight bytes, the first one highest
        size_t at;      // in items
    };
    std::vector<keyed> order(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string &name = items[i].name;
        uint64_t head = 0;
        for (size_t b = 0; b < 8; ++b)
            head = head << 8 | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
        order[i] = {head, i};
    }
    std::sort(order.begin(), order.end(), [&](const keyed &a, const keyed &b) {
        if (a.head != b.head) return a.head < b.head;
        return items[a.at].name < items[b.at].name;
    });
    std::vector<host::dir_item> sorted;
    sorted.reserve(items.size());
    for (const keyed &k : order) sorted.push_back(std::move(items[k.at]));
    items = std::move(sorted);
}

struct scanner {
    const scan_options &opt;
    scan_result &res;
    held_files &held;
    host::change_watch &changes;
    int watch = -1;  // of the directory being listed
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
        if (is_the_image(info)) {
            issue(scan_issue::level::warning, scan_issue::category::source,
                  "skipping " + printable(host_path) + ": it is the image being built");
            return false;
        }
        return true;
    }

    // While the file is open anyway: it stays open for the copy, as long as
    // there is room for more open files (a small one only while half the
    // room is free, so that larger ones, whose in-kernel copy needs the
    // open file, find room too): an open file costs no memory, and its copy
    // reads it into memory used again and again, where bytes kept now need
    // memory of their own.  Else a small one's bytes are kept (within the
    // budget), read with one byte more asked than the file holds, which
    // tells that it ends there.  A file that reads otherwise is left to the
    // copy, which finds out how it changed.
    void hold(src_entry &e, std::unique_ptr<host::reader> &r) {
        if (e.size == 0) return;
        const bool small = e.size < opt.hold_below;
        const uint64_t open_room = small ? opt.keep_open / 2 : opt.keep_open;
        if (held.kept_open() < open_room) {
            e.record = held.keep_open(std::move(r), e.host_path, e.name, watch);
            return;
        }
        if (!small || held.total() + e.size > opt.hold_budget) return;
        const auto size = static_cast<size_t>(e.size);
        std::string err;
        if (r->read(held.room(size + 1), size + 1, err) != static_cast<int64_t>(size)) return;
        e.record = held.keep(size, e.host_path, e.name, watch);
    }

    // Every unreadable file is found here, before a size is chosen or
    // anything is written.
    bool readable(src_entry &e) {
        auto r = std::make_unique<host::reader>();
        host::node_info opened;
        std::string err;
        if (r->open(e.host_path, opened, err)) {
            if (opened.type == host::kind::file && opened.dev == e.dev && opened.ino == e.ino &&
                opened.size == e.size)
                hold(e, r);
            return true;
        }
        issue(scan_issue::level::error, scan_issue::category::source,
              "cannot read " + printable(e.host_path) + ": " + err);
        return false;
    }

    enum class listed { taken, left_out, examine };

    // A name the listing says is a regular file is opened at once, in its
    // directory and never through a link: what the open finds is what an
    // examination would, and the file is known readable.  Anything else
    // (the open fails, or something else stands there by now) is examined
    // as any other name, for the findings it gives.
    listed open_listed_file(host::directory &in, src_entry &e) {
        auto r = std::make_unique<host::reader>();
        host::node_info info;
        std::string err;
        if (!r->open_in(in, e.name, info, err) || info.type != host::kind::file)
            return listed::examine;
        if (is_the_image(info)) {
            issue(scan_issue::level::warning, scan_issue::category::source,
                  "skipping " + printable(e.host_path) + ": it is the image being built");
            return listed::left_out;
        }
        e.mtime = info.mtime;
        e.size = info.size;
        e.dev = info.dev;
        e.ino = info.ino;
        hold(e, r);
        return listed::taken;
    }

    bool is_the_image(const host::node_info &info) const {
        return opt.skip_ino != 0 && info.dev == opt.skip_dev && info.ino == opt.skip_ino &&
               info.links <= 1;
    }

    // src_path: the directory's path in the source, "/" separated, without a
    // leading slash ("" for the top).
    void scan_dir(src_entry &dir, const std::string &src_path) {
        // Watched from before its names are read: what happens to its files
        // from then on shows, without examining each one again.
        watch = changes.watch(dir.host_path);
        const int dir_watch = watch;
        host::directory listing(dir.host_path);
        std::vector<host::dir_item> items;
        std::string err;
        if (!listing.list(items, err)) {
            issue(scan_issue::level::error, scan_issue::category::source,
                  "cannot read directory " + printable(dir.host_path) + ": " + err);
            return;
        }
        sort_by_name(items);
        dir.children.reserve(items.size());
        for (host::dir_item &item : items) {
            src_entry e;
            e.host_path = host::join(dir.host_path, item.name);
            e.name = std::move(item.name);
            // Its path in the source, for --exclude (a file listed as
            // regular needs it only when there are patterns).
            const auto source_path = [&] {
                return src_path.empty() ? e.name : src_path + "/" + e.name;
            };
            if (item.regular_file) {
                if (!opt.excludes.empty() && excluded(source_path(), false)) continue;
                const listed got = open_listed_file(listing, e);
                if (got == listed::left_out) continue;
                if (got == listed::taken) {
                    dir.children.push_back(std::move(e));
                    continue;
                }
            }
            const std::string e_src = source_path();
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
                listing.close();  // one directory open at a time
                scan_dir(e, e_src);
                watch = dir_watch;
                open_dirs.erase(id);
            } else {
                e.size = info.size;
                e.dev = info.dev;
                e.ino = info.ino;
                if (!readable(e)) continue;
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
        scanner s{opt_, res, held_, changes_, -1, {}};
        s.open_dirs.insert({info.dev, info.ino});
        s.scan_dir(res.root, "");
        return res;
    }

    std::unique_ptr<file_reader> open(const src_entry &e, std::string &why) override {
        if (e.record >= 0 && held_.holds_bytes(e.record)) return open_held(e, why);
        std::unique_ptr<host::reader> kept = e.record >= 0 ? held_.take_open(e.record) : nullptr;
        if (kept) return open_kept(e, std::move(kept), why);
        auto r = std::make_unique<host::reader>();
        host::node_info opened;
        std::string err;
        if (!r->open(e.host_path, opened, err)) {
            why = "cannot read " + printable(e.host_path) + ": " + err;
            return nullptr;
        }
        if (!still_the_scanned_file(e, opened, why)) return nullptr;
        return std::make_unique<host_file_reader>(std::move(r));
    }

private:
    // The bytes kept from the scan, as long as the file is still the object
    // and the length the scan saw.
    std::unique_ptr<file_reader> open_held(const src_entry &e, std::string &why) {
        if (!still_as_scanned(e, why)) return nullptr;
        const auto [bytes, size] = held_.bytes(e.record);
        return std::make_unique<held_file_reader>(bytes, size);
    }

    // The file the scan left open, on the same terms.
    std::unique_ptr<file_reader> open_kept(const src_entry &e, std::unique_ptr<host::reader> kept,
                                           std::string &why) {
        if (!still_as_scanned(e, why)) return nullptr;
        return std::make_unique<host_file_reader>(std::move(kept));
    }

    // Whether the path of a file the scan kept still leads to it, at the
    // length scanned: examined again only when something happened to its
    // name since its directory was listed.  A change the watch has not seen
    // yet (made within the last millisecond) lets the copy go on: with the
    // bytes kept at the scan, as a copy made just before the change would
    // (even of a file truncated since); or through the descriptor kept
    // open, which reads the file as it is now, so that a length changed
    // since stops the copy as a file that shrank or grew while it was read.
    bool still_as_scanned(const src_entry &e, std::string &why) {
        return !changes_.touched(held_.watch_of(e.record), held_.name_of(e.record, e.host_path)) ||
               path_leads_to_the_scanned_file(e, why);
    }

    static bool path_leads_to_the_scanned_file(const src_entry &e, std::string &why) {
        host::node_info now;
        std::string err;
        if (!host::stat_path(e.host_path, true, now, err)) {
            why = "cannot read " + printable(e.host_path) + ": " + err;
            return false;
        }
        return still_the_scanned_file(e, now, why);
    }

    static bool still_the_scanned_file(const src_entry &e, const host::node_info &opened,
                                       std::string &why) {
        if (opened.type != host::kind::file || opened.dev != e.dev || opened.ino != e.ino) {
            // Something else was put in the file's place (or in place of a
            // directory on its path) after the scan: its data is not what
            // was asked for, so none of it is stored.
            why = printable(e.host_path) +
                  " was replaced by another object after the tree was read; nothing of it "
                  "was stored";
            return false;
        }
        if (opened.size != e.size) {
            why = printable(e.host_path) + " changed while the image was built: it holds " +
                  std::to_string(opened.size) + " bytes, not the " + std::to_string(e.size) +
                  " bytes it held when the tree was read";
            return false;
        }
        return true;
    }

    std::string top_;
    scan_options opt_;
    held_files held_;
    host::change_watch changes_;
};

}  // namespace

std::unique_ptr<tree_source> directory_source(const std::string &top, const scan_options &opt) {
    return std::make_unique<directory_tree>(top, opt);
}

}  // namespace qcli
