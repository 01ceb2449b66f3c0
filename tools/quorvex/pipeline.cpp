#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "archive_source.h"
#include "geometry.h"
#include "host_fs.h"
#include "signals.h"
#include "text.h"
#include "wall_clock.h"

namespace qcli {

namespace {

// Bytes read per call where the command reads a file itself (Windows, small
// files, plain copies): 256 KiB keeps the library's transfers large while
// the buffer stays in the processor's cache (1 MiB was a tenth slower).  A
// multiple of every cluster size, so every piece but a file's last is whole
// clusters that the library writes straight from the buffer.  Reading, not
// mapping, the source keeps a file truncated during the copy an ordinary
// short read instead of a fault.
constexpr size_t copy_chunk = 256 << 10;
// The buffer starts on a page boundary.  The kernel copies between the page
// cache and user memory at about half speed when the user address lies 8 to
// 31 bytes past a page boundary (seen on AMD EPYC), which is where malloc
// puts a block this large (its header before it, at the start of a mapping).
constexpr size_t page_bytes = 4096;
// Files that fill at least one 4 KiB block are copied by the library in the
// kernel, from the file's descriptor, where the host has descriptors: no pass
// through the command, and extents shared where the file system can (whole
// blocks only).  Smaller files are read in one call, which also tells
// whether they grew, with fewer system calls than a copy.
constexpr uint64_t kernel_copy_from = 4096;
// The files the command reads itself are read by the scan, which opens every
// file anyway to find the unreadable ones before a size is chosen: their
// bytes are kept for the copy, so that they are opened once, up to a
// sixteenth of the machine's memory in all, at least 64 MiB and at most
// 1 GiB (the rest are opened again, at twice the system calls: a tree of
// 200,000 files below 4 KiB holds about 400 MiB of them).
uint64_t held_bytes_budget() {
    constexpr uint64_t least = 64ull << 20;
    constexpr uint64_t most = 1ull << 30;
    return std::clamp(host::physical_memory() / 16, least, most);
}
// In-kernel copies go in pieces of this many bytes (a multiple of every
// cluster size), so an interrupt is seen and the progress moves.
constexpr uint64_t kernel_copy_piece = 256ull << 20;
// The instants FAT dates can hold, read as UTC: 1980-01-01 00:00:00 to
// 2107-12-31 23:59:59 (stored as :58, the two-second step).  The library
// stamps earlier times as the first and later ones as the last.
constexpr int64_t fat_first_second = 315532800;
constexpr int64_t fat_last_second = 4354819199;

enum class source_kind { directory, archive, manifest };

source_kind source_kind_of(const tree_options &opt) {
    if (!opt.manifest.empty()) return source_kind::manifest;
    if (opt.format == source_format::directory) return source_kind::directory;
    if (opt.format == source_format::archive || opt.source == "-") return source_kind::archive;
    host::node_info info;
    std::string err;
    if (host::stat_path(opt.source, true, info, err) && info.type != host::kind::directory)
        return source_kind::archive;
    return source_kind::directory;
}

// The first pass over an archive is where its time goes (decompression):
// its progress is the archive bytes read.
std::function<void(uint64_t, uint64_t)> archive_progress(const tree_options &opt,
                                                         const archive_request &ar) {
    struct drawn_state {
        std::chrono::steady_clock::time_point last{};
        bool drawn = false;
    };
    auto state = std::make_shared<drawn_state>();
    const std::string shown = ar.manifest         ? printable(opt.manifest)
                              : opt.source == "-" ? std::string("standard input")
                                                  : printable(opt.source);
    return [state, shown](uint64_t done, uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done == UINT64_MAX) {  // the end of the pass
            if (state->drawn) host::write_err("\r\033[K");
            return;
        }
        if (state->drawn && now - state->last < std::chrono::milliseconds(100)) return;
        state->last = now;
        state->drawn = true;
        host::write_err("\rreading " + shown + ": " + human_bytes(done) +
                        (total ? " of " + human_bytes(total) : std::string()) + " ");
    };
}

}  // namespace

std::string source_option_problem(const tree_options &opt) {
    if (!opt.manifest.empty() && !opt.source.empty())
        return "--manifest takes the place of SOURCE: give one of them";
    if (opt.manifest.empty() && opt.source.empty())
        return "a SOURCE (directory, archive or - for standard input) or --manifest is needed";
    if (!opt.manifest.empty() && opt.format != source_format::automatic)
        return "--source-format does not apply to --manifest";
    return std::string();
}

