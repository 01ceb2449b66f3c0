// The export and the operation table: slot order, the inert slots, fsys_close,
// and the descriptor lines fsys_init logs before it mounts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "interface/slots.h"
#include "platform/seams.h"
#include "support.h"

namespace {

using Lines = std::vector<std::string>;

TEST(Interface, GetInterfaceReturnsTheSameFilledTable) {
    fsys_ops *a = GetInterface();
    fsys_ops *b = GetInterface();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // The live slots point at the library's operations, in slot order.
    EXPECT_EQ(a->fsys_mkdir, &fsys_mkdir);
    EXPECT_EQ(a->fsys_open, &fsys_open);
    EXPECT_EQ(a->fsys_close, &fsys_close);
    EXPECT_EQ(a->fsys_write, &fsys_write);
    EXPECT_EQ(a->fsys_init, &fsys_init);
    EXPECT_EQ(a->fsys_exit, &fsys_exit);
    // Fifteen pointers, no gaps: the host indexes the table by slot.
    static_assert(sizeof(fsys_ops) == 15 * sizeof(void *));
    EXPECT_EQ(offsetof(fsys_ops, fsys_mkdir), 3 * sizeof(void *));
    EXPECT_EQ(offsetof(fsys_ops, fsys_open), 7 * sizeof(void *));
    EXPECT_EQ(offsetof(fsys_ops, fsys_write), 10 * sizeof(void *));
    EXPECT_EQ(offsetof(fsys_ops, fsys_init), 13 * sizeof(void *));
    EXPECT_EQ(offsetof(fsys_ops, fsys_exit), 14 * sizeof(void *));
    // A second call leaves every slot filled.
    const void *const *slots = reinterpret_cast<const void *const *>(b);
    for (int i = 0; i < 15; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST(Interface, InertSlotsLogTheirNameAndReturnZero) {
    using Slot = int32_t (*fsys_ops::*)(void *, ...);
    struct Case {
        int slot;
        Slot member;
        const char *line;
    };
    const Case cases[] = {
        {0, &fsys_ops::fsys_opendir, "fsys_opendir\n"},
        {1, &fsys_ops::fsys_closedir, "fsys_closedir\n"},
        {2, &fsys_ops::fsys_readdir, "fsys_readdir\n"},
        {4, &fsys_ops::fsys_rmdir, "fsys-rmdir\n"},
        {5, &fsys_ops::fsys_remove, "fsys_remove\n"},
        {6, &fsys_ops::fsys_rename, "fsys_renam\n"},
        {9, &fsys_ops::fsys_read, "fsys-read\n"},
        {11, &fsys_ops::fsys_seek, "fsys_seek\n"},
    };
    fsys_ops *ops = GetInterface();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(reinterpret_cast<const char *>(&(ops->*c.member)) -
                      reinterpret_cast<const char *>(ops),
                  static_cast<std::ptrdiff_t>(c.slot * sizeof(void *)));
        qt::LogCapture log;
        // Whatever the host passes is ignored.
        int32_t r = (ops->*c.member)(nullptr, 7, "ignored", 2.5, static_cast<void *>(ops));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(log.lines, Lines{c.line});
    }

    // Slot 12 answers with a one-byte false.
    static_assert(std::is_same_v<decltype(ops->fsys_isend(nullptr)), uint8_t>);
    EXPECT_EQ(offsetof(fsys_ops, fsys_isend), 12 * sizeof(void *));
    qt::LogCapture log;
    EXPECT_EQ(ops->fsys_isend(nullptr, 1, 2, 3), 0);
    EXPECT_EQ(log.lines, Lines{"fsys-isend\n"});
}

TEST(Interface, CloseOfNullHandleIsSilent) {
    qt::LogCapture log;
    EXPECT_EQ(GetInterface()->fsys_close(nullptr), 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(Interface, InitWithoutDescriptorLogsOneLineAndCreatesNothing) {
    qt::TempDir dir;
    qt::LogCapture log;
    EXPECT_EQ(GetInterface()->fsys_init(nullptr), nullptr);
    EXPECT_EQ(log.lines, Lines{"init part, part  is NULL!\n"});
    EXPECT_TRUE(qt::run("ls -A " + qt::sh_quote(dir.path)).out.empty());
}

// The six descriptor lines, in order, with the 32-bit fields printed signed
// and the byte fields unsigned.  Without formatting the image must exist; it
// does not here, so these runs stop right after the lines with the open
// failure, and no file is made.
TEST(Interface, DescriptorLines) {
    struct Case {
        uint32_t clussz;
        uint8_t doformat;
        uint8_t fs_type;
        uint32_t offset;
        uint32_t setcnt;
        std::string label;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {4096, 0, 0, 0, 65536, "DISK",
         {"clussz:4096\n", "doformat:0\n", "fs_type:0\n", "LAB_offset:0\n", "LAB_setcnt:65536\n",
          "valume:DISK\n", "CreateFileW open file failed!\n",
          "part init failed!\n"}},
        {0, 0, 11, 1048576, 3000000000u, "",
         {"clussz:0\n", "doformat:0\n", "fs_type:11\n", "LAB_offset:1048576\n",
          "LAB_setcnt:-1294967296\n", "valume:\n", "CreateFileW open file failed!\n",
          "part init failed!\n"}},
        {0x80000000u, 0, 255, 0xFFFFFFFFu, 0xFFFFFFFFu, "lower case",
         {"clussz:-2147483648\n", "doformat:0\n", "fs_type:255\n", "LAB_offset:-1\n",
          "LAB_setcnt:-1\n", "valume:lower case\n", "CreateFileW open file failed!\n",
          "part init failed!\n"}},
    };
    qt::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setcnt);
        part_info p = qt::make_part(dir.file("d.img"), c.setcnt, c.offset, c.clussz, c.label,
                                    c.doformat);
        p.fs_type = c.fs_type;
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        EXPECT_EQ(log.lines, c.expected);
        EXPECT_EQ(qt::file_size(dir.file("d.img")), -1);
    }
}

// The label field need not hold a NUL: the line shows its twelve bytes and
// nothing behind them.
TEST(Interface, DescriptorLineOfUnterminatedLabel) {
    qt::TempDir dir;
    part_info p = qt::make_part(dir.file("d.img"), 100, 0, 0, "", 0);
    std::memcpy(p.valume, "ABCDEFGHIJKL", 12);
    p.fs_type = 'Z';  // the byte right behind the label field
    qt::LogCapture log;
    EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
    ASSERT_EQ(log.lines.size(), 8u);  // the descriptor's six, then the missing image's two
    EXPECT_EQ(log.lines[5], "valume:ABCDEFGHIJKL\n");
}

TEST(Interface, FormattingMountLogsDescriptorAndFormatterLinesOnly) {
    qt::TempDir dir;
    part_info p = qt::make_part(dir.file("a.img"), 65536, 0, 4096, "DISK", 1);
    qt::LogCapture log;
    fsys_volume *v = GetInterface()->fsys_init(&p);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(log.lines, (Lines{"clussz:4096\n", "doformat:1\n", "fs_type:0\n", "LAB_offset:0\n",
                                "LAB_setcnt:65536\n", "valume:DISK\n", "part size is 32 mbytes\n",
                                "fs type is FAT16\nstart format..."}));
    EXPECT_EQ(v->fat_type, FAT_TYPE_16);
    EXPECT_EQ(v->total_sectors, 65536u);
    EXPECT_EQ(v->sectors_per_cluster, 8u);
    EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
    qt::CmdResult r = qt::fsck(dir.file("a.img"));
    EXPECT_EQ(r.status, 0) << r.out;
    qt::CmdResult m = qt::run("mdir " + qt::mtools_image(dir.file("a.img")) + " ::/");
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_NE(m.out.find("Volume in drive : is DISK"), std::string::npos) << m.out;
}

// fs_type is only logged: images made with different values are identical.
TEST(Interface, FsTypeChangesNothingButItsLine) {
    qt::TempDir dir;
    std::vector<std::vector<uint8_t>> images;
    for (uint8_t t : {uint8_t{0}, uint8_t{2}, uint8_t{3}, uint8_t{255}}) {
        std::string img = dir.file("t" + std::to_string(t) + ".img");
        part_info p = qt::make_part(img, 65536, 0, 0, "SAME");
        p.fs_type = t;
        qt::LogCapture log;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(log.lines.at(2), "fs_type:" + std::to_string(t) + "\n");
        ASSERT_EQ(GetInterface()->fsys_exit(v), 0);
        qt::CmdResult r = qt::fsck(img);
        EXPECT_EQ(r.status, 0) << r.out;
        // Everything the formatter wrote lies in the first 145 sectors.
        std::vector<uint8_t> head = qt::read_file(img);
        ASSERT_EQ(head.size(), 65536u * 512);
        head.resize(1 << 20);
        images.push_back(head);
    }
    for (size_t i = 1; i < images.size(); ++i) EXPECT_TRUE(images[i] == images[0]) << i;
    qt::CmdResult m = qt::run("minfo " + qt::mtools_image(dir.file("t255.img")) + " ::");
    EXPECT_NE(m.out.find("disk type=\"FAT16   \""), std::string::npos) << m.out;
}

}  // namespace
