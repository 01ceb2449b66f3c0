// The volume lifecycle: every way a mount can fail, each releasing all it
// acquired, and the unmount that always runs to its end.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "common/le.h"
#include "interface/slots.h"
#include "platform/seams.h"
#include "support.h"
#include "transfers.h"

namespace {

using Lines = std::vector<std::string>;

using qt::Seams;
using qt::Xfer;
using qt::file_size;
using qt::read_at;
using qt::descriptor_lines;
using qt::concat;

int open_fds() {
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The lines of a format that ran to its end, for the two volumes used here.
Lines formatted_lines(const part_info &p) {
    bool fat32 = p.LAB_setcnt > 1048576;
    return concat(descriptor_lines(p),
                  {"part size is " + std::to_string(p.LAB_setcnt >> 11) + " mbytes\n",
                   fat32 ? "fs type is FAT32\nstart format..." : "fs type is FAT16\nstart format..."});
}

bool fsck_clean(const std::string &img, std::string *out = nullptr) {
    qt::CmdResult r = qt::fsck(img);
    if (out) *out = r.out;
    if (r.status != 0) return false;
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    return lines == 2;  // the version line and the summary
}

// The image a failed mount leaves behind: as formatted.  On FAT32 the free
// cluster count is recorded only at unmount, so the formatter's "unknown"
// (0xFFFFFFFF) is still in place; fsck.fat notes that and nothing else.
bool fsck_as_formatted(const std::string &img, std::string *out) {
    qt::CmdResult r = qt::fsck(img);
    *out = r.out;
    if (r.status != 0) return false;
    size_t lines = 0, noted = 0;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        ++lines;
        if (line.rfind("Free cluster summary uninitialized", 0) == 0) ++noted;
        at = end + 1;
    }
    return lines == 2 + noted && noted <= 1;
}

// Volumes used by the failure rows: FAT16 with its fixed root, FAT32 with its
// root cluster.  Number of formatter writes (into the empty image only the
// sectors that hold something: boot sector, its FAT32 backup, the first
// sector of each FAT, the label entry, FSInfo) and the mount's two reads (the
// FAT of a volume just formatted is built in memory, not read back).
struct Shape {
    const char *name;
    uint32_t setcnt;
    size_t format_writes;
    std::vector<Xfer> mount_reads;
};

const Shape shapes[] = {
    {"FAT16", 65536, 4, {{0, 0, 512}, {0, 129 * 512, 16 * 512}}},
    {"FAT32", 1048577, 6, {{0, 0, 512}, {0, 2080 * 512, 8 * 512}}},
};

// ---- Mount failures ------------------------------------------------------------------------

// Every allocation of the mount, failed in turn.  Each run gives null,
// leaves no file open (and, under the sanitizers, no memory held), and stops
// at the step that allocation belongs to.
TEST(MountFailure, EveryAllocation) {
    for (const Shape &s : shapes) {
        const int fds = open_fds();
        uint64_t succeeded_at = 0;
        std::vector<Xfer> last_reads;
        for (uint64_t k = 1; k < 200 && succeeded_at == 0; ++k) {
            SCOPED_TRACE(std::string(s.name) + " allocation " + std::to_string(k));
            qt::TempDir dir;
            const std::string img = dir.file("m.img");
            part_info p = qt::make_part(img, s.setcnt, 0, 0, "DISK");
            Seams seams;
            g_plat_seams.alloc_fail_at = k;
            qt::LogCapture log;
            fsys_volume *v = GetInterface()->fsys_init(&p);
            if (v) {
                succeeded_at = k;
                g_plat_seams.alloc_fail_at = 0;
                EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
                break;
            }
            EXPECT_EQ(open_fds(), fds);
            switch (k) {
            case 1:  // the volume context
                EXPECT_EQ(log.lines, Lines{"init fs malloc failed!\n"});
                EXPECT_FALSE(exists(img));
                break;
            case 2:  // the device record: nothing past the descriptor lines
                EXPECT_EQ(log.lines, descriptor_lines(p));
                EXPECT_FALSE(exists(img));
                break;
            case 3:  // the image file's own record: the file cannot be opened
                EXPECT_EQ(log.lines, concat(descriptor_lines(p), {"CreateFileW open file failed!\n",
                                                                   "part init failed!\n"}));
                EXPECT_TRUE(seams.xfers.empty());
                break;
            case 4: {  // the formatter's sector buffer
                Lines upto_size = formatted_lines(p);
                upto_size.pop_back();
                EXPECT_EQ(log.lines, upto_size);
                EXPECT_TRUE(seams.xfers.empty());
                EXPECT_EQ(file_size(img), 0);
                break;
            }
            default: {
                // The formatter finished; the mount's own records and buffers
                // fail one by one, each after a little more was read.
                EXPECT_EQ(log.lines, formatted_lines(p));
                EXPECT_EQ(seams.writes(), s.format_writes);
                std::vector<Xfer> reads = seams.reads();
                ASSERT_LE(reads.size(), s.mount_reads.size());
                EXPECT_EQ(reads, std::vector<Xfer>(s.mount_reads.begin(),
                                                   s.mount_reads.begin() + reads.size()));
                EXPECT_GE(reads.size(), last_reads.size());
                if (k == 5) EXPECT_TRUE(reads.empty());  // the sector buffer for sector 0
                last_reads = reads;
                // What was formatted stays in the image.
                std::string out;
                EXPECT_TRUE(fsck_as_formatted(img, &out)) << out;
            }
            }
        }
        // Device and file records, the formatter's buffer (no zero buffer
        // for an empty image), the sector buffer, three component records and
        // the FAT table come before the root directory's own allocations.
        EXPECT_GT(succeeded_at, 9u) << s.name;
        EXPECT_EQ(last_reads.size(), s.mount_reads.size()) << s.name;
    }
}

// A transfer of the mount that fails or moves only part of its sectors.
TEST(MountFailure, TransferRows) {
    struct Row {
        const char *what;
        size_t mount_read;  // 0 sector 0, 1 root directory (FAT 1 is not read
                            // after a format: fat_test has its read failures)
    };
    const Row rows[] = {
        {"sector 0 short", 0},
        {"root directory short", 1},
    };
    for (const Shape &s : shapes) {
        for (const Row &row : rows) {
            for (int shorten = 0; shorten < 2; ++shorten) {
                SCOPED_TRACE(std::string(s.name) + " " + row.what + (shorten ? " (short)" : " (failed)"));
                const int fds = open_fds();
                qt::TempDir dir;
                const std::string img = dir.file("t.img");
                part_info p = qt::make_part(img, s.setcnt, 0, 0, "DISK");
                Seams seams;
                const uint64_t k = s.format_writes + row.mount_read + 1;
                (shorten ? g_plat_seams.xfer_short_at : g_plat_seams.xfer_fail_at) = k;
                qt::LogCapture log;
                EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
                // The mount adds no line of its own for a short transfer.
                EXPECT_EQ(log.lines, formatted_lines(p));
                EXPECT_EQ(seams.xfers.size(), k);
                EXPECT_EQ(seams.reads(), std::vector<Xfer>(s.mount_reads.begin(),
                                                           s.mount_reads.begin() + row.mount_read + 1));
                EXPECT_EQ(open_fds(), fds);
                std::string out;
                EXPECT_TRUE(fsck_as_formatted(img, &out)) << out;
            }
        }
    }
}

TEST(MountFailure, FormattingFailed) {
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.name);
        const int fds = open_fds();
        qt::TempDir dir;
        part_info p = qt::make_part(dir.file("f.img"), s.setcnt, 0, 0, "DISK");
        Seams seams;
        g_plat_seams.xfer_fail_at = 1;  // the boot sector
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        EXPECT_EQ(log.lines, formatted_lines(p));
        EXPECT_EQ(seams.xfers.size(), 1u);
        EXPECT_EQ(open_fds(), fds);
    }
}