scan_options scan_request(const tree_options &opt) {
    scan_options scan;
    scan.follow_links = opt.follow_links;
    scan.on_clash = opt.on_clash;
    scan.strict = opt.strict;
    scan.hold_below = kernel_copy_from;
    scan.hold_budget = held_bytes_budget();
    scan.keep_open = host::spare_open_files();
    for (const std::string &p : opt.excludes) scan.excludes.push_back(make_exclude_pattern(p));
    return scan;
}

void warn_about_time_stamp(const tree_options &opt) {
    if (opt.timestamp && *opt.timestamp < fat_first_second)
        warn("the time stamp " + std::to_string(*opt.timestamp) +
             " is before 1980, the first year FAT dates hold; entries are stamped "
             "1980-01-01 00:00:00");
    else if (opt.timestamp && *opt.timestamp > fat_last_second)
        warn("the time stamp " + std::to_string(*opt.timestamp) +
             " is after 2107, the last year FAT dates hold; entries are stamped "
             "2107-12-31 23:59:58");
}

std::unique_ptr<tree_source> open_source(const tree_options &opt, const scan_options &scan) {
    const source_kind kind = source_kind_of(opt);
    if (kind == source_kind::directory) return directory_source(opt.source, scan);
    if (opt.follow_links)
        warn(
            "--follow-links has no meaning for an archive or manifest: symbolic links in it "
            "are skipped");
    archive_request ar;
    ar.source = kind == source_kind::manifest ? opt.manifest : opt.source;
    ar.manifest = kind == source_kind::manifest;
    ar.guessed =
        kind == source_kind::archive && opt.format == source_format::automatic && opt.source != "-";
    // Spooled data lies next to the image, where the room for it is.
    ar.spool_dir = host::dir_part(opt.image);
    if (opt.progress && !opt.verbose) ar.progress = archive_progress(opt, ar);
    // Directories no member names are stamped with the fixed time, when
    // there is one (else with the archive's own time).
    return archive_source(ar, scan, opt.timestamp);
}

int report_issues(const scan_result &scan) {
    int status = exit_ok;
    for (const auto &i : scan.issues) {
        if (i.severity == scan_issue::level::warning) {
            warn(i.message);
            continue;
        }
        complain(i.message);
        const int code = i.what == scan_issue::category::source ? exit_bad_source : exit_bad_entry;
        if (status == exit_ok || code < status) status = code;
    }
    return status;
}

int read_tree(tree_source &source, const scan_options &scan_opt, bool label, scan_result &scan) {
    scan = source.scan();
    check_names(scan, scan_opt);
    if (const int status = report_issues(scan); status != exit_ok) return status;
    if (const std::string why = oversized_directory(scan.root, label); !why.empty()) {
        complain("cannot store the tree in " + printable(source.describe()) + ": " + why);
        return exit_bad_entry;
    }
    return exit_ok;
}

int prepare_source(tree_source &source, const src_entry &root, const std::string &command) {
    if (const std::string why = source.prepare(root); !why.empty()) {
        complain("cannot " + command + " from " + printable(source.describe()) + ": " + why);
        return exit_bad_source;
    }
    return exit_ok;
}

bool stamps_in_utc(const tree_options &opt) {
    return opt.utc || (opt.timestamp && !opt.local_time);
}

library_session::library_session(const library &l, const tree_options &opt) : lib(l) {
    log.verbose = opt.verbose;
    if (lib.set_log_sink) lib.set_log_sink(&log_keeper::sink, &log);
    if (opt.timestamp)
        lib.clock_fixed(wall_clock_instant(*opt.timestamp, stamps_in_utc(opt)));
    else if (lib.clock_local)
        lib.clock_local();
}

library_session::~library_session() {
    if (lib.set_log_sink) lib.set_log_sink(nullptr, nullptr);
    if (lib.clock_local) lib.clock_local();
}

