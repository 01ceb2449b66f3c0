// libFuzzer target: the fuzz input is the start of an existing image (a
// small FAT16 or FAT32 volume made by mkfs.fat + mcopy or by this library,
// cut after its last nonzero byte).  The image file is that input, extended
// with zeros to the size its boot sector gives (at most 8 MiB).  It is opened
// with doformat 0, a few entries are added (into the root, into directories
// that may exist, under names that may exist) and the volume is unmounted.
//
// Whatever the input, the library must not crash or hang, must never read or
// write outside the volume, and must not make the image worse: a refused
// mount leaves every byte as it was, and after an accepted one every changed
// byte lies in a cluster that was free, in a directory slot that was free, in
// a FAT entry that was free or ended a chain, or in the FSInfo counters.
// With an undo record (inputs of a length 1 or 2 modulo 3), a discard after
// the additions must give back the input's bytes exactly, and an exit must
// leave only additions and remove the journal.
// Anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "platform/seams.h"
#include "quorvex.h"

namespace {

constexpr uint64_t kMaxImage = 8u << 20;

uint32_t le16(const uint8_t *p) { return p[0] | (p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (le16(p + 2) << 16); }

[[noreturn]] void fail(const char *what, uint64_t where) {
    std::fprintf(stderr, "fuzz_existing: %s (at %llu)\n", what, static_cast<unsigned long long>(where));
    std::abort();
}

uint64_t g_volume_end = 0;

void observe(void *, int, uint64_t pos, uint32_t len) {
    if (pos + len > g_volume_end) fail("transfer outside the volume", pos);
}

struct Geo {
    uint32_t total, reserved, fats, fat_sectors, root_entries, spc, bits, root_start, data_start, fsinfo;
};

bool geometry(const std::vector<uint8_t> &img, Geo *g) {
    const uint8_t *s = img.data();
    g->total = le16(s + bs::TOT_SEC16) ? le16(s + bs::TOT_SEC16) : le32(s + bs::TOT_SEC32);
    g->reserved = le16(s + bs::RSVD_SEC_CNT);
    g->fats = s[bs::NUM_FATS];
    g->root_entries = le16(s + bs::ROOT_ENT_CNT);
    g->fat_sectors = le16(s + bs::FAT_SZ16) ? le16(s + bs::FAT_SZ16) : le32(s + bs::F32_FAT_SZ32);
    g->spc = s[bs::SEC_PER_CLUS];
    if (g->spc == 0 || g->fat_sectors == 0) return false;
    g->root_start = g->reserved + g->fats * g->fat_sectors;
    g->data_start = g->root_start + (g->root_entries * 32 + 511) / 512;
    g->bits = g->root_entries ? 16 : 32;
    g->fsinfo = g->bits == 32 ? le16(s + bs::F32_FS_INFO) : 0;
    return true;
}

uint32_t entry(const std::vector<uint8_t> &img, const Geo &g, uint64_t c) {
    uint64_t at = uint64_t(g.reserved) * 512 + c * (g.bits / 8);
    if (at + 4 > img.size()) return 0xFFFFFFFF;
    return g.bits == 16 ? le16(&img[at]) : le32(&img[at]) & 0x0FFFFFFF;
}

// Every changed byte lies where an addition may go (see the top).
void check_only_additions(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after) {
    if (after.size() != before.size()) fail("the image changed its length", after.size());
    Geo g{};
    if (!geometry(before, &g)) fail("a mount succeeded on a sector without geometry", 0);
    const uint32_t eoc_min = g.bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    for (uint64_t at = 0; at < before.size(); at += 512) {
        if (std::memcmp(&before[at], &after[at], 512) == 0) continue;
        uint64_t sec = at / 512;
        if (sec < g.reserved) {
            if (sec != g.fsinfo) fail("a reserved sector changed", at);
            for (uint32_t i = 0; i < 512; ++i)
                if (before[at + i] != after[at + i] && (i < fsinfo::FREE_COUNT || i >= fsinfo::NEXT_FREE + 4)) fail("FSInfo changed", at + i);
            continue;
        }
        if (sec < g.root_start) {
            uint32_t w = g.bits / 8;
            for (uint32_t i = 0; i < 512; i += w) {
                uint32_t was = w == 2 ? le16(&before[at + i]) : le32(&before[at + i]) & 0x0FFFFFFF;
                uint32_t now = w == 2 ? le16(&after[at + i]) : le32(&after[at + i]) & 0x0FFFFFFF;
                if (was != now && was != 0 && was < eoc_min) fail("a FAT entry of a chain changed", at + i);
                if (w == 4 && (before[at + i + 3] & 0xF0) != (after[at + i + 3] & 0xF0))
                    fail("the reserved bits of a FAT32 entry changed", at + i);
            }
            continue;
        }
        if (sec >= g.data_start && entry(before, g, (sec - g.data_start) / g.spc + 2) == 0) continue;
        for (uint32_t i = 0; i < 512; i += 32) {
            if (std::memcmp(&before[at + i], &after[at + i], 32) == 0) continue;
            if (before[at + i] != 0x00 && before[at + i] != 0xE5) fail("an old entry or file byte changed", at + i);
        }
    }
}

std::vector<uint8_t> read_all(const char *path) {
    std::vector<uint8_t> d;
    FILE *f = std::fopen(path, "rb");
    if (!f) return d;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) d.insert(d.end(), buf, buf + n);
    std::fclose(f);
    return d;
}

void add_entries(const fsys_ops *ops, fsys_volume *v) {
    static uint8_t data[5000];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ops->fsys_mkdir(v, "/fz");
    const char *files[] = {"/fz/new file.txt", "/sub/added.bin", "/readme.txt", "/Long File Name 2.txt",
                           "/SUB/DEEPER/leaf2.dat", "/docs/more/x"};
    const uint32_t sizes[] = {3000, 700, 10, 1, 5000, 513};
    ops->fsys_mkdir(v, "/docs/more");
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
        fsys_file *f = ops->fsys_open(v, files[i]);
        if (!f) continue;
        ops->fsys_write(data, 1, sizes[i], f);
        ops->fsys_close(f);
    }
}