TEST(MountFailure, RowsWithTheirOwnLines) {
    struct Row {
        const char *what;
        std::string dir_tail;  // under the scratch directory
        uint32_t setcnt;
        uint32_t clussz;
        uint8_t doformat;
        size_t existing_bytes;  // without formatting: bytes of 0xEE already there (0: no file)
        Lines after;  // lines after the descriptor's (and the formatter's, with doformat)
    };
    const Row rows[] = {
        {"image file cannot be created", "/missing/dir/x.img", 65536, 0, 1, 0,
         {"CreateFileW open file failed!\n", "part init failed!\n"}},
        {"image file missing, no format", "/x.img", 65536, 0, 0, 0,
         {"CreateFileW open file failed!\n", "part init failed!\n"}},
        {"sector 0 refused by the device", "/x.img", 0, 0, 0, 4096,
         {"part_mutilsectread :0 serious wrong!\n"}},
        {"image shorter than a sector, no format", "/x.img", 65536, 0, 0, 100,
         {"the image file holds no volume at byte 0: it is only 100 bytes long!\n"}},
        {"image without a FAT volume, no format", "/x.img", 65536, 0, 0, 4096,
         {"part is invalid type filesystem!\n"}},
        {"sector 0 rejected", "/x.img", 65536, 65536, 1, 0,
         {"part size is 32 mbytes\n", "fs type is FAT16\nstart format...",
          "part is invalid type filesystem!\n"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const int fds = open_fds();
        qt::TempDir dir;
        const std::string img = dir.path + row.dir_tail;
        // Without formatting an image on the path is opened as it is and left
        // byte for byte unchanged by a failed mount; a missing one is not made.
        const std::vector<uint8_t> before(row.existing_bytes, 0xEE);
        if (row.existing_bytes) qt::write_file(img, before);
        part_info p = qt::make_part(img, row.setcnt, 0, row.clussz, "DISK", row.doformat);
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        EXPECT_EQ(log.lines, concat(descriptor_lines(p), row.after));
        EXPECT_EQ(open_fds(), fds);
        if (row.doformat == 0 && row.existing_bytes) EXPECT_EQ(qt::read_file(img), before);
        if (row.doformat == 0 && !row.existing_bytes) EXPECT_EQ(file_size(img), -1);
    }
}

TEST(MountFailure, NullDescriptor) {
    qt::LogCapture log;
    EXPECT_EQ(fsys_init(nullptr), nullptr);
    EXPECT_EQ(log.lines, Lines{"init part, part  is NULL!\n"});
}

// ---- Unmount -----------------------------------------------------------------------------

TEST(Unmount, NullVolume) {
    qt::LogCapture log;
    EXPECT_EQ(GetInterface()->fsys_exit(nullptr), FSYS_ERR_HANDLE);
    EXPECT_TRUE(log.lines.empty());
}

// Unmounting a volume nothing was created on leaves the image as formatted:
// byte for byte on FAT16; on FAT32 the FSInfo sector gains the free count.
TEST(Unmount, FreshVolumeLeavesTheFormattedImage) {
    for (const Shape &s : shapes) {
        for (uint32_t off : {0u, 65536u}) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(off));
            qt::TempDir dir;
            const std::string img = dir.file("u.img");
            part_info p = qt::make_part(img, s.setcnt, off, 0, "FRESH");
            qt::LogCapture log;
            fsys_volume *v = GetInterface()->fsys_init(&p);
            ASSERT_NE(v, nullptr);
            const bool fat32 = v->fat_type == FAT_TYPE_32;
            const uint32_t clusters = v->cluster_count;
            // Everything up to and including the first data cluster.
            const size_t span = off + (s.mount_reads[1].pos / 512 + 64) * 512;
            std::vector<uint8_t> before = read_at(img, 0, span);
            const int64_t size_before = file_size(img);
            ASSERT_EQ(before.size(), span);
            EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
            EXPECT_EQ(log.lines, formatted_lines(p));

            std::vector<uint8_t> after = read_at(img, 0, span);
            EXPECT_EQ(file_size(img), size_before);
            if (fat32) {
                const size_t count_at = off + FSINFO_SECTOR * SECTOR_SIZE + fsinfo::FREE_COUNT;
                EXPECT_EQ(ld32(&before[count_at]), 0xFFFFFFFFu);
                EXPECT_EQ(ld32(&after[count_at]), clusters - 1);
                std::memcpy(&after[count_at], &before[count_at], 4);
            }
            EXPECT_TRUE(after == before);

            std::string vol = img;
            if (off != 0) {
                vol = img + ".vol";
                qt::run("dd if=" + qt::sh_quote(img) + " of=" + qt::sh_quote(vol) +
                        " bs=512 skip=" + std::to_string(off / 512) + " conv=sparse status=none");
            }
            std::string out;
            EXPECT_TRUE(fsck_clean(vol, &out)) << out;
            qt::CmdResult md = qt::run("mdir " + qt::mtools_image(img, off) + " ::/");
            EXPECT_NE(md.out.find("Volume in drive : is FRESH"), std::string::npos) << md.out;
            EXPECT_NE(md.out.find("No files"), std::string::npos) << md.out;
        }
    }
}