std::string vol_child(const std::string &parent, const std::string &name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string full_disk_hint(const std::string &image) {
    return host::nearly_full(image) ? " (the disk that holds " + printable(image) + " is full)"
                                    : std::string();
}

// ---- Populating a volume ---------------------------------------------------------

populator::populator(const tree_options &o, const library &l, tree_source &s, log_keeper &lk,
                     progress_bar &pb)
    : opt(o),
      lib(l),
      source(s),
      log(lk),
      bar(pb),
      buf_storage_(new char[copy_chunk + page_bytes]),
      // In-kernel copies unless the host has none or QUORVEX_PLAIN_COPY is
      // set (to compare, or where a file system misbehaves with them).
      kernel_copy_(lib.write_fd_at && !std::getenv("QUORVEX_PLAIN_COPY")) {
    void *start = buf_storage_.get();
    size_t room = copy_chunk + page_bytes;
    buf_ = static_cast<char *>(std::align(page_bytes, copy_chunk, start, room));
}

void populator::fail(int code, const std::string &text) {
    if (failure.empty()) {
        failure = text;
        status = code;
    }
}

// Clusters a file that holds before bytes takes to grow by more bytes.
uint64_t populator::clusters_to_grow(uint64_t before, uint64_t more) const {
    uint32_t cluster_bytes = 0;
    if (lib.free_clusters) lib.free_clusters(vol, &cluster_bytes);
    if (cluster_bytes == 0) return 0;
    auto clusters = [&](uint64_t bytes) { return (bytes + cluster_bytes - 1) / cluster_bytes; };
    return clusters(before + more) - clusters(before);
}

// Whether the library refused a step for want of room: the free clusters
// cannot hold the clusters it needed.  The failure is then the volume's
// room.
bool populator::out_of_room(uint64_t clusters_needed) {
    if (!room_may_run_out || !lib.free_clusters) return false;
    if (clusters_needed <= lib.free_clusters(vol, nullptr)) return false;
    fail(exit_no_room, no_room_text);
    return true;
}

// The stamp of the next entry: its source's time (--preserve-times, no
// later than a fixed time), the fixed time, or now; as wall-clock time of
// the local zone or of UTC.  Local now is the library's own clock.
void populator::stamp(const src_entry &e) {
    if (!lib.clock_fixed) return;
    const bool utc = stamps_in_utc(opt);
    int64_t t;
    if (opt.preserve_times) {
        t = e.mtime;
        if (opt.timestamp && *opt.timestamp < t) t = *opt.timestamp;
    } else if (opt.timestamp) {
        t = *opt.timestamp;
    } else if (utc) {
        t = now_seconds();
    } else {
        return;
    }
    // One conversion for a run of entries of the same time (a fixed time:
    // one for the whole build).
    if (clock_set_ == t) return;
    clock_set_ = t;
    lib.clock_fixed(wall_clock_instant(t, utc));
}

// Writes n bytes of the file at path (done of size already stored) and
// advances the progress bar; false, with the failure recorded, when the
// library stored fewer.
bool populator::store(fsys_file *f, const void *data, uint32_t n, uint64_t done, uint64_t size,
                      const std::string &path) {
    const uint32_t put = lib.ops->fsys_write(data, 1, n, f);
    if (put != n) {
        if (room_may_run_out && out_of_room(clusters_to_grow(done + put, size - done - put)))
            return false;
        fail(exit_failed, "writing " + printable(path) + " failed after " +
                              std::to_string(done + put) + " of " + std::to_string(size) +
                              " bytes" + full_disk_hint(opt.image) + log.tail());
        return false;
    }
    bar.bytes += n;
    bar.update();
    return true;
}

// A file that changes size while it is copied would leave a mix of old and
// new data in the image, so the copy stops instead.
bool populator::changed_size(const src_entry &e, uint64_t done, int64_t more,
                             const std::string &err) {
    if (more < 0) {
        fail(exit_bad_source, "cannot read " + printable(e.host_path) + ": " + err);
    } else if (more > 0) {
        fail(exit_bad_source, printable(e.host_path) + " grew while it was read");
    } else if (done != e.size) {
        fail(exit_bad_source, printable(e.host_path) + " shrank while it was read (" +
                                  std::to_string(done) + " of " + std::to_string(e.size) +
                                  " bytes)");
    } else {
        return false;
    }
    return true;
}

// Reads the data in pieces and hands them to fsys_write (straight from the
// reader's own buffer where it holds the data in memory).  The last read
// asks for one byte more than the scan saw, so growth shows in it.
bool populator::copy_by_reading(const src_entry &e, fsys_file *f, const std::string &path,
                                file_reader &in) {
    uint64_t done = 0;
    std::string err;
    for (;;) {
        if (interrupted()) {
            fail(interrupted_status(), interrupted_text());
            return false;
        }
        const uint64_t left = e.size - done;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(copy_chunk, left + 1));
        const void *from = buf_;
        int64_t got = in.read_held(&from, want, err);
        const bool held = got != file_reader::no_buffer;
        if (!held) got = in.read(buf_, want, err);
        if (got < 0 || static_cast<uint64_t>(got) > left)
            return !changed_size(e, done, got < 0 ? -1 : 1, err);
        if (got > 0) {
            const auto n = static_cast<uint32_t>(got);
            if (!store(f, from, n, done, e.size, path)) return false;
            done += n;
        }
        // A short read is the end of the data (held data ends with nothing).
        if (held ? got == 0 : static_cast<size_t>(got) < want)
            return !changed_size(e, done, 0, err);
    }
}

