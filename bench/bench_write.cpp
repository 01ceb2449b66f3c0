// Streaming write cost: 1 GiB written into one file through fsys_write in
// calls of 4 KiB, 64 KiB and 1 MiB, against the same bytes written to a plain
// file with write(2) in calls of the same size from the same buffer.
//
// The volume is FAT32 on a 4 GiB sparse image (4 KiB clusters).  A third
// writer issues exactly the transfers the library makes, without the library:
// pwrite(2) into a sparse file of the image's size at the offsets where the
// library's file lies in the image.  It separates what the library costs from
// what the kernel costs for that pattern of offsets (a 64 KiB write that does
// not start on a 64 KiB boundary of the file costs the page cache more).
//
// For each call size the writers run in turn, the order rotated on every
// repetition, and the best of the repetitions counts, so no side is favoured
// by a warm or cold page cache.  The timed part is the loop of write
// calls only: fsys_init (formatting) and fsys_exit (writing the FAT) are
// reported apart.  With --fsync both timed parts end with an fsync of their
// file; by default neither does.  Both files are deleted after every run; the
// last image is first checked with fsck.fat -n and its file read back through
// mtools and compared byte for byte.
//
// Usage: bench_write [--workdir DIR] [--mib N] [--reps R] [--fsync]
//                    [--sizes 4096,65536,1048576] [--no-verify] [--align-file]
//
// --align-file places the volume (LAB_offset, with a volume 2 MiB smaller) so
// that the file's first byte lies on a 1 MiB boundary of the image, as the
// plain file's does.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvex.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string g_last_log;
unsigned long g_log_lines = 0;

void QVX_CALL collect_log(const char *line, void *) {
    ++g_log_lines;
    g_last_log = line;
}

struct options {
    std::string workdir = "/tmp";
    uint64_t total = 1ull << 30;
    int reps = 3;
    bool fsync = false;
    bool verify = true;
    bool align_file = false;
    uint32_t offset = 0;  // LAB_offset of the volume
    uint32_t sectors = 0; // LAB_setcnt, set below
    std::vector<uint32_t> sizes = {4096, 65536, 1048576};
};

[[noreturn]] void usage(const char *msg) {
    std::fprintf(stderr, "bench_write: %s\n", msg);
    std::fprintf(stderr,
                 "usage: bench_write [--workdir DIR] [--mib N] [--reps R] [--fsync]\n"
                 "                   [--sizes 4096,65536,1048576] [--no-verify] [--align-file]\n");
    std::exit(2);
}

long number(const char *text, long lo, long hi) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end != 0 || v < lo || v > hi) usage("number out of range");
    return v;
}

constexpr uint32_t BUFFER_BYTES = 1u << 20;  // the source buffer every call reads from

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--workdir") {
            o.workdir = value();
        } else if (a == "--mib") {
            o.total = static_cast<uint64_t>(number(value(), 1, 3000)) << 20;
        } else if (a == "--reps") {
            o.reps = static_cast<int>(number(value(), 1, 100));
        } else if (a == "--fsync") {
            o.fsync = true;
        } else if (a == "--no-verify") {
            o.verify = false;
        } else if (a == "--align-file") {
            o.align_file = true;
        } else if (a == "--sizes") {
            o.sizes.clear();
            std::string list = value();
            size_t at = 0;
            while (at <= list.size()) {
                size_t comma = list.find(',', at);
                std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                long v = number(item.c_str(), 512, BUFFER_BYTES);
                o.sizes.push_back(static_cast<uint32_t>(v));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    for (uint32_t s : o.sizes)
        if (BUFFER_BYTES % s != 0 || o.total % s != 0) usage("call sizes must divide 1 MiB and the total");
    return o;
}

// The bytes of the file: a fixed pseudo-random pattern, so the read-back
// check can regenerate it.
void fill_pattern(uint8_t *buf, uint32_t n) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf + i, &x, 8);
    }
}

// Call i of size s reads the buffer at (i * s) mod 1 MiB, for both writers.
inline const uint8_t *slice(const uint8_t *buf, uint64_t i, uint32_t s) {
    return buf + (i * s) % BUFFER_BYTES;
}

constexpr uint32_t VOLUME_SECTORS = 8388608;  // 4 GiB
constexpr uint32_t ALIGN_SLACK_SECTORS = 4096; // 2 MiB given up by --align-file
const char *const FILE_PATH = "/big.bin";