// A failing write during the unmount does not stop it: the later writes are
// still made, the image is closed and the result says 3.  One file of one
// byte makes the first sector of the FAT change, so both copies are written.
TEST(Unmount, FailedWritesDoNotStopIt) {
    struct Row {
        const char *what;
        size_t failing;  // index into the unmount's writes
    };
    const Row rows[] = {{"root directory", 0}, {"FAT 1", 1}, {"FAT 2", 2}, {"FSInfo", 3}};
    for (const Shape &s : shapes) {
        const bool fat32 = s.setcnt > 1048576;
        const size_t writes = fat32 ? 4 : 3;
        for (const Row &row : rows) {
            if (row.failing >= writes) continue;
            for (int shorten = 0; shorten < 2; ++shorten) {
                SCOPED_TRACE(std::string(s.name) + " " + row.what + (shorten ? " short" : " failed"));
                const int fds = open_fds();
                qt::TempDir dir;
                part_info p = qt::make_part(dir.file("w.img"), s.setcnt, 0, 0, "DISK");
                qt::LogCapture log;
                fsys_volume *v = GetInterface()->fsys_init(&p);
                ASSERT_NE(v, nullptr);
                fsys_file *f = GetInterface()->fsys_open(v, "/one.txt");
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(GetInterface()->fsys_write("1", 1, 1, f), 1u);
                GetInterface()->fsys_close(f);
                Seams seams;
                // A one-sector write cannot be shortened to anything but nothing.
                (shorten ? g_plat_seams.xfer_short_at : g_plat_seams.xfer_fail_at) = row.failing + 1;
                EXPECT_EQ(GetInterface()->fsys_exit(v), FSYS_ERR_IO);
                EXPECT_EQ(seams.xfers.size(), writes);
                EXPECT_EQ(seams.writes(), writes);
                EXPECT_EQ(open_fds(), fds);
                EXPECT_EQ(log.lines, formatted_lines(p));
            }
        }
    }
}

