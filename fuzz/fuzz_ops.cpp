// libFuzzer target: the fuzz input is a little program of fsys_mkdir,
// fsys_open, fsys_write and fsys_close calls with paths, names and sizes of
// its own, run against a small freshly formatted volume.  After fsys_exit the
// structural checker must accept the image, and the image must hold exactly
// the directories and files the library reported as created, each file with
// the bytes the library reported as written.  Anything else aborts.
//
// Input layout:
//   byte 0          bits 0-3, the geometry: FAT16 with 1 KiB or 512-byte
//                   clusters, at offset 0 or inside the image; FAT32 with
//                   8 KiB clusters (slower: its FAT is 256 KiB) for 15.
//                   Bit 7: the next byte n arms the allocation seam, so the
//                   (n+1)-th allocation after the mount fails, and with
//                   bit 6 every later one too.
//   then commands, each starting with a byte c:
//     c % 8 == 0    fsys_mkdir of a raw path: a length byte (two bytes when
//                   c & 0x08), then the bytes
//     c % 8 == 1    fsys_open of a raw path (the handle takes the next slot)
//     c % 8 == 2    fsys_write to slot (next byte % 8): byte count from two
//                   bytes, times 64 when c & 0x08; item size 1 + (c >> 4) % 4
//     c % 8 == 3    fsys_close of slot (next byte % 8)
//     c % 8 == 4    fsys_mkdir of a path built from the name table: a byte
//                   of depth, then one byte per component
//     c % 8 == 5    fsys_open of such a path
//     c % 8 == 6    fsys_write of 0 items, or of items of size 0
//     c % 8 == 7    fsys_open of a path of one repeated byte after a slash
//                   (a length byte, times 5, then the byte), to reach long
//                   names and over-long paths cheaply
// Writes to a slot without an open handle are skipped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "checker.h"
#include "platform/seams.h"
#include "quorvex.h"

namespace {

const char *const kNames[] = {
    "docs", "DOCS", "a.txt", "A.TXT", "readme.txt", "README.TXT", "Long File Name.txt",
    "\xC3\x9C" "berschrift", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE5\xA5\xBD.txt",
    "emoji \xF0\x9F\x98\x80", ".hidden", "name.", "a.b.c", "...", ".", "..", " leading", "trailing ",
    "x+y,z;w=[v]", "with~1", "LONGFI~1.TXT", "del\x7F" "char", "tab\tname", "q?", "star*", "bad\xC3",
    "\xED\xA0\x80surrogate", "\xF4\x90\x80\x80" "beyond", "abcdefgh.txtx", "12345678.123", "e\xCC\x81",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// File contents: file id's byte at offset o is kPattern[(o + 251 * id) mod
// 65536], a fixed pseudo-random table whose entry at 251 * id is id, so a
// file's first byte names it.  Data is generated and compared with memcpy and
// memcmp over the table, which keeps large writes cheap.
constexpr size_t kPeriod = 65536;
uint8_t kPattern[kPeriod];

void make_pattern() {
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        kPattern[i] = static_cast<uint8_t>(x >> 24);
    }
    for (uint32_t id = 1; id < 256; ++id) kPattern[251 * id] = static_cast<uint8_t>(id);
}

size_t pattern_at(uint32_t id, uint64_t o) { return static_cast<size_t>((o + 251u * id) % kPeriod); }

void fill(uint8_t *dst, size_t n, uint32_t id, uint64_t o) {
    for (size_t done = 0; done < n;) {
        size_t at = pattern_at(id, o + done);
        size_t k = std::min(n - done, kPeriod - at);
        std::memcpy(dst + done, kPattern + at, k);
        done += k;
    }
}

bool matches(const uint8_t *src, size_t n, uint32_t id) {
    for (size_t done = 0; done < n;) {
        size_t at = pattern_at(id, done);
        size_t k = std::min(n - done, kPeriod - at);
        if (std::memcmp(src + done, kPattern + at, k) != 0) return false;
        done += k;
    }
    return true;
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "fuzz_ops: %s\n", why.c_str());
    std::abort();
}