void sync_path(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

struct quorvex_times {
    double write_s;
    double exit_s;
};

quorvex_times run_quorvex(fsys_ops *ops, const options &o, const std::string &image, uint32_t call,
                          const uint8_t *buf) {
    part_info part;
    std::memset(&part, 0, sizeof part);
    std::snprintf(part.szImgFile, sizeof part.szImgFile, "%s", image.c_str());
    part.LAB_offset = o.offset;
    part.LAB_setcnt = o.sectors;
    part.doformat = 1;
    std::snprintf(part.valume, sizeof part.valume, "BENCH");
    fsys_volume *v = ops->fsys_init(&part);
    if (!v) {
        std::fprintf(stderr, "fsys_init failed (last log line: %s)\n", g_last_log.c_str());
        std::exit(1);
    }
    fsys_file *f = ops->fsys_open(v, FILE_PATH);
    if (!f) {
        std::fprintf(stderr, "fsys_open failed (last log line: %s)\n", g_last_log.c_str());
        std::exit(1);
    }
    const uint64_t calls = o.total / call;
    unsigned long logged = g_log_lines;
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < calls; ++i) {
        if (ops->fsys_write(slice(buf, i, call), call, 1, f) != 1) {
            std::fprintf(stderr, "fsys_write failed at call %llu (last log line: %s)\n",
                         static_cast<unsigned long long>(i), g_last_log.c_str());
            std::exit(1);
        }
    }
    if (o.fsync) sync_path(image);
    quorvex_times t;
    t.write_s = seconds_since(t0);
    if (g_log_lines != logged) std::printf("  note: the library logged while writing: %s", g_last_log.c_str());
    ops->fsys_close(f);
    auto te = clock_type::now();
    int r = ops->fsys_exit(v);
    t.exit_s = seconds_since(te);
    if (r != FSYS_OK) {
        std::fprintf(stderr, "fsys_exit returned %d (last log line: %s)\n", r, g_last_log.c_str());
        std::exit(1);
    }
    return t;
}

double run_plain(const options &o, const std::string &path, uint32_t call, const uint8_t *buf) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const uint64_t calls = o.total / call;
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < calls; ++i) {
        const uint8_t *p = slice(buf, i, call);
        uint32_t done = 0;
        while (done < call) {
            ssize_t n = ::write(fd, p + done, call - done);
            if (n <= 0) {
                std::perror("write");
                std::exit(1);
            }
            done += static_cast<uint32_t>(n);
        }
    }
    if (o.fsync && ::fsync(fd) != 0) {
        std::perror("fsync");
        std::exit(1);
    }
    double s = seconds_since(t0);
    ::close(fd);
    return s;
}

// Where the first byte of FILE_PATH lies in the image: parsed from the boot
// sector and the root directory's first cluster, where the file's short
// entry stands on a fresh volume.
uint64_t file_offset_in_image(const std::string &image, uint64_t volume_offset) {
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t bs[512];
    if (fd < 0 || ::pread(fd, bs, sizeof bs, static_cast<off_t>(volume_offset)) != static_cast<ssize_t>(sizeof bs)) {
        std::perror(image.c_str());
        std::exit(1);
    }
    auto u16 = [&](int o) { return static_cast<uint32_t>(bs[o] | bs[o + 1] << 8); };
    auto u32 = [&](int o) { return u16(o) | u16(o + 2) << 16; };
    const uint64_t bps = u16(11), spc = bs[13], reserved = u16(14), fats = bs[16];
    const uint64_t fat_sectors = u32(36), root_cluster = u32(44);
    const uint64_t data = volume_offset + (reserved + fats * fat_sectors) * bps, cl = spc * bps;
    std::vector<uint8_t> root(cl);
    if (::pread(fd, root.data(), cl, static_cast<off_t>(data + (root_cluster - 2) * cl)) !=
        static_cast<ssize_t>(cl)) {
        std::perror(image.c_str());
        std::exit(1);
    }
    ::close(fd);
    for (uint64_t off = 0; off + 32 <= cl; off += 32) {
        const uint8_t *e = root.data() + off;
        if (std::memcmp(e, "BIG     BIN", 11) == 0 && e[11] == 0x20) {
            uint64_t c = (static_cast<uint64_t>(e[20] | e[21] << 8) << 16) | (e[26] | e[27] << 8);
            return data + (c - 2) * cl;
        }
    }
    std::fprintf(stderr, "%s: entry of %s not found\n", image.c_str(), FILE_PATH);
    std::exit(1);
}

