// The image-file sector device: creating the image from its UTF-8 path, the
// guards of the two entry points, and where each sector lands in the file.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device/device.h"
#include "interface/slots.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support.h"
#include "transfers.h"

namespace {

using Lines = std::vector<std::string>;

using qt::Seams;
using qt::Xfer;
using qt::file_size;

std::vector<std::string> dir_entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = ::opendir(path.c_str());
    if (!d) return names;
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed) {
    std::vector<uint8_t> b(static_cast<size_t>(sectors) * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

// A device opened on a fresh image and wired into a bare volume context, as
// the mount does before formatting.
struct OpenDevice {
    qt::TempDir dir;
    std::string image = dir.file("dev.img");
    part_dev dev{};
    fsys_volume vol{};
    OpenDevice(uint32_t total_sectors, uint32_t offset = 0) {
        part_info p = qt::make_part(image, total_sectors, offset);
        EXPECT_EQ(part_open(&dev, &p), FSYS_OK);
        dev.offset = offset;
        vol.dev = &dev;
        vol.total_sectors = total_sectors;
    }
    ~OpenDevice() { part_close(&dev); }
};

// ---- part_open ------------------------------------------------------------------

TEST(DeviceOpen, CreatesTheImageUnderItsExactName) {
    const std::string names[] = {
        "plain.img",
        "Zürich 日本.img",
        "emoji \xF0\x9F\x98\x80 beyond the BMP.img",
        "spaces and 'quotes'.img",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        qt::TempDir dir;
        part_info p = qt::make_part(dir.file(name), 100);
        part_dev dev{};
        qt::LogCapture log;
        ASSERT_EQ(part_open(&dev, &p), FSYS_OK);
        EXPECT_NE(dev.handle, nullptr);
        EXPECT_EQ(dev.read_sectors, &part_file_read);
        EXPECT_EQ(dev.write_sectors, &part_file_write);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{name});
        EXPECT_EQ(part_close(&dev), FSYS_OK);
    }
}

TEST(DeviceOpen, TruncatesAnExistingImage) {
    qt::TempDir dir;
    std::string img = dir.file("old.img");
    qt::write_file(img, std::vector<uint8_t>(10000, 0x5A));
    part_info p = qt::make_part(img, 100);
    part_dev dev{};
    ASSERT_EQ(part_open(&dev, &p), FSYS_OK);
    EXPECT_EQ(file_size(img), 0);
    part_close(&dev);
}

// Paths that must not create anything: not valid UTF-8, not terminated
// within the field, empty, or in a directory that does not exist.  Each is
// refused with the one line and result 3, and the record stays empty.
TEST(DeviceOpen, RefusedPaths) {
    struct Case {
        const char *what;
        std::string tail;  // appended to the scratch directory
    };
    const Case cases[] = {
        {"byte 0xFF", "/bad\xFF.img"},
        {"lone continuation byte", "/bad\x80name.img"},
        {"sequence cut by the end", "/cut\xE6\x97"},
        {"sequence cut by a letter", "/cut\xE6x.img"},
        {"missing directory", "/no/such/dir/x.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qt::TempDir dir;
        part_info p = qt::make_part(dir.path + c.tail, 100);
        part_dev dev{};
        qt::LogCapture log;
        EXPECT_EQ(part_open(&dev, &p), FSYS_ERR_IO);
        EXPECT_EQ(log.lines, Lines{"CreateFileW open file failed!\n"});
        EXPECT_EQ(dev.handle, nullptr);
        EXPECT_EQ(dev.read_sectors, nullptr);
        EXPECT_EQ(dev.write_sectors, nullptr);
        EXPECT_TRUE(dir_entries(dir.path).empty());
    }
}

TEST(DeviceOpen, RefusesEmptyPath) {
    part_info p = qt::make_part("", 100);
    part_dev dev{};
    qt::LogCapture log;
    EXPECT_EQ(part_open(&dev, &p), FSYS_ERR_IO);
    EXPECT_EQ(log.lines, Lines{"CreateFileW open file failed!\n"});
    EXPECT_EQ(dev.handle, nullptr);
}

TEST(DeviceOpen, RefusesPathWithoutNulInItsField) {
    qt::TempDir dir;
    part_info p = qt::make_part("", 100);
    std::string path = dir.path + "/";
    path.append(sizeof p.szImgFile - path.size(), 'a');
    ASSERT_EQ(path.size(), sizeof p.szImgFile);
    std::memcpy(p.szImgFile, path.data(), sizeof p.szImgFile);
    // The byte right behind the field is a NUL (LAB_offset 0): reading past the
    // field would find a terminated, longer name there.
    p.LAB_offset = 0;
    part_dev dev{};
    qt::LogCapture log;
    EXPECT_EQ(part_open(&dev, &p), FSYS_ERR_IO);
    EXPECT_EQ(log.lines, Lines{"CreateFileW open file failed!\n"});
    EXPECT_EQ(dev.handle, nullptr);
    EXPECT_TRUE(dir_entries(dir.path).empty());

    // With its last byte a NUL the same field names a file of 259 bytes of path.
    p.szImgFile[sizeof p.szImgFile - 1] = 0;
    log.clear();
    ASSERT_EQ(part_open(&dev, &p), FSYS_OK);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(dir_entries(dir.path),
              std::vector<std::string>{std::string(sizeof p.szImgFile - 2 - dir.path.size(), 'a')});
    part_close(&dev);
}

TEST(DeviceOpen, NullDescriptor) {
    part_dev dev{};
    qt::LogCapture log;
    EXPECT_EQ(part_open(&dev, nullptr), FSYS_ERR_INIT);
    EXPECT_EQ(log.lines, Lines{"part->szImgFile is NULL!\n"});
    EXPECT_EQ(dev.handle, nullptr);
}

TEST(DeviceClose, ClearsTheRecord) {
    EXPECT_EQ(part_close(nullptr), FSYS_ERR_HANDLE);
    part_dev never_opened{};
    EXPECT_EQ(part_close(&never_opened), FSYS_OK);

    OpenDevice d(100, 4096);
    EXPECT_EQ(part_close(&d.dev), FSYS_OK);
    EXPECT_EQ(d.dev.handle, nullptr);
    EXPECT_EQ(d.dev.offset, 0u);
    EXPECT_EQ(d.dev.read_sectors, nullptr);
    EXPECT_EQ(d.dev.write_sectors, nullptr);
}

// ---- The guarded entry points ------------------------------------------------------

// The guards, as a table: which requests reach the file, and the line a
// refused one logs.
TEST(DeviceGuards, RequestTable) {
    enum State { OPEN, CLOSED, NO_DEVICE };
    struct Case {
        const char *what;
        State state;
        uint32_t sector;
        uint32_t count;
        uint32_t expected;     // result of the entry point
        bool refused;          // logs the entry point's line
    };
    const Case cases[] = {
        {"count 0", OPEN, 0, 0, 0, false},
        {"count 0 beyond the end", OPEN, 500, 0, 0, false},
        {"count 0 without device", NO_DEVICE, 0, 0, 0, false},
        {"count 0 after close", CLOSED, 0, 0, 0, false},
        {"first sector", OPEN, 0, 1, 1, false},
        {"last sector", OPEN, 99, 1, 1, false},
        {"run from the last sector past the end", OPEN, 99, 2, 2, false},
        {"sector total_sectors", OPEN, 100, 1, 0, true},
        {"sector far beyond", OPEN, 0x7FFFFFFF, 1, 0, true},
        {"sector 2^32-1", OPEN, 0xFFFFFFFFu, 1, 0, true},
        {"after close", CLOSED, 0, 1, 0, true},
        {"no device record", NO_DEVICE, 0, 1, 0, true},
    };
    for (int is_write = 0; is_write < 2; ++is_write) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (is_write ? " (write)" : " (read)"));
            OpenDevice d(100);
            if (c.state == CLOSED) part_close(&d.dev);
            if (c.state == NO_DEVICE) d.vol.dev = nullptr;
            // Reads need something to read.
            if (!is_write && c.state == OPEN) {
                std::vector<uint8_t> fill = pattern(101, 3);
                ASSERT_EQ(part_mutilsectwrite(&d.vol, 0, 101, fill.data()), 101u);
            }
            Seams seams;
            std::vector<uint8_t> buf = pattern(c.count ? c.count : 1, 9);
            qt::LogCapture log;
            uint32_t r = is_write ? part_mutilsectwrite(&d.vol, c.sector, c.count, buf.data())
                                  : part_mutilsectread(&d.vol, c.sector, c.count, buf.data());
            EXPECT_EQ(r, c.expected);
            if (c.refused) {
                std::string shown = std::to_string(static_cast<int32_t>(c.sector));
                EXPECT_EQ(log.lines,
                          Lines{is_write ? "part_mutilsectwrite address:" + shown +
                                               "  serious wrong!!\n"
                                         : "part_mutilsectread :" + shown + " serious wrong!\n"});
            } else {
                EXPECT_TRUE(log.lines.empty());
            }
            if (c.expected == 0) {
                EXPECT_TRUE(seams.xfers.empty());
            } else {
                // One transfer of the whole run at the run's first byte.
                EXPECT_EQ(seams.xfers,
                          (std::vector<Xfer>{{is_write, uint64_t{c.sector} * 512, c.count * 512}}));
            }
        }
    }
}

