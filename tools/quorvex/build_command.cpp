#include "build_command.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include "common/layout.h"
#include "common/le.h"
#include "geometry.h"
#include "host_fs.h"
#include "mbr.h"
#include "source_tree.h"
#include "text.h"

namespace qcli {

namespace {

constexpr uint64_t four_gib = 1ULL << 32;
constexpr uint64_t default_mbr_offset = 1 << 20;
// Files are read and handed to the library in pieces of this size, a
// multiple of every cluster size, so every piece but a file's last is whole
// clusters that the library writes straight from the buffer.  Reading, not
// mapping, the source keeps a file truncated during the build an ordinary
// short read instead of a fault.
constexpr size_t copy_chunk = 1 << 20;
constexpr size_t image_path_max = 259;  // szImgFile holds 260 bytes with its NUL
// The instants FAT dates can hold, read as UTC: 1980-01-01 00:00:00 to
// 2107-12-31 23:59:59 (stored as :58, the two-second step).  The library
// stamps earlier times as the first and later ones as the last.
constexpr int64_t fat_first_second = 315532800;
constexpr int64_t fat_last_second = 4354819199;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// The signals that stop a build: the half-built image is removed and the
// command exits with a failure.  (Those whose default would end the command
// on the spot, leaving the work file behind.)
constexpr int stop_signals[] = {
    SIGINT, SIGTERM,
#ifndef _WIN32
    SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
#endif
};
// The signals ignored during a build, so the failure they stand for reaches
// the command as an error of the call instead: SIGXFSZ (a file-size limit;
// the write fails and the build stops cleanly).  SIGPIPE is ignored by the
// whole command (main.cpp).
constexpr int ignored_signals[] = {
#ifndef _WIN32
    SIGXFSZ,
#endif
    0,
};

void say(const std::string &text) { host::write_out(text + "\n"); }
void complain(const std::string &text) { host::write_err("quorvex: " + text + "\n"); }
void warn(const std::string &text) { host::write_err("quorvex: warning: " + text + "\n"); }

// Receives the library's log lines: passed to standard error with
// --verbose, otherwise kept back, the last few of them shown when something
// fails.
struct log_keeper {
    bool verbose = false;
    std::deque<std::string> lines;
    std::string partial;

    static void QVX_CALL sink(const char *line, void *ctx) {
        auto *self = static_cast<log_keeper *>(ctx);
        if (!line) return;
        if (self->verbose) host::write_err(line);
        self->partial += line;
        size_t nl;
        while ((nl = self->partial.find('\n')) != std::string::npos) {
            self->lines.push_back(self->partial.substr(0, nl));
            self->partial.erase(0, nl + 1);
            if (self->lines.size() > 8) self->lines.pop_front();
        }
    }

    std::string tail() const {
        std::string out;
        std::vector<std::string> all(lines.begin(), lines.end());
        if (!partial.empty()) all.push_back(partial);
        for (const auto &l : all) out += "\n  " + printable(l);
        return out.empty() ? out : "; the library reported:" + out;
    }
};

// Draws "[#####.....] 42% 300/700 MiB, 1200/5000 files" on standard error,
// at most ten times a second.
struct progress_bar {
    bool enabled = false;
    uint64_t total_bytes = 0, total_files = 0;
    uint64_t bytes = 0, files = 0;
    std::chrono::steady_clock::time_point last{};
    bool drawn = false;

    void update(bool force = false) {
        if (!enabled) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && drawn && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        drawn = true;
        const double frac = total_bytes ? static_cast<double>(bytes) / total_bytes
                            : total_files ? static_cast<double>(files) / total_files
                                          : 1.0;
        const int width = 30;
        const int filled = static_cast<int>(frac * width);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), '.');
        char buf[160];
        std::snprintf(buf, sizeof buf, "\r[%s] %3d%% %s of %s, %llu/%llu files ", bar.c_str(),
                      static_cast<int>(frac * 100), human_bytes(bytes).c_str(),
                      human_bytes(total_bytes).c_str(), static_cast<unsigned long long>(files),
                      static_cast<unsigned long long>(total_files));
        host::write_err(buf);
    }
    void finish() {
        if (enabled && drawn) host::write_err("\r\033[K");
        drawn = false;
    }
};