// The library's transfers without the library: the same call size, the same
// offsets, a sparse file of the image's size.
double run_raw(const options &o, const std::string &path, uint64_t base, uint32_t call,
               const uint8_t *buf) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const uint64_t image_bytes = o.offset + static_cast<uint64_t>(o.sectors) * 512;
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(image_bytes)) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const uint64_t calls = o.total / call;
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < calls; ++i) {
        if (::pwrite(fd, slice(buf, i, call), call, static_cast<off_t>(base + i * call)) !=
            static_cast<ssize_t>(call)) {
            std::perror("pwrite");
            std::exit(1);
        }
    }
    if (o.fsync && ::fsync(fd) != 0) {
        std::perror("fsync");
        std::exit(1);
    }
    double s = seconds_since(t0);
    ::close(fd);
    return s;
}

int run_shell(const std::string &cmd) {
    int r = std::system(cmd.c_str());
    return r == -1 ? -1 : WEXITSTATUS(r);
}

// Reads the file back out of the image with mcopy and compares it with the
// pattern the writers used; returns the number of bytes that matched or -1.
long long read_back(const options &o, const std::string &image, const uint8_t *buf) {
    std::string cmd = "MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "@@" + std::to_string(o.offset) + "' ::" +
                      FILE_PATH + " -";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::vector<uint8_t> chunk(BUFFER_BYTES);
    uint64_t got = 0;
    bool same = true;
    for (;;) {
        size_t n = std::fread(chunk.data(), 1, chunk.size(), p);
        if (n == 0) break;
        // Every call size divides 1 MiB, so byte k of the file is buf[k mod 1 MiB].
        for (size_t k = 0; k < n && same; ++k)
            if (chunk[k] != buf[(got + k) % BUFFER_BYTES]) same = false;
        got += n;
    }
    int r = ::pclose(p);
    if (r != 0 || !same || got != o.total) return -1;
    return static_cast<long long>(got);
}

}  // namespace