struct Input {
    const uint8_t *p;
    size_t n;
    size_t at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    std::string raw(size_t len) {
        std::string s;
        while (len-- && at < n) s += static_cast<char>(p[at++]);
        return s;
    }
};

size_t path_length(Input &in, uint8_t c) {
    size_t len = in.byte();
    if (c & 0x08) len |= size_t(in.byte()) << 8;
    return len;
}

std::string table_path(Input &in) {
    std::string path;
    int depth = 1 + in.byte() % 4;
    for (int i = 0; i < depth; ++i) path += "/" + std::string(kNames[in.byte() % kNameCount]);
    return path;
}

struct Handle {
    fsys_file *file = nullptr;
    uint32_t id = 0;
};

// One image per process, on tmpfs when there is one; removed at exit.  A
// plain array, so it outlives every exit handler.
char g_image[64];

const char *image_path() {
    if (!g_image[0]) {
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(g_image, sizeof g_image, "%s/quorvex-fuzz-%d.img", dir, static_cast<int>(getpid()));
    }
    return g_image;
}

// Log lines are dropped, except that a handle that could not be allocated
// is noticed: its file's empty entry stays on the volume.
bool g_handle_lost = false;
void watch_line(const char *line, void *) {
    if (std::strcmp(line, "open file failed!,there is no more memry!!\n") == 0) g_handle_lost = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_pattern();
    std::atexit([] { std::remove(image_path()); });
    quorvex_set_log_sink(watch_line, nullptr);
    quorvex_clock_fixed(1700000000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool initialized = false;
    if (!initialized) {
        LLVMFuzzerInitialize(nullptr, nullptr);
        initialized = true;
    }
    Input in{data, size};
    fsys_ops *ops = GetInterface();

    const uint8_t g = in.byte();
    part_info part;
    std::memset(&part, 0, sizeof part);
    const std::string image = image_path();
    std::snprintf(part.szImgFile, sizeof part.szImgFile, "%s", image_path());
    part.doformat = 1;
    std::memcpy(part.valume, "FUZZ", 4);
    plat_seams_reset();
    if (g % 16 == 15) {
        part.LAB_setcnt = 1050000;  // FAT32 with 65558 clusters of 8 KiB
        part.clussz = 8192;
    } else {
        part.LAB_setcnt = 8300;
        part.clussz = (g & 1) ? 512 : 0;
        part.LAB_offset = (g & 2) ? 7 * 512 : 0;
    }

    fsys_volume *vol = ops->fsys_init(&part);
    if (!vol) die("fsys_init failed on a valid descriptor");
    if (g & 0x80) {
        g_plat_seams.alloc_fail_at = g_plat_seams.alloc_count + 1 + in.byte();
        g_plat_seams.alloc_fail_rest = (g & 0x40) != 0;
    }

    Handle slots[8];
    std::map<uint32_t, uint64_t> written;  // id -> bytes reported written
    uint32_t next_id = 1;
    uint32_t dirs = 0;
    uint64_t budget = 8u << 20;  // bytes of writes per input, to keep runs short
    std::vector<uint8_t> buf;

    auto do_open = [&](const std::string &path) {
        if (next_id > 255) return;
        g_handle_lost = false;
        fsys_file *f = ops->fsys_open(vol, path.c_str());
        if (!f) {
            if (g_handle_lost) written[next_id++] = 0;
            return;
        }
        Handle &h = slots[next_id % 8];
        if (h.file) ops->fsys_close(h.file);
        h.file = f;
        h.id = next_id++;
        written[h.id] = 0;
    };
    auto do_mkdir = [&](const std::string &path) {
        int32_t r = ops->fsys_mkdir(vol, path.c_str());
        if (r == 0) ++dirs;
        else if (r != FSYS_ERR_NAME && r != FSYS_ERR_NOSPACE && r != FSYS_ERR_NOMEM)
            die("fsys_mkdir returned " + std::to_string(r));
    };

    while (in.more()) {
        const uint8_t c = in.byte();
        switch (c % 8) {
        case 0: do_mkdir(in.raw(path_length(in, c))); break;
        case 1: do_open(in.raw(path_length(in, c))); break;
        case 2: {
            Handle &h = slots[in.byte() % 8];
            uint32_t bytes = in.byte();
            bytes |= uint32_t(in.byte()) << 8;
            if (c & 0x08) bytes *= 64;
            const uint32_t item = 1 + (c >> 4) % 4;
            const uint32_t count = bytes / item;
            if (!h.file || uint64_t(count) * item > budget) break;
            budget -= uint64_t(count) * item;
            const uint64_t start = written[h.id];
            buf.resize(size_t(count) * item);
            fill(buf.data(), buf.size(), h.id, start);
            uint32_t r = ops->fsys_write(buf.data(), item, count, h.file);
            // A write moves everything or, when the volume is full or an
            // allocation failed, nothing.
            if (r != count && r != 0) die("fsys_write reported " + std::to_string(r) + " of " + std::to_string(count));
            written[h.id] += uint64_t(r) * item;
            break;
        }
        case 3: {
            Handle &h = slots[in.byte() % 8];
            if (h.file) ops->fsys_close(h.file);
            h.file = nullptr;
            break;
        }
        case 4: do_mkdir(table_path(in)); break;
        case 5: do_open(table_path(in)); break;
        case 6: {
            Handle &h = slots[in.byte() % 8];
            if (!h.file) break;
            uint8_t one = 0;
            if (ops->fsys_write(&one, 0, 5, h.file) != 0) die("fsys_write of items of size 0 wrote");
            if (ops->fsys_write(&one, 1, 0, h.file) != 0) die("fsys_write of 0 items wrote");
            break;
        }
        case 7: {
            size_t len = in.byte() * 5u;
            std::string path(len, static_cast<char>(in.byte()));
            if (!path.empty()) path[0] = '/';
            do_open(path);
            break;
        }
        }
    }
    for (Handle &h : slots)
        if (h.file) ops->fsys_close(h.file);
    int32_t r = ops->fsys_exit(vol);
    plat_seams_reset();
    if (r != 0) die("fsys_exit returned " + std::to_string(r));

    fatcheck::Volume v = fatcheck::check_image(image, part.LAB_offset);
    if (!v.ok()) die("checker: " + v.problem);
    uint32_t image_dirs = 0, image_files = 0;
    std::map<uint32_t, int> seen;
    for (const fatcheck::Entry &e : v.entries) {
        if (e.is_dir) {
            ++image_dirs;
            continue;
        }
        ++image_files;
        if (e.size == 0) continue;
        std::vector<uint8_t> got = fatcheck::read_file(image, v, e);
        if (got.size() != e.size) die(e.path + ": contents cannot be read");
        const uint32_t id = got[0];
        auto it = written.find(id);
        if (it == written.end() || it->second != e.size)
            die(e.path + ": " + std::to_string(e.size) + " bytes, not what was written to it");
        if (++seen[id] > 1) die(e.path + ": contents of another file");
        if (!matches(got.data(), got.size(), id)) die(e.path + ": contents differ from what was written");
    }
    uint32_t empty = 0;
    for (const auto &kv : written) empty += kv.second == 0;
    if (image_dirs != dirs) die("image holds " + std::to_string(image_dirs) + " directories, " + std::to_string(dirs) + " were created");
    if (image_files != written.size())
        die("image holds " + std::to_string(image_files) + " files, " + std::to_string(written.size()) + " were created");
    if (image_files - seen.size() != empty) die("empty files do not match");
    static const bool verbose = std::getenv("FUZZ_OPS_VERBOSE") != nullptr;
    if (verbose) std::printf("  %u directories, %u files (%u empty) check clean\n", image_dirs, image_files, empty);
    return 0;
}