TEST(DeviceGuards, SectorNumbersShownSigned) {
    OpenDevice d(100);
    uint8_t buf[512] = {};
    qt::LogCapture log;
    part_mutilsectread(&d.vol, 4294967295u, 1, buf);
    part_mutilsectwrite(&d.vol, 4294967295u, 1, buf);
    part_mutilsectread(&d.vol, 2147483648u, 1, buf);
    EXPECT_EQ(log.lines, (Lines{"part_mutilsectread :-1 serious wrong!\n",
                                "part_mutilsectwrite address:-1  serious wrong!!\n",
                                "part_mutilsectread :-2147483648 serious wrong!\n"}));
}

TEST(DeviceTransfer, RunPastTheVolumeEndMovesBothSectors) {
    OpenDevice d(100);
    std::vector<uint8_t> data = pattern(2, 1);
    ASSERT_EQ(part_mutilsectwrite(&d.vol, 99, 2, data.data()), 2u);
    EXPECT_EQ(file_size(d.image), 101 * 512);
    EXPECT_EQ(qt::read_at(d.image, 99 * 512, 1024), data);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(part_mutilsectread(&d.vol, 99, 2, back.data()), 2u);
    EXPECT_EQ(back, data);
}

TEST(DeviceTransfer, ReadOfEmptyImageFailsSilently) {
    OpenDevice d(100);
    uint8_t buf[512];
    qt::LogCapture log;
    EXPECT_EQ(part_mutilsectread(&d.vol, 0, 1, buf), 0u);
    EXPECT_TRUE(log.lines.empty());
    // A run that reaches past the end of the file is not partly successful.
    std::vector<uint8_t> data = pattern(3, 2);
    ASSERT_EQ(part_mutilsectwrite(&d.vol, 0, 3, data.data()), 3u);
    std::vector<uint8_t> back(4 * 512);
    EXPECT_EQ(part_mutilsectread(&d.vol, 1, 4, back.data()), 0u);
    EXPECT_TRUE(log.lines.empty());
}