uint32_t fnv1a(uint32_t h, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Folds the tree's names, sizes and modification times into h, in the
// order the entries are created.
// Source times enter the hash only when they enter the volume
// (--preserve-times), so a fresh checkout of the same tree, whose files
// carry other times, gets the same signature.
uint32_t tree_hash(uint32_t h, const src_entry &dir, bool with_times) {
    for (const auto &c : dir.children) {
        h = fnv1a(h, c.name.data(), c.name.size() + 1);  // with the NUL, as a separator
        h = fnv1a(h, &c.size, sizeof c.size);
        if (with_times) h = fnv1a(h, &c.mtime, sizeof c.mtime);
        if (c.is_dir) h = tree_hash(fnv1a(h, "/", 1), c, with_times);
    }
    return h;
}

// The library reports a failed transfer without its cause; the commonest
// cause, a full disk, is told by looking at the disk.
std::string full_disk_hint(const std::string &image) {
    return host::nearly_full(image) ? " (the disk that holds " + printable(image) + " is full)"
                                    : std::string();
}

std::string vol_child(const std::string &parent, const std::string &name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

struct builder {
    builder(const build_options &o, const library &l, log_keeper &lk, progress_bar &pb)
        : opt(o), lib(l), log(lk), bar(pb) {}
    const build_options &opt;
    const library &lib;
    log_keeper &log;
    progress_bar &bar;
    fsys_volume *vol = nullptr;
    std::unique_ptr<char[]> buf{new char[copy_chunk]};
    std::string failure;  // set when the build stops
    int status = exit_ok;

    void fail(int code, const std::string &text) {
        if (failure.empty()) {
            failure = text;
            status = code;
        }
    }

    void stamp(const src_entry &e) {
        if (!opt.preserve_times || !lib.clock_fixed) return;
        int64_t t = e.mtime;
        if (opt.timestamp && *opt.timestamp < t) t = *opt.timestamp;
        lib.clock_fixed(t);
    }

    // Writes n bytes of the file at path (done of size already stored) and
    // advances the progress bar; false, with the failure recorded, when the
    // library stored fewer.
    bool store(fsys_file *f, const void *data, uint32_t n, uint64_t done, uint64_t size,
               const std::string &path) {
        const uint32_t put = lib.ops->fsys_write(data, 1, n, f);
        if (put != n) {
            fail(exit_failed, "writing " + printable(path) + " failed after " +
                                  std::to_string(done + put) + " of " + std::to_string(size) +
                                  " bytes" + full_disk_hint(opt.image) + log.tail());
            return false;
        }
        bar.bytes += n;
        bar.update();
        return true;
    }

    bool copy_file(const src_entry &e, const std::string &path) {
        stamp(e);
        fsys_file *f = lib.ops->fsys_open(vol, path.c_str());
        if (!f) {
            fail(exit_failed, "cannot create file " + printable(path) + " on the volume" +
                                  log.tail());
            return false;
        }
        bool ok = true;
        if (e.size > 0) {
            host::reader in;
            host::node_info opened;
            std::string err;
            if (!in.open(e.host_path, opened, err)) {
                fail(exit_bad_source, "cannot read " + printable(e.host_path) + ": " + err);
                ok = false;
            } else if (opened.type != host::kind::file || opened.dev != e.dev ||
                       opened.ino != e.ino) {
                // Something else was put in the file's place (or in place of a
                // directory on its path) after the scan: its data is not what
                // was asked for, so none of it is stored.
                fail(exit_bad_source, printable(e.host_path) +
                                          " was replaced by another object after the tree "
                                          "was read; nothing of it was stored");
                ok = false;
            } else if (opened.size != e.size) {
                fail(exit_bad_source, printable(e.host_path) + " changed while the image was "
                                      "built: it holds " + std::to_string(opened.size) +
                                      " bytes, not the " + std::to_string(e.size) +
                                      " bytes it held when the tree was read");
                ok = false;
            }
            uint64_t done = 0;
            while (ok && done < e.size) {
                if (g_interrupted) {
                    fail(exit_failed, "interrupted");
                    ok = false;
                    break;
                }
                const size_t want = static_cast<size_t>(
                    std::min<uint64_t>(copy_chunk, e.size - done));
                const int64_t got = in.read(buf.get(), want, err);
                if (got < 0) {
                    fail(exit_bad_source, "cannot read " + printable(e.host_path) + ": " + err);
                    ok = false;
                    break;
                }
                if (got == 0) break;
                const auto n = static_cast<uint32_t>(got);
                if (!store(f, buf.get(), n, done, e.size, path)) {
                    ok = false;
                    break;
                }
                done += n;
            }
            // A file that changes size while it is read would leave a mix of
            // old and new data in the image; the build stops instead.
            if (ok && done != e.size) {
                fail(exit_bad_source, printable(e.host_path) + " shrank while it was read (" +
                                          std::to_string(done) + " of " +
                                          std::to_string(e.size) + " bytes)");
                ok = false;
            }
            if (ok) {
                char probe;
                std::string perr;
                const int64_t more = in.read(&probe, 1, perr);
                if (more != 0) {
                    fail(exit_bad_source,
                         more > 0 ? printable(e.host_path) + " grew while it was read"
                                  : "cannot read " + printable(e.host_path) + ": " + perr);
                    ok = false;
                }
            }
        }
        lib.ops->fsys_close(f);
        ++bar.files;
        bar.update();
        return ok;
    }

    bool add_children(const src_entry &dir, const std::string &path) {
        for (const auto &child : dir.children) {
            if (g_interrupted) {
                fail(exit_failed, "interrupted");
                return false;
            }
            const std::string p = vol_child(path, child.name);
            if (child.is_dir) {
                stamp(child);
                const int32_t r = lib.ops->fsys_mkdir(vol, p.c_str());
                if (r != FSYS_OK) {
                    fail(exit_failed, "cannot create directory " + printable(p) +
                                          " on the volume (error " + std::to_string(r) + ")" +
                                          log.tail());
                    return false;
                }
                if (!add_children(child, p)) return false;
            } else if (!copy_file(child, p)) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace

std::string check_options(const build_options &opt) {
    if (opt.size) {
        if (*opt.size == 0 || *opt.size % 512 != 0)
            return "--size must be a positive multiple of 512 bytes";
    }
    if (opt.cluster_size != 0) {
        const uint32_t c = opt.cluster_size;
        if (c < 512 || c > 32768 || (c & (c - 1)) != 0)
            return "--cluster-size must be a power of two from 512 to 32768 bytes";
    }
    if (opt.label.size() > 11) return "--label holds at most 11 bytes";
    if (!opt.label.empty() && opt.label[0] == ' ') return "--label must not begin with a space";
    for (unsigned char c : opt.label) {
        if (c < 0x20 || c >= 0x7F)
            return "--label may hold printable ASCII characters only";
        if (std::strchr("\"*+,./:;<=>?[\\]|", c))
            return std::string("--label must not contain '") + static_cast<char>(c) + "'";
    }
    if (opt.offset) {
        if (*opt.offset >= four_gib)
            return "--offset must be below 4 GiB (the library takes a 32-bit byte offset)";
        if (opt.mbr && (*opt.offset % 512 != 0 || *opt.offset < 512))
            return "with --mbr, --offset must be a multiple of 512 of at least 512 (the "
                   "partition table takes sector 0)";
    }
    return std::string();
}

int run_build(const build_options &opt, const library &lib) {
    if (const std::string why = check_options(opt); !why.empty()) {
        complain(why);
        return exit_usage;
    }
    const uint64_t offset = opt.offset ? *opt.offset : opt.mbr ? default_mbr_offset : 0;
    if (opt.timestamp && *opt.timestamp < fat_first_second)
        warn("the time stamp " + std::to_string(*opt.timestamp) +
             " is before 1980, the first year FAT dates hold; entries are stamped "
             "1980-01-01 00:00:00");
    else if (opt.timestamp && *opt.timestamp > fat_last_second)
        warn("the time stamp " + std::to_string(*opt.timestamp) +
             " is after 2107, the last year FAT dates hold; entries are stamped "
             "2107-12-31 23:59:58");
    if (opt.image.empty()) {
        complain("the image path is empty");
        return exit_bad_image;
    }

    // 1. The tree, checked whole before anything is written.  Only a regular
    // file is ever replaced by the image: a directory, device, fifo, socket
    // or symbolic link at the image path is refused before anything is done.
    scan_options sopt;
    sopt.follow_links = opt.follow_links;
    sopt.on_clash = opt.on_clash;
    sopt.strict = opt.strict;
    for (const std::string &p : opt.excludes) sopt.excludes.push_back(make_exclude_pattern(p));
    bool image_existed = false;
    {
        host::node_info img;
        std::string err;
        if (host::stat_path(opt.image, false, img, err)) {
            if (img.type != host::kind::file) {
                const char *what = img.type == host::kind::directory ? "a directory"
                                   : img.type == host::kind::symlink
                                       ? "a symbolic link"
                                       : "a special file (device, fifo or socket)";
                complain("cannot create image " + printable(opt.image) + ": it is " + what +
                         "; only a regular file is replaced by an image");
                return exit_bad_image;
            }
            image_existed = true;
            sopt.skip_dev = img.dev;
            sopt.skip_ino = img.ino;
        }
    }
    scan_result scan = scan_tree(opt.source, sopt);
    int scan_status = exit_ok;
    for (const auto &i : scan.issues) {
        if (i.severity == scan_issue::level::warning) {
            warn(i.message);
            continue;
        }
        complain(i.message);
        const int code = i.what == scan_issue::category::source ? exit_bad_source : exit_bad_entry;
        if (scan_status == exit_ok || code < scan_status) scan_status = code;
    }
    if (scan_status != exit_ok) return scan_status;
    if (const std::string why = oversized_directory(scan.root, !opt.label.empty()); !why.empty()) {
        complain("cannot store the tree in " + printable(opt.source) + ": " + why);
        return exit_bad_entry;
    }

    // 2. The volume's size and layout.  A volume has at most 2^32 - 1
    // sectors (LAB_setcnt); in a partition table its last sector must also
    // have a 32-bit number.
    const uint64_t most_sectors =
        opt.mbr ? std::min<uint64_t>(0xFFFFFFFF, four_gib - offset / 512) : 0xFFFFFFFF;
    const auto max_sectors = static_cast<uint32_t>(most_sectors);
    geometry g;
    usage u;
    uint32_t cluster_size = opt.cluster_size;  // the library's clussz, 0 = its own choice
    if (opt.size) {
        if (*opt.size / 512 > max_sectors) {
            complain("--size " + std::to_string(*opt.size) + " is larger than " +
                     (opt.mbr ? "a partition at offset " + std::to_string(offset) +
                                    " of a disk with an MBR partition table can be (its "
                                    "sectors must have 32-bit numbers)"
                              : std::string("a FAT volume can be (at most 4294967295 sectors)")));
            return exit_usage;
        }
        const auto sectors = static_cast<uint32_t>(*opt.size / 512);
        g = derive_geometry(sectors, opt.cluster_size);
        std::string shape = geometry_problem(g);
        // A small volume whose default clusters are too few for FAT16 gets
        // the largest smaller cluster size that gives enough of them.
        for (uint32_t c = g.cluster_bytes() / 2; !shape.empty() && opt.cluster_size == 0 && c >= 512;
             c /= 2) {
            const geometry smaller = derive_geometry(sectors, c);
            if (!geometry_problem(smaller).empty()) continue;
            g = smaller;
            shape.clear();
            cluster_size = c;
        }
        if (!shape.empty()) {
            complain("cannot make a volume of " + std::to_string(*opt.size) + " bytes: " + shape);
            return exit_usage;
        }
        const bool label = !opt.label.empty();
        u = plan_usage(scan.root, g, label);
        std::string why;
        if (!volume_fits(scan.root, g, u, 0, why)) {
            const size_choice need =
                choose_size(scan.root, opt.cluster_size, label, max_sectors, false);
            std::string text = "the tree in " + printable(opt.source) + " does not fit in " +
                               human_bytes(*opt.size) + ": " + why;
            if (need.found) {
                text += "; it needs at least " +
                        std::to_string(static_cast<uint64_t>(need.g.total_sectors) * 512) +
                        " bytes";
                // Whole KiB, rounded up, and only when that size holds the
                // tree as well (a smallest size may be an odd sector count).
                const uint32_t even = need.g.total_sectors + (need.g.total_sectors & 1);
                const geometry eg = derive_geometry(even, opt.cluster_size);
                std::string ignored;
                if (even <= max_sectors &&
                    volume_fits(scan.root, eg, plan_usage(scan.root, eg, label), 0, ignored))
                    text += " (--size " + std::to_string(even / 2) + "K)";
                if (u.root_full && need.g.fat32)
                    text += ", as a FAT32 volume (or fewer entries in the root directory)";
            }
            complain(text);
            return exit_no_room;
        }
    } else {
        const size_choice c =
            choose_size(scan.root, opt.cluster_size, !opt.label.empty(), max_sectors, true);
        if (!c.found) {
            complain("cannot choose a volume size for " + printable(opt.source) + ": " +
                     c.why_not);
            return exit_no_room;
        }
        g = c.g;
        u = c.u;
    }

    // 3. The image file.  The volume is built in a file of a fresh
    // directory next to IMAGE and renamed onto IMAGE once it is complete, so
    // a failed or interrupted build leaves IMAGE as it was.  The directory
    // also keeps the library's file name from being taken by anyone else
    // before the library creates the file.
    std::string work_prefix = opt.image + ".quorvex-";
    const std::string work_name = "i";
    auto work_path_fits = [&](const std::string &prefix) {
        return !host::short_path(host::join(prefix + "XXXXXX", work_name), image_path_max)
                    .empty();
    };
    if (!work_path_fits(work_prefix)) work_prefix = host::dir_part(opt.image) + ".qv-";
    if (!work_path_fits(work_prefix)) {
        complain("image path " + printable(opt.image) + " is too long: the image is built "
                 "next to it under a name of up to " + std::to_string(image_path_max) +
                 " bytes; give a shorter (relative) path");
        return exit_bad_image;
    }
    if (image_existed) {
        bool ignored;
        std::string err;
        if (!host::probe_writable(opt.image, ignored, err)) {
            complain("cannot create image " + printable(opt.image) + ": " + err);
            return exit_bad_image;
        }
    }

    g_interrupted = 0;
    struct handler_reset {
        void (*old[std::size(stop_signals)])(int);
        void (*old_ignored[std::size(ignored_signals)])(int) = {};
        handler_reset() {
            for (size_t i = 0; i < std::size(stop_signals); ++i)
                old[i] = std::signal(stop_signals[i], on_interrupt);
            for (size_t i = 0; i < std::size(ignored_signals); ++i)
                if (ignored_signals[i] != 0) old_ignored[i] = std::signal(ignored_signals[i], SIG_IGN);
        }
        ~handler_reset() {
            for (size_t i = 0; i < std::size(stop_signals); ++i)
                std::signal(stop_signals[i], old[i]);
            for (size_t i = 0; i < std::size(ignored_signals); ++i)
                if (ignored_signals[i] != 0) std::signal(ignored_signals[i], old_ignored[i]);
        }
    } hreset;

    std::string work_dir;
    {
        std::string err;
        if (!host::make_temp_dir(work_prefix, work_dir, err)) {
            complain("cannot create image " + printable(opt.image) + ": " + err);
            return exit_bad_image;
        }
    }
    const std::string work = host::join(work_dir, work_name);
    const std::string lib_path = host::short_path(work, image_path_max);
    if (!opt.size)
        say("Volume size: " + human_bytes(static_cast<uint64_t>(g.total_sectors) * 512) + " (" +
            std::to_string(g.total_sectors) + " sectors of 512 bytes), chosen to fit the tree");
    auto discard = [&](int code, const std::string &text) {
        complain(text);
        std::string err;
        if (opt.keep_partial && host::exists(work)) {
            if (host::rename_file(work, opt.image, err))
                complain("keeping the incomplete image " + printable(opt.image) +
                         " (--keep-partial)");
            else
                complain("cannot keep the incomplete image as " + printable(opt.image) + ": " +
                         err);
        }
        if (host::exists(work) && !host::remove_file(work, err))
            complain("cannot remove the incomplete image " + printable(work) + ": " + err);
        host::remove_dir(work_dir, err);
        return code;
    };
    if (!lib.ops || !lib.ops->fsys_init || !lib.ops->fsys_mkdir || !lib.ops->fsys_open ||
        !lib.ops->fsys_write || !lib.ops->fsys_close || !lib.ops->fsys_exit)
        return discard(exit_failed, "the library's operation table is incomplete");
    if ((opt.timestamp || opt.preserve_times) && !lib.clock_fixed)
        return discard(exit_failed, "this library cannot stamp entries with a fixed time");

    // 4. The build.
    log_keeper log;
    log.verbose = opt.verbose;
    if (lib.set_log_sink) lib.set_log_sink(&log_keeper::sink, &log);
    struct sink_reset {
        const library &l;
        ~sink_reset() {
            if (l.set_log_sink) l.set_log_sink(nullptr, nullptr);
            if (l.clock_local) l.clock_local();
        }
    } reset{lib};
    if (opt.timestamp)
        lib.clock_fixed(*opt.timestamp);
    else if (lib.clock_local)
        lib.clock_local();

    part_info part;
    std::memset(&part, 0, sizeof part);
    std::memcpy(part.szImgFile, lib_path.data(), lib_path.size());
    part.LAB_offset = static_cast<uint32_t>(offset);
    part.LAB_setcnt = g.total_sectors;
    part.clussz = cluster_size;
    std::memcpy(part.valume, opt.label.data(), opt.label.size());
    part.fs_type = g.fat32 ? 2 : 1;
    part.doformat = 1;

    progress_bar bar;
    bar.enabled = opt.progress && !opt.verbose;
    bar.total_bytes = scan.totals.bytes;
    bar.total_files = scan.totals.files;

    builder b(opt, lib, log, bar);
    b.vol = lib.ops->fsys_init(&part);
    if (!b.vol)
        return discard(exit_bad_image,
                       "the library could not create the volume in " + printable(opt.image) +
                           log.tail());
    b.add_children(scan.root, "/");
    bar.finish();
    const int32_t closed = lib.ops->fsys_exit(b.vol);
    if (!b.failure.empty()) return discard(b.status, b.failure);
    if (closed != FSYS_OK)
        return discard(exit_failed, "writing the directories and the FAT into " +
                                        printable(opt.image) + " failed (error " +
                                        std::to_string(closed) + ")" +
                                        full_disk_hint(opt.image) + log.tail());

    // 5. The image's full length, and the partition table.
    const uint64_t image_end = offset + static_cast<uint64_t>(g.total_sectors) * 512;
    {
        std::string err;
        if (host::file_length(work) < image_end && !host::set_length(work, image_end, err))
            return discard(exit_bad_image, "cannot extend " + printable(opt.image) + " to " +
                                               std::to_string(image_end) + " bytes: " + err);
    }
    const uint8_t part_type = g.fat32 ? mbr_type_fat32_lba : mbr_type_fat16_lba;
    if (opt.mbr) {
        // The disk signature comes from what the image holds, never from the
        // clock, so that the same tree and options give the same image.
        uint32_t sig = 2166136261u;
        const int64_t when = opt.timestamp ? *opt.timestamp : 0;
        sig = fnv1a(sig, &g.total_sectors, sizeof g.total_sectors);
        sig = fnv1a(sig, &offset, sizeof offset);
        sig = fnv1a(sig, opt.label.data(), opt.label.size());
        sig = fnv1a(sig, &when, sizeof when);
        sig = tree_hash(sig, scan.root, opt.preserve_times);
        const uint32_t first_sector = static_cast<uint32_t>(offset / 512);
        const auto table = make_mbr(first_sector, g.total_sectors, part_type, sig);
        std::string err;
        if (!host::write_at(work, 0, table.data(), table.size(), err))
            return discard(exit_bad_image, "cannot write the partition table into " +
                                               printable(opt.image) + ": " + err);
        // The boot sector's hidden-sectors field (and the same in the FAT32
        // backup boot sector) counts the sectors before the partition.
        uint8_t hidden[4];
        st32(hidden, first_sector);
        for (uint64_t sector : {uint64_t{0}, uint64_t{BACKUP_BOOT_SECTOR}}) {
            if (sector != 0 && !g.fat32) break;
            if (!host::write_at(work, offset + sector * SECTOR_SIZE + bs::HIDD_SEC, hidden,
                                sizeof hidden, err))
                return discard(exit_bad_image, "cannot write the boot sector of " +
                                                   printable(opt.image) + ": " + err);
        }
    }

    // 6. The finished image in place.  An image there before is first moved
    // aside into the work directory rather than renamed over: Linux file
    // systems such as ext4 write a file renamed over another out in full
    // (their guard for files replaced that way), which would cost a flush of
    // the whole image.  Should the new image fail to move into place, the
    // earlier one goes back, so IMAGE is never lost.
    if (g_interrupted) return discard(exit_failed, "interrupted");
    {
        std::string err;
        const std::string earlier = host::join(work_dir, "earlier");
        if (image_existed && !host::rename_file(opt.image, earlier, err))
            return discard(exit_bad_image,
                           "cannot replace " + printable(opt.image) + ": " + err);
        if (!host::rename_file(work, opt.image, err)) {
            std::string back_err;
            if (image_existed && !host::rename_file(earlier, opt.image, back_err))
                complain("cannot put the earlier image back as " + printable(opt.image) + ": " +
                         back_err + "; it is kept as " + printable(earlier));
            return discard(exit_bad_image, "cannot move the image into place as " +
                                               printable(opt.image) + ": " + err);
        }
        if (image_existed) host::remove_file(earlier, err);
        host::remove_dir(work_dir, err);
    }

    // 7. The summary, from the tree's counts and the layout.
    const uint64_t used = u.total();
    const uint64_t free_clusters = g.cluster_count > used ? g.cluster_count - used : 0;
    std::string label_text = opt.label.empty() ? "no label" : "label \"" + opt.label + "\"";
    say("Built " + printable(opt.image) + ": " + (g.fat32 ? "FAT32" : "FAT16") + " volume of " +
        human_bytes(static_cast<uint64_t>(g.total_sectors) * 512) + " (" +
        std::to_string(g.total_sectors) + " sectors) at offset " + std::to_string(offset) +
        ", cluster size " + std::to_string(g.cluster_bytes()) + " bytes, " + label_text);
    say("  " + std::to_string(scan.totals.dirs) + " directories, " +
        std::to_string(scan.totals.files) + " files, " + std::to_string(scan.totals.bytes) +
        " bytes");
    say("  clusters: " + std::to_string(used) + " used, " + std::to_string(free_clusters) +
        " free, " + std::to_string(g.cluster_count) + " in all");
    if (opt.mbr) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "  MBR partition 1: type 0x%02X, sectors %llu to %llu",
                      part_type, static_cast<unsigned long long>(offset / 512),
                      static_cast<unsigned long long>(offset / 512 + g.total_sectors - 1));
        say(buf);
    }
    return exit_ok;
}

}  // namespace qcli