int main(int argc, char **argv) {
    options o = parse(argc, argv);
    o.sectors = o.align_file ? VOLUME_SECTORS - ALIGN_SLACK_SECTORS : VOLUME_SECTORS;
    quorvex_set_log_sink(collect_log, nullptr);
    fsys_ops *ops = GetInterface();

    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/quorvex-bench-write-XXXXXX", o.workdir.c_str());
    if (!::mkdtemp(tmpl)) {
        std::perror(tmpl);
        return 1;
    }
    const std::string work = tmpl;
    const std::string image = work + "/write.img";
    const std::string plain = work + "/plain.bin";

    std::vector<uint8_t> storage(BUFFER_BYTES);
    uint8_t *buf = storage.data();
    fill_pattern(buf, BUFFER_BYTES);

    std::printf("bench_write: quorvex %s, %ld online CPUs, work folder %s\n", quorvex_version(),
                ::sysconf(_SC_NPROCESSORS_ONLN), work.c_str());
    std::printf("%llu MiB into one file per run; FAT32 volume of %u sectors; best of %d alternating runs; %s\n",
                static_cast<unsigned long long>(o.total >> 20), o.sectors, o.reps,
                o.fsync ? "both timed parts end with fsync" : "no fsync on either side");

    // Where the library puts the file: a fresh volume with one byte written.
    auto probe_file_offset = [&] {
        options probe = o;
        probe.total = 4096;
        probe.fsync = false;
        run_quorvex(ops, probe, image, 4096, buf);
        uint64_t at = file_offset_in_image(image, o.offset);
        ::unlink(image.c_str());
        return at;
    };
    uint64_t base = probe_file_offset();
    if (o.align_file) {
        // Moving the whole volume moves the file by the same amount.
        o.offset = static_cast<uint32_t>((1048576 - base % 1048576) % 1048576);
        base = probe_file_offset();
    }
    std::printf("volume at LAB_offset %u, LAB_setcnt %u; the file's data starts at byte %llu of the image\n"
                "(%llu mod 64 KiB, %llu mod 1 MiB)\n\n",
                o.offset, o.sectors, static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base % 65536), static_cast<unsigned long long>(base % 1048576));

    struct row {
        uint32_t call;
        double q, p, raw, exit_s;
    };
    std::vector<row> rows;
    for (size_t si = 0; si < o.sizes.size(); ++si) {
        uint32_t call = o.sizes[si];
        row r{call, 1e30, 1e30, 1e30, 0};
        for (int rep = 0; rep < o.reps; ++rep) {
            bool last_run = si + 1 == o.sizes.size() && rep + 1 == o.reps;
            quorvex_times qt{};
            double pt = 0, rt = 0;
            // The three writers in an order that rotates with the repetition.
            for (int k = 0; k < 3; ++k) {
                switch ((k + rep) % 3) {
                case 0:
                    qt = run_quorvex(ops, o, image, call, buf);
                    if (!last_run) ::unlink(image.c_str());
                    break;
                case 1:
                    pt = run_plain(o, plain, call, buf);
                    ::unlink(plain.c_str());
                    break;
                default:
                    rt = run_raw(o, plain, base, call, buf);
                    ::unlink(plain.c_str());
                    break;
                }
            }
            std::printf("  call %8u B  run %d: quorvex %7.3f s (then fsys_exit %.3f s)  plain %7.3f s  "
                        "same offsets %7.3f s\n",
                        call, rep + 1, qt.write_s, qt.exit_s, pt, rt);
            std::fflush(stdout);
            if (qt.write_s < r.q) {
                r.q = qt.write_s;
                r.exit_s = qt.exit_s;
            }
            r.p = std::min(r.p, pt);
            r.raw = std::min(r.raw, rt);
        }
        rows.push_back(r);
    }

    std::printf("\n%10s %10s %10s %8s %13s %11s %12s %10s\n", "call size", "quorvex s", "plain s", "ratio",
                "same-offset s", "q/same-off", "quorvex MB/s", "plain MB/s");
    bool all_within = true;
    for (const row &r : rows) {
        double ratio = r.q / r.p;
        if (ratio > 1.25) all_within = false;
        char label[32];
        if (r.call >= (1u << 20) && r.call % (1u << 20) == 0)
            std::snprintf(label, sizeof label, "%u MiB", r.call >> 20);
        else if (r.call % 1024 == 0)
            std::snprintf(label, sizeof label, "%u KiB", r.call >> 10);
        else
            std::snprintf(label, sizeof label, "%u B", r.call);
        double mb = static_cast<double>(o.total) / 1e6;
        std::printf("%10s %10.3f %10.3f %7.2fx %13.3f %10.2fx %12.0f %10.0f\n", label, r.q, r.p, ratio, r.raw,
                    r.q / r.raw, mb / r.q, mb / r.p);
    }
    std::printf("plain: write(2) to a new file from offset 0; same offsets: pwrite(2) of the library's transfers\n"
                "into a sparse file of the image's size, without the library\n");
    std::printf("target: quorvex within 1.25x of the plain file at every call size: %s\n",
                all_within ? "met" : "MISSED");

    int bad = 0;
    std::printf("\nlast image (call size %u B):\n", rows.back().call);
    if (run_shell("command -v fsck.fat >/dev/null 2>&1") == 0) {
        // fsck.fat reads a volume from the start of its file: a volume at an
        // offset is first copied out (sparse, so only the written parts cost).
        std::string vol = image;
        if (o.offset != 0) {
            vol = work + "/volume.img";
            run_shell("dd if='" + image + "' of='" + vol + "' bs=1M iflag=skip_bytes skip=" +
                      std::to_string(o.offset) + " conv=sparse status=none");
        }
        int r = run_shell("fsck.fat -n '" + vol + "' >/dev/null 2>&1");
        if (vol != image) ::unlink(vol.c_str());
        std::printf("  fsck.fat -n: %s\n", r == 0 ? "clean" : "PROBLEMS REPORTED");
        if (r != 0) ++bad;
    }
    if (o.verify && run_shell("command -v mcopy >/dev/null 2>&1") == 0) {
        long long got = read_back(o, image, buf);
        std::printf("  read back with mcopy: %s\n", got >= 0 ? "every byte as written" : "MISMATCH");
        if (got < 0) ++bad;
    }
    ::unlink(image.c_str());
    ::rmdir(work.c_str());
    return bad ? 1 : 0;
}