// A failure the system reports only when the image file is closed (a
// deferred write error) is the unmount's failure too: 3 and one line, after
// every write was made; the file is closed all the same.
TEST(Unmount, FailedCloseIsReported) {
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.name);
        const bool fat32 = s.setcnt > 1048576;
        const int fds = open_fds();
        qt::TempDir dir;
        const std::string img = dir.file("c.img");
        part_info p = qt::make_part(img, s.setcnt, 0, 0, "DISK");
        qt::LogCapture log;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        Seams seams;
        g_plat_seams.close_fail_at = 1;
        EXPECT_EQ(GetInterface()->fsys_exit(v), FSYS_ERR_IO);
        // The root directory (and FSInfo on FAT32); no FAT sector changed.
        EXPECT_EQ(seams.writes(), fat32 ? 2u : 1u);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(log.lines,
                  concat(formatted_lines(p), {"close image file failed, its last writes may be lost!\n"}));
        EXPECT_TRUE(qt::fsck_clean(img));
    }
}

// Two volumes on two images at once: filled alternately, unmounted in either
// order, each image complete and clean.
TEST(Unmount, TwoVolumesAtOnce) {
    for (bool fat16_first : {true, false}) {
        SCOPED_TRACE(fat16_first ? "FAT16 unmounted first" : "FAT32 unmounted first");
        qt::TempDir dir;
        const std::string img16 = dir.file("one.img"), img32 = dir.file("two.img");
        part_info p16 = qt::make_part(img16, 65536, 0, 0, "ONE");
        part_info p32 = qt::make_part(img32, 1048577, 1048576, 0, "TWO");
        qt::LogCapture log;
        fsys_ops *ops = GetInterface();
        fsys_volume *a = ops->fsys_init(&p16);
        fsys_volume *b = ops->fsys_init(&p32);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ops->fsys_mkdir(a, "/docs"), 0);
        ASSERT_EQ(ops->fsys_mkdir(b, "/data"), 0);
        std::string text_a(5000, 'a'), text_b(70000, 'b');
        for (size_t i = 0; i < text_b.size(); i += 97) text_b[i] = static_cast<char>('0' + i % 10);
        fsys_file *fa = ops->fsys_open(a, "/docs/first volume.txt");
        fsys_file *fb = ops->fsys_open(b, "/data/second volume.bin");
        ASSERT_NE(fa, nullptr);
        ASSERT_NE(fb, nullptr);
        // Interleaved writes on the two volumes.
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(ops->fsys_write(text_a.data() + i * 1000, 1, 1000, fa), 1000u);
            EXPECT_EQ(ops->fsys_write(text_b.data() + i * 14000, 14000, 1, fb), 1u);
        }
        EXPECT_EQ(ops->fsys_close(fa), 0);
        EXPECT_EQ(ops->fsys_close(fb), 0);
        if (fat16_first) {
            EXPECT_EQ(ops->fsys_exit(a), 0);
            EXPECT_EQ(ops->fsys_exit(b), 0);
        } else {
            EXPECT_EQ(ops->fsys_exit(b), 0);
            EXPECT_EQ(ops->fsys_exit(a), 0);
        }

        std::string out;
        EXPECT_TRUE(fsck_clean(img16, &out)) << out;
        qt::CmdResult f32 = qt::fsck(img32, 1048576);
        EXPECT_EQ(f32.status, 0) << f32.out;
        struct Check {
            std::string image;
            uint64_t offset;
            std::string path;
            std::string content;
        };
        const Check checks[] = {
            {img16, 0, "::/docs/first volume.txt", text_a},
            {img32, 1048576, "::/data/second volume.bin", text_b},
        };
        for (const Check &c : checks) {
            std::string copy = dir.file("copy.out");
            qt::CmdResult r = qt::run("mcopy -n " + qt::mtools_image(c.image, c.offset) + " " +
                                      qt::sh_quote(c.path) + " " + qt::sh_quote(copy));
            ASSERT_EQ(r.status, 0) << r.out;
            std::vector<uint8_t> got = qt::read_file(copy);
            EXPECT_TRUE(std::string(got.begin(), got.end()) == c.content) << c.path;
            std::remove(copy.c_str());
        }
    }
}

}  // namespace