// Where sector s of a volume at byte offset o lands: o + 512 * s, formed
// without wrapping, also far beyond 4 GiB.  The files are sparse.
TEST(DeviceTransfer, BytePositions) {
    struct Case {
        uint32_t offset;
        uint32_t sector;
        uint64_t position;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1048576, 3, 1050112},
        {512, 0, 512},
        {0, 8388607, 4294966784ull},          // last sector below 4 GiB
        {0, 8388608, 4294967296ull},          // first one at 4 GiB
        {0xFFFFFE00u, 1, 4294967296ull},      // offset + 512 reaches 4 GiB
        {0xFFFFFE00u, 0x00800000u, 0x1FFFFFE00ull},
        {4095, 0xFFFFFFFEu, 4095ull + 0xFFFFFFFEull * 512},  // near 2 TiB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        OpenDevice d(0xFFFFFFFFu, c.offset);
        std::vector<uint8_t> data = pattern(1, static_cast<uint8_t>(c.sector));
        Seams seams;
        ASSERT_EQ(part_mutilsectwrite(&d.vol, c.sector, 1, data.data()), 1u);
        std::vector<uint8_t> back(512);
        ASSERT_EQ(part_mutilsectread(&d.vol, c.sector, 1, back.data()), 1u);
        EXPECT_EQ(back, data);
        EXPECT_EQ(seams.xfers, (std::vector<Xfer>{{1, c.position, 512}, {0, c.position, 512}}));
        EXPECT_EQ(file_size(d.image), static_cast<int64_t>(c.position + 512));
        EXPECT_EQ(qt::read_at(d.image, c.position, 512), data);
        if (c.position >= 4294967296ull) {
            // Nothing went to the position taken modulo 4 GiB.
            std::vector<uint8_t> low = qt::read_at(d.image, c.position & 0xFFFFFFFFull, 512);
            EXPECT_EQ(low, std::vector<uint8_t>(512, 0));
        }
        struct stat st;
        ASSERT_EQ(::stat(d.image.c_str(), &st), 0);
        EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20);
    }
}