// The library moves the data from the file's descriptor in the kernel, by
// position (the descriptor is not otherwise touched); one byte asked where
// the data should end tells whether the file grew meanwhile.
bool populator::copy_in_kernel(const src_entry &e, fsys_file *f, const std::string &path,
                               file_reader &in) {
    const uint32_t flags = in.no_holes() ? QUORVEX_FD_NO_HOLES : 0u;
    uint64_t done = 0;
    while (done < e.size) {
        if (interrupted()) {
            fail(interrupted_status(), interrupted_text());
            return false;
        }
        const uint64_t want = std::min<uint64_t>(kernel_copy_piece, e.size - done);
        const uint32_t put = lib.write_fd_at(f, in.descriptor(), done, want, flags);
        done += put;
        bar.bytes += put;
        bar.update();
        if (put != want) {
            kernel_copy_failed(e, done, path, in);
            return false;
        }
    }
    char probe;
    std::string err;
    return !changed_size(e, done, in.read_at(&probe, 1, e.size, err), err);
}

// Records why a copy in the kernel stopped after done bytes: the source
// shrank, could not be read, or the image could not take the bytes (its
// length and a read where the copy stopped tell which).
void populator::kernel_copy_failed(const src_entry &e, uint64_t done, const std::string &path,
                                   file_reader &in) {
    const int64_t now = in.size_now();
    if (now >= 0 && static_cast<uint64_t>(now) < e.size) {
        changed_size(e, static_cast<uint64_t>(now), 0, std::string());
        return;
    }
    char probe;
    std::string err;
    const int64_t more = in.read_at(&probe, 1, done, err);
    if (more < 0 && changed_size(e, done, more, err)) return;
    if (room_may_run_out && out_of_room(clusters_to_grow(done, e.size - done))) return;
    fail(exit_failed, "writing " + printable(path) + " failed after " + std::to_string(done) +
                          " of " + std::to_string(e.size) + " bytes" + full_disk_hint(opt.image) +
                          log.tail());
}

bool populator::copy_data(const src_entry &e, fsys_file *f, const std::string &path) {
    std::string why;
    const std::unique_ptr<file_reader> in = source.open(e, why);
    if (!in) {
        fail(exit_bad_source, why);
        return false;
    }
    if (kernel_copy_ && e.size >= kernel_copy_from && in->descriptor() >= 0)
        return copy_in_kernel(e, f, path, *in);
    return copy_by_reading(e, f, path, *in);
}

bool populator::add_file(const src_entry &e, const std::string &path) {
    if (opt.verbose) say("adding " + printable(path) + " (" + std::to_string(e.size) + " bytes)");
    stamp(e);
    fsys_file *f = lib.ops->fsys_open(vol, path.c_str());
    if (!f) {
        // An entry set needs directory slots, which may need a cluster.
        if (out_of_room(1)) return false;
        fail(exit_failed, "cannot create file " + printable(path) + " on the volume" + log.tail());
        return false;
    }
    const bool ok = e.size == 0 || copy_data(e, f, path);
    lib.ops->fsys_close(f);
    ++bar.files;
    bar.update();
    return ok;
}

bool populator::add_dir(const src_entry &e, const std::string &path) {
    if (opt.verbose) say("adding " + printable(path) + "/");
    stamp(e);
    const int32_t r = lib.ops->fsys_mkdir(vol, path.c_str());
    if (r != FSYS_OK) {
        if (r == FSYS_ERR_NOSPACE && room_may_run_out) {
            fail(exit_no_room, no_room_text);
            return false;
        }
        fail(exit_failed, "cannot create directory " + printable(path) + " on the volume (error " +
                              std::to_string(r) + ")" + log.tail());
        return false;
    }
    return add_children(e, path);
}

bool populator::add_children(const src_entry &dir, const std::string &path) {
    // Each child's path made in one buffer: vol_child's prefix (the
    // directory's path and a separator), then the name.
    std::string p = vol_child(path, std::string());
    const size_t name_at = p.size();
    for (const auto &child : dir.children) {
        if (interrupted()) {
            fail(interrupted_status(), interrupted_text());
            return false;
        }
        p.resize(name_at);
        p += child.name;
        if (kept.count(&child)) continue;
        const bool ok = entered.count(&child) ? add_children(child, p)
                        : child.is_dir        ? add_dir(child, p)
                                              : add_file(child, p);
        if (!ok) return false;
    }
    return true;
}

}  // namespace qcli