void quiet(const char *, void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 512 || size > kMaxImage) return 0;
    quorvex_set_log_sink(quiet, nullptr);
    const uint8_t *s = input;
    uint64_t total = le16(s + bs::TOT_SEC16) ? le16(s + bs::TOT_SEC16) : le32(s + bs::TOT_SEC32);
    uint64_t length = total * 512 > kMaxImage ? kMaxImage : total * 512;
    if (length < size) length = size;

    char path[64];
    std::snprintf(path, sizeof path, "/tmp/quorvex-fuzz-existing-%d.img", static_cast<int>(getpid()));
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (::write(fd, input, size) != static_cast<ssize_t>(size) || ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    std::vector<uint8_t> before(input, input + size);
    before.resize(length, 0);

    char journal[80];
    std::snprintf(journal, sizeof journal, "%s.undo", path);
    ::unlink(journal);
    const bool undo = size % 3 != 0;
    const bool discard = size % 3 == 1;

    part_info p{};
    std::memcpy(p.szImgFile, path, std::strlen(path) + 1);
    p.LAB_setcnt = static_cast<uint32_t>(total);
    p.doformat = 0;
    plat_seams_reset();
    g_volume_end = total * 512;
    g_plat_seams.observer = observe;
    const fsys_ops *ops = GetInterface();
    fsys_volume *v = ops->fsys_init(&p);
    if (v) {
        if (undo && quorvex_keep_undo(v, journal) != 0) fail("the undo record was refused", 0);
        add_entries(ops, v);
        if (undo && discard) {
            if (quorvex_discard(v) != 0) fail("the discard could not put the image back", 0);
        } else {
            ops->fsys_exit(v);
        }
    }
    struct stat journal_stat;
    const bool journal_left = ::stat(journal, &journal_stat) == 0;
    ::unlink(journal);
    if (journal_left) fail("the undo journal was left behind", 0);
    plat_seams_reset();
    quorvex_set_log_sink(nullptr, nullptr);
    const std::vector<uint8_t> after = read_all(path);
    ::unlink(path);
    if (!v) {
        if (after != before) fail("a refused mount changed the image", 0);
        return 0;
    }
    if (undo && discard) {
        if (after != before) fail("the discard with an undo record did not give back the image", 0);
        return 0;
    }
    check_only_additions(before, after);
    return 0;
}