// A transfer the platform fails or shortens gives 0 and no device line.
TEST(DeviceTransfer, FailedAndShortTransfers) {
    struct Case {
        const char *what;
        bool fail;
        uint32_t count;
    };
    const Case cases[] = {
        {"failed one sector", true, 1},
        {"failed run", true, 8},
        {"short one sector", false, 1},
        {"short run", false, 8},
    };
    for (int is_write = 0; is_write < 2; ++is_write) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (is_write ? " (write)" : " (read)"));
            OpenDevice d(100);
            std::vector<uint8_t> data = pattern(8, 4);
            ASSERT_EQ(part_mutilsectwrite(&d.vol, 0, 8, data.data()), 8u);
            Seams seams;
            if (c.fail) g_plat_seams.xfer_fail_at = 1;
            else g_plat_seams.xfer_short_at = 1;
            std::vector<uint8_t> buf = pattern(c.count, 77);
            qt::LogCapture log;
            uint32_t r = is_write ? part_mutilsectwrite(&d.vol, 0, c.count, buf.data())
                                  : part_mutilsectread(&d.vol, 0, c.count, buf.data());
            EXPECT_EQ(r, 0u);
            EXPECT_TRUE(log.lines.empty());
            EXPECT_EQ(seams.xfers.size(), 1u);
            // The next transfer is not affected.
            r = is_write ? part_mutilsectwrite(&d.vol, 0, c.count, buf.data())
                         : part_mutilsectread(&d.vol, 0, c.count, buf.data());
            EXPECT_EQ(r, c.count);
        }
    }
}

// ---- The undo record ---------------------------------------------------------------

// Writes that overlap, enclose, touch and bridge runs saved before, out of
// order, by part_mutilsectwrite and by part_copy_from_fd: every sector is
// saved once, at its first overwrite, zero sectors without their bytes, and
// putting back gives the image as it was.  A run past the image's end cannot
// be saved and is not written, so the image's length never changes.
TEST(DeviceUndo, EachSectorSavedOnceAndPutBack) {
    OpenDevice d(200, 4096);
    std::vector<uint8_t> old = pattern(200, 3);
    std::fill(old.begin() + 150 * 512, old.end(), 0);  // sectors 150 to 199 hold zeros
    ASSERT_EQ(part_mutilsectwrite(&d.vol, 0, 200, old.data()), 200u);
    const std::string source = d.dir.file("source.bin");
    qt::write_file(source, pattern(20, 99));
    const std::vector<uint8_t> before = qt::read_file(d.image);
    const std::string journal = d.dir.file("undo.jnl");
    ASSERT_EQ(part_keep_undo(&d.dev, journal.c_str()), FSYS_OK);
    EXPECT_TRUE(part_keeps_undo(&d.dev));

    struct Write {
        uint32_t first, count;
        bool from_fd;
    };
    const Write writes[] = {
        {10, 10, false}, {30, 10, false}, {15, 20, false},  // bridges two saved runs
        {5, 7, false},   {40, 1, false},  {12, 3, false},   // touches, then lies inside
        {140, 20, true}, {90, 5, true},   {0, 100, false},  // half zeros; out of order; encloses
        {199, 1, false},
    };
    uint8_t seed = 50;
    for (const Write &w : writes) {
        SCOPED_TRACE(w.first);
        if (w.from_fd) {
            const int fd = ::open(source.c_str(), O_RDONLY);
            uint64_t moved = 0;
            EXPECT_EQ(part_copy_from_fd(&d.vol, w.first, w.count, fd, 0, &moved), PLAT_COPY_OK);
            ::close(fd);
        } else {
            const std::vector<uint8_t> data = pattern(w.count, seed++);
            EXPECT_EQ(part_mutilsectwrite(&d.vol, w.first, w.count, data.data()), w.count);
        }
    }
    // Past the image's end (the guard lets a run that starts inside through).
    {
        qt::LogCapture log;
        const std::vector<uint8_t> data = pattern(3, 1);
        EXPECT_EQ(part_mutilsectwrite(&d.vol, 199, 3, data.data()), 0u);
        EXPECT_TRUE(log.contains("sectors 199 to 201 could not be saved in the undo journal, so they are not written!\n"))
            << log.joined();
        EXPECT_EQ(file_size(d.image), static_cast<int64_t>(before.size()));
    }
    // Sectors 0 to 99, 140 to 149 and the fd's 90 to 94 held bytes; 150 to
    // 159 and 199 held zeros: a few record headers beside 110 sectors.
    const int64_t journal_bytes = file_size(journal);
    EXPECT_GE(journal_bytes, 24 + 110 * 512);
    EXPECT_LE(journal_bytes, 24 + 110 * 512 + 12 * 24);
    EXPECT_FALSE(qt::read_file(d.image) == before);
    EXPECT_EQ(part_close_restoring(&d.dev), FSYS_OK);
    EXPECT_FALSE(part_keeps_undo(&d.dev));
    EXPECT_TRUE(qt::read_file(d.image) == before);
    EXPECT_EQ(file_size(journal), -1);
}

}  // namespace
