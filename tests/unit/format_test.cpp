// The formatter: parameters chosen from the volume size, the refusals of
// cluster counts that readers disagree on, the bytes and the order of the
// writes, the label, and new volumes judged by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "device/device.h"
#include "format/format.h"
#include "interface/slots.h"
#include "platform/seams.h"
#include "support.h"
#include "transfers.h"

namespace {

using Lines = std::vector<std::string>;

using qt::Seams;
using qt::Xfer;
using qt::descriptor_lines;
using qt::concat;
using qt::file_size;
using qt::disk_usage;
using qt::read_at;

std::string size_line(uint32_t setcnt) {
    return "part size is " + std::to_string(static_cast<int32_t>(setcnt) >> 11) + " mbytes\n";
}

const std::string FS16 = "fs type is FAT16\nstart format...";
const std::string FS32 = "fs type is FAT32\nstart format...";

// Copies the volume's bytes out of a sparse image into a file of its own,
// visiting only the data extents, so fsck.fat can check volumes of many GiB
// that lie at an offset without reading their holes.
bool extract_volume(const std::string &image, uint64_t offset, uint64_t bytes,
                    const std::string &out) {
    int in = ::open(image.c_str(), O_RDONLY);
    int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = in >= 0 && dst >= 0;
    std::vector<char> buf(1 << 20);
    uint64_t pos = offset;
    const uint64_t end = offset + bytes;
    while (ok && pos < end) {
        off_t data = ::lseek(in, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            ok = errno == ENXIO;  // no data after pos
            break;
        }
        if (static_cast<uint64_t>(data) >= end) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        for (uint64_t p = static_cast<uint64_t>(data); ok && p < stop;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - p));
            ok = ::pread(in, buf.data(), n, static_cast<off_t>(p)) == static_cast<ssize_t>(n) &&
                 ::pwrite(dst, buf.data(), n, static_cast<off_t>(p - offset)) ==
                     static_cast<ssize_t>(n);
            p += n;
        }
        pos = stop;
    }
    if (ok) ok = ::ftruncate(dst, static_cast<off_t>(bytes)) == 0;
    if (in >= 0) ::close(in);
    if (dst >= 0) ::close(dst);
    return ok;
}

qt::CmdResult fsck_volume(const std::string &image, uint64_t offset, uint64_t bytes,
                          const std::string &flags = "-n") {
    if (offset == 0) return qt::run("fsck.fat " + flags + " " + qt::sh_quote(image));
    std::string vol = image + ".vol";
    if (!extract_volume(image, offset, bytes, vol)) return {-1, "extract failed"};
    qt::CmdResult r = qt::run("fsck.fat " + flags + " " + qt::sh_quote(vol));
    std::remove(vol.c_str());
    return r;
}

// fsck.fat -n found nothing: exit 0, and no line but its version and the
// summary "N files, X/Y clusters".
::testing::AssertionResult fsck_silent(const qt::CmdResult &r) {
    if (r.status != 0) return ::testing::AssertionFailure() << "status " << r.status << "\n" << r.out;
    std::istringstream in(r.out);
    std::string line;
    static const std::regex summary(".*: [0-9]+ files, [0-9]+/[0-9]+ clusters");
    while (std::getline(in, line)) {
        if (line.rfind("fsck.fat ", 0) == 0) continue;
        if (std::regex_match(line, summary)) continue;
        return ::testing::AssertionFailure() << "unexpected line: " << line << "\n" << r.out;
    }
    return ::testing::AssertionSuccess();
}

// fsck.fat -n found nothing but the label in the root directory.
::testing::AssertionResult fsck_only_label_complaint(const qt::CmdResult &r) {
    std::istringstream in(r.out);
    std::string line;
    static const std::regex summary(".*: [0-9]+ files, [0-9]+/[0-9]+ clusters");
    static const std::regex label("Volume label '.*' stored in root directory is not valid\\.");
    bool complained = false;
    while (std::getline(in, line)) {
        if (line.rfind("fsck.fat ", 0) == 0 || std::regex_match(line, summary) || line.empty() ||
            line == "  Auto-removing label." || line == "Leaving filesystem unchanged.")
            continue;
        if (std::regex_match(line, label)) {
            complained = true;
            continue;
        }
        return ::testing::AssertionFailure() << "unexpected line: " << line << "\n" << r.out;
    }
    if (!complained) return ::testing::AssertionFailure() << "no label complaint\n" << r.out;
    return ::testing::AssertionSuccess();
}

std::string field(const std::string &text, const std::string &re) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(re))) return m[1];
    return "<missing>";
}

std::string padded_label(const std::string &label) {
    if (label.empty()) return "NO NAME    ";
    std::string s = label.substr(0, 11);
    s.resize(11, ' ');
    return s;
}

// ---- Parameter selection ------------------------------------------------------------

TEST(FormatChoose, ParametersBySize) {
    struct Case {
        uint32_t setcnt;
        uint32_t clussz;
        uint32_t selector;  // 1 FAT16, 2 FAT32
        uint32_t spc;
        uint32_t root_entries;
        uint32_t fat_size;
        uint32_t tot16, tot32;
        uint32_t reserved;
        uint64_t clusters;
    };
    const Case cases[] = {
        {2880, 0, 1, 1, 224, 12, 2880, 0, 1, 2841},
        {2881, 0, 1, 2, 256, 6, 2881, 0, 1, 1426},
        {8218, 0, 1, 2, 256, 16, 8218, 0, 1, 4084},
        {8219, 0, 1, 2, 256, 16, 8219, 0, 1, 4085},
        {65535, 0, 1, 4, 256, 64, 65535, 0, 1, 16347},
        {65536, 0, 1, 4, 256, 64, 0, 65536, 1, 16347},
        {65536, 4096, 1, 8, 256, 32, 0, 65536, 1, 8181},
        {65536, 131072, 1, 4, 256, 64, 0, 65536, 1, 16347},  // above 64 KiB: ignored
        {65536, 65536, 1, 128, 256, 2, 0, 65536, 1, 511},
        {65536, 1536, 1, 3, 256, 86, 0, 65536, 1, 21782},
        {65536, 511, 1, 0, 256, 32760, 0, 65536, 1, 0},
        {127945, 0, 1, 4, 256, 125, 0, 127945, 1, 31919},
        {127946, 0, 1, 4, 512, 125, 0, 127946, 1, 31915},
        {1048576, 0, 1, 16, 512, 256, 0, 1048576, 1, 65501},
        {1048576, 512, 1, 1, 512, 4065, 0, 1048576, 1, 1040413},
        {1048577, 0, 2, 8, 0, 1023, 0, 1048577, 34, 130812},
        {2097152, 32768, 2, 64, 0, 256, 0, 2097152, 32, 32759},
        {16777216, 0, 2, 8, 0, 16368, 0, 16777216, 32, 2093056},
        {16777217, 0, 2, 16, 0, 8188, 0, 16777217, 32, 1047550},
        {67108865, 0, 2, 64, 0, 8191, 0, 67108865, 34, 1048319},
        // Near 2^32 sectors the FAT size does not wrap.
        {0xFFFFE020u, 0, 2, 64, 0, 524224, 0, 0xFFFFE020u, 32, 67092354},
        {0xFFFFFFFFu, 0, 2, 64, 0, 524225, 0, 0xFFFFFFFFu, 38, 67092481},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.setcnt) + " clussz " + std::to_string(c.clussz));
        format_params fp;
        format_choose(c.setcnt, c.clussz, &fp);
        EXPECT_EQ(fp.fat_selector, c.selector);
        EXPECT_EQ(fp.sectors_per_cluster, c.spc);
        EXPECT_EQ(fp.root_entries, c.root_entries);
        EXPECT_EQ(fp.fat_size, c.fat_size);
        EXPECT_EQ(fp.fat_sz16, c.selector == 1 ? c.fat_size : 0);
        EXPECT_EQ(fp.fat_sz32, c.selector == 2 ? c.fat_size : 0);
        EXPECT_EQ(fp.tot_sec16, c.tot16);
        EXPECT_EQ(fp.tot_sec32, c.tot32);
        EXPECT_EQ(fp.reserved, c.reserved);
        EXPECT_EQ(fp.cluster_count, c.clusters);
    }
}

TEST(FormatChoose, TableSearchBoundaries) {
    struct Case {
        uint32_t sectors;
        uint32_t root_entries;
        uint32_t spc;
    };
    const Case cases[] = {
        {0, 64, 1},          {1, 64, 1},          {256, 64, 1},        {257, 128, 1},
        {512, 128, 1},       {513, 224, 1},       {2880, 224, 1},      {2881, 256, 2},
        {32680, 256, 2},     {32681, 256, 4},     {127945, 256, 4},    {127946, 512, 4},
        {262144, 512, 4},    {262145, 512, 8},    {524288, 512, 8},    {524289, 512, 16},
        {1048576, 512, 16},  {1048577, 512, 8},   {16777216, 512, 8},  {16777217, 512, 16},
        {33554432, 512, 16}, {33554433, 512, 32}, {67108864, 512, 32}, {67108865, 512, 64},
        {0xFFFFFFFFu, 512, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sectors);
        EXPECT_EQ(size_table_lookup(root_entry_table, c.sectors), c.root_entries);
        EXPECT_EQ(size_table_lookup(cluster_size_table, c.sectors), c.spc);
    }
}

TEST(FormatChoose, ReservedSectorsAlignTheFat32DataRegion) {
    struct Case {
        uint32_t fat_size;
        uint32_t reserved;
    };
    // R + 2F is the first data sector: a multiple of 8.
    const Case cases[] = {{16368, 32}, {1023, 34}, {1022, 36}, {1021, 38}, {1020, 32}, {0, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fat_size);
        EXPECT_EQ(format_reserved_sectors(2, c.fat_size), c.reserved);
    }
    EXPECT_EQ(format_reserved_sectors(1, 1023), 1u);
}

// ---- Volumes judged by independent readers ---------------------------------------------

struct ReaderCase {
    uint32_t setcnt;
    uint32_t clussz;
    uint32_t spc;
    int bits;
    const char *label;
};

// Sizes around every boundary of the parameter tables and of the cluster
// counts the formatter accepts; each with the table's cluster size and with an
// explicit one that keeps the count in range.
const ReaderCase reader_cases[] = {
    {8223, 0, 2, 16, "EDGE4087"},      // 4087 clusters, the fewest accepted on FAT16
    {8300, 0, 2, 16, "DISK"},          {8300, 512, 1, 16, ""},
    {65535, 0, 4, 16, "SMALL"},        {65535, 4096, 8, 16, "data"},
    {65536, 0, 4, 16, "DISK"},         {65536, 4096, 8, 16, ""},
    {65536, 131072, 4, 16, "IGNORED"},
    {127945, 0, 4, 16, "ROOT256"},     {127945, 8192, 16, 16, "R256 8K"},
    {127946, 0, 4, 16, "ROOT512"},     {127946, 8192, 16, 16, ""},
    {262644, 2048, 4, 16, "EDGE65524"},  // 65524 clusters, the most accepted on FAT16
    {1048576, 0, 16, 16, "BIG16"},     {1048576, 32768, 64, 16, "BIG16 32K"},
    {1048577, 0, 8, 32, "SMALL32"},    {1048577, 2048, 4, 32, ""},
    {2097896, 16384, 32, 32, "EDGE65526"},  // 65526 clusters, the fewest accepted on FAT32
    {16777216, 0, 8, 32, "EIGHT GIB"}, {16777216, 16384, 32, 32, "8G 16K"},
    {16777217, 0, 16, 32, "OVER8G"},   {16777217, 4096, 8, 32, ""},
    {67108865, 0, 64, 32, "OVER32G"},  {67108865, 16384, 32, 32, "32G 16K"},
};

void PrintTo(const ReaderCase &c, std::ostream *os) {
    *os << c.setcnt << " sectors, clussz " << c.clussz << ", label \"" << c.label << "\"";
}

class FormatReaders : public ::testing::TestWithParam<std::tuple<ReaderCase, uint32_t>> {};

TEST_P(FormatReaders, FreshVolumeIsCleanForFsckAndMtools) {
    const ReaderCase &c = std::get<0>(GetParam());
    const uint32_t offset = std::get<1>(GetParam());
    qt::TempDir dir;
    const std::string img = dir.file("v.img");
    const uint64_t bytes = uint64_t{c.setcnt} * 512;
    part_info p = qt::make_part(img, c.setcnt, offset, c.clussz, c.label);

    format_params fp;
    format_choose(c.setcnt, c.clussz, &fp);
    ASSERT_EQ(fp.sectors_per_cluster, c.spc);

    {
        qt::LogCapture log;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr) << log.joined();
        EXPECT_EQ(log.lines, concat(descriptor_lines(p),
                                    {size_line(c.setcnt), c.bits == 16 ? FS16 : FS32}));
        EXPECT_EQ(v->fat_type, c.bits == 16 ? FAT_TYPE_16 : FAT_TYPE_32);
        EXPECT_EQ(v->sectors_per_cluster, c.spc);
        EXPECT_EQ(v->total_sectors, c.setcnt);
        EXPECT_EQ(v->cluster_count, fp.cluster_count);
        ASSERT_EQ(GetInterface()->fsys_exit(v), 0);
        EXPECT_TRUE(log.lines.size() == 8) << log.joined();
    }

    // The image reaches the volume's last sector, and only the system areas
    // hold blocks.
    EXPECT_EQ(file_size(img), static_cast<int64_t>(offset + bytes));
    const uint64_t system = (uint64_t{fp.reserved} + 2ull * fp.fat_size +
                             (fp.root_entries * 32 + 511) / 512 + (c.bits == 32 ? c.spc : 0)) *
                            512;
    EXPECT_LE(disk_usage(img), static_cast<int64_t>(system + (1 << 20)));

    EXPECT_TRUE(fsck_silent(fsck_volume(img, offset, bytes)));

    qt::CmdResult v = fsck_volume(img, offset, bytes, "-nv");
    EXPECT_EQ(field(v.out, "2 FATs, ([0-9]+) bit entries"), std::to_string(c.bits)) << v.out;
    EXPECT_EQ(field(v.out, "([0-9]+) bytes per cluster"), std::to_string(c.spc * 512)) << v.out;
    EXPECT_EQ(field(v.out, "([0-9]+) data clusters"), std::to_string(fp.cluster_count)) << v.out;
    EXPECT_EQ(field(v.out, "([0-9]+) sectors total"), std::to_string(c.setcnt)) << v.out;

    const std::string target = qt::mtools_image(img, offset);
    qt::CmdResult mi = qt::run("minfo " + target + " ::");
    ASSERT_EQ(mi.status, 0) << mi.out;
    EXPECT_EQ(field(mi.out, "cluster size: ([0-9]+) sectors"), std::to_string(c.spc)) << mi.out;
    EXPECT_EQ(field(mi.out, "disk label=\"([^\"]*)\""), padded_label(c.label)) << mi.out;
    EXPECT_EQ(field(mi.out, "disk type=\"([^\"]*)\""), c.bits == 16 ? "FAT16   " : "FAT32   ");
    // mtools reads the 32-bit FAT size only on what it takes for FAT32.
    EXPECT_EQ(mi.out.find("Big fatlen=") != std::string::npos, c.bits == 32) << mi.out;

    qt::CmdResult md = qt::run("mdir " + target + " ::/");
    ASSERT_EQ(md.status, 0) << md.out;
    if (c.label[0] != 0)
        EXPECT_NE(md.out.find(std::string("Volume in drive : is ") + c.label), std::string::npos)
            << md.out;
    else
        EXPECT_NE(md.out.find("Volume in drive : has no label"), std::string::npos) << md.out;
    EXPECT_NE(md.out.find("No files"), std::string::npos) << md.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatReaders,
    ::testing::Combine(::testing::ValuesIn(reader_cases), ::testing::Values(0u, 1048576u)),
    [](const ::testing::TestParamInfo<FormatReaders::ParamType> &info) {
        const ReaderCase &c = std::get<0>(info.param);
        return std::to_string(c.setcnt) + "_c" + std::to_string(c.clussz) + "_at" +
               std::to_string(std::get<1>(info.param));
    });

// ---- Refused cluster counts ---------------------------------------------------------------

// Cluster counts outside the range every reader agrees on for the volume's
// type are refused before anything is written, with one line naming the
// volume size, the cluster size and the count.
TEST(FormatRefusal, ClusterCountsReadersDisagreeOn) {
    struct Case {
        uint32_t setcnt;
        uint32_t clussz;
        uint32_t cluster_bytes;
        uint32_t clusters;
    };
    const Case cases[] = {
        {8218, 0, 1024, 4084},          // FAT16, too few
        {8222, 0, 1024, 4086},
        {65536, 16384, 16384, 2046},
        {262645, 2048, 2048, 65525},    // FAT16, too many
        {1048576, 4096, 4096, 130939},
        {1048576, 512, 512, 1040413},
        {2097152, 32768, 32768, 32759}, // FAT32, too few
        {2097895, 16384, 16384, 65525},
        {1048577, 32768, 32768, 16379},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.setcnt) + " clussz " + std::to_string(c.clussz));
        qt::TempDir dir;
        const std::string img = dir.file("r.img");
        part_info p = qt::make_part(img, c.setcnt, 0, c.clussz, "REFUSED");
        Seams seams;
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        ASSERT_EQ(log.lines.size(), 8u) << log.joined();
        EXPECT_EQ(Lines(log.lines.begin(), log.lines.begin() + 7),
                  concat(descriptor_lines(p), {size_line(c.setcnt)}));
        const std::string &why = log.lines[7];
        EXPECT_NE(why.find(std::to_string(c.setcnt)), std::string::npos) << why;
        EXPECT_NE(why.find(std::to_string(c.cluster_bytes)), std::string::npos) << why;
        EXPECT_NE(why.find(" " + std::to_string(c.clusters) + " "), std::string::npos) << why;
        EXPECT_EQ(why.back(), '\n');
        EXPECT_TRUE(seams.xfers.empty());
        EXPECT_EQ(file_size(img), 0);
    }
}

// A cluster size below one sector is refused before anything is written: the
// formatter would otherwise clear a "FAT" as large as the volume.
TEST(FormatRefusal, ClusterSizeBelowOneSector) {
    for (uint32_t clussz : {1u, 100u, 511u}) {
        SCOPED_TRACE(clussz);
        qt::TempDir dir;
        const std::string img = dir.file("z.img");
        part_info p = qt::make_part(img, 65536, 0, clussz, "OLD");
        Seams seams;
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        EXPECT_EQ(log.lines,
                  concat(descriptor_lines(p),
                         {size_line(65536), "a cluster size of " + std::to_string(clussz) +
                                                " bytes is smaller than one sector!\n"}));
        EXPECT_TRUE(seams.xfers.empty());
        EXPECT_EQ(file_size(img), 0);
    }
}

// Other cluster sizes the boot sector test does not accept take the old
// paths: the formatter writes them, and the mount turns them away.
TEST(FormatRefusal, ClusterSizesBootParseRejects) {
    struct Case {
        uint32_t clussz;
        std::string last_line;
    };
    const Case cases[] = {
        {65536, "part is invalid type filesystem!\n"},   // 128 sectors per cluster
        {1536, "part is invalid type filesystem!\n"},    // 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clussz);
        qt::TempDir dir;
        const std::string img = dir.file("b.img");
        part_info p = qt::make_part(img, 65536, 0, c.clussz, "OLD");
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        EXPECT_EQ(log.lines, concat(descriptor_lines(p), {size_line(65536), FS16, c.last_line}));
        // What was formatted stays in the image.
        std::vector<uint8_t> s0 = read_at(img, 0, 512);
        ASSERT_EQ(s0.size(), 512u);
        EXPECT_EQ(s0[bs::SEC_PER_CLUS], static_cast<uint8_t>(c.clussz / 512));
        EXPECT_EQ(s0[bs::SIGNATURE], 0x55);
        EXPECT_EQ(s0[bs::SIGNATURE + 1], 0xAA);
    }
}

// ---- The write sequences ----------------------------------------------------------------

std::vector<Xfer> writes_at(uint64_t offset, std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
    std::vector<Xfer> out;
    for (auto [sector, count] : runs) out.push_back({1, offset + uint64_t{sector} * 512, count * 512});
    return out;
}

// The formatter's writes, in order, for the FAT16 volume of 65536 sectors,
// into the empty image fsys_init creates: only sectors that hold something.
std::vector<Xfer> fat16_65536_format(uint64_t off) {
    return writes_at(off, {{0, 1}, {1, 1}, {65, 1}, {129, 1}});  // boot, FAT heads, label
}

// ... and for the FAT32 volume of 1048577 sectors (R 34, F 1023).
std::vector<Xfer> fat32_1048577_format(uint64_t off) {
    return writes_at(off, {{0, 1}, {6, 1}, {34, 1}, {1057, 1}, {2080, 1}, {1, 1}});
}

// The same two volumes written over an image that may hold old bytes (a
// device that was not empty): both FATs are cleared in runs of 128 sectors,
// the root area sector by sector.
std::vector<Xfer> fat16_65536_format_cleared(uint64_t off) {
    std::vector<Xfer> w = writes_at(off, {{0, 1}, {1, 128}, {1, 1}, {65, 1}});
    for (uint32_t s = 129; s <= 144; ++s) w.push_back({1, off + s * 512ull, 512});
    w.push_back({1, off + 129 * 512ull, 512});  // the label entry
    return w;
}

std::vector<Xfer> fat32_1048577_format_cleared(uint64_t off) {
    std::vector<Xfer> w = writes_at(off, {{0, 1}, {6, 1}});
    for (uint32_t i = 0; i < 15; ++i) w.push_back({1, off + (34 + 128ull * i) * 512, 128 * 512});
    w.push_back({1, off + (34 + 1920ull) * 512, 126 * 512});
    w.push_back({1, off + 34 * 512ull, 512});
    w.push_back({1, off + 1057 * 512ull, 512});
    for (uint32_t s = 2080; s <= 2087; ++s) w.push_back({1, off + s * 512ull, 512});
    w.push_back({1, off + 2080 * 512ull, 512});  // the label entry
    w.push_back({1, off + 1 * 512ull, 512});     // FSInfo
    return w;
}

TEST(FormatWrites, Fat16WorkedExample) {
    for (uint32_t off : {0u, 1048576u}) {
        SCOPED_TRACE(off);
        qt::TempDir dir;
        part_info p = qt::make_part(dir.file("a.img"), 65536, off, 0, "DISK");
        qt::LogCapture log;
        Seams seams;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        std::vector<Xfer> expected = fat16_65536_format(off);
        // The mount reads sector 0 and the fixed root whole; the FAT it
        // builds in memory.
        expected.push_back({0, off + 0ull, 512});
        expected.push_back({0, off + 129 * 512ull, 16 * 512});
        EXPECT_EQ(seams.xfers, expected);
        seams.xfers.clear();
        ASSERT_EQ(GetInterface()->fsys_exit(v), 0);
        // The unmount writes the root; no FAT sector changed.
        EXPECT_EQ(seams.xfers, writes_at(off, {{129, 16}}));
        EXPECT_TRUE(fsck_silent(fsck_volume(dir.file("a.img"), off, 65536 * 512ull)));
    }
}

TEST(FormatWrites, Fat32WorkedExample) {
    for (uint32_t off : {0u, 1048576u}) {
        SCOPED_TRACE(off);
        qt::TempDir dir;
        part_info p = qt::make_part(dir.file("b.img"), 1048577, off, 0, "DISK");
        qt::LogCapture log;
        Seams seams;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        std::vector<Xfer> expected = fat32_1048577_format(off);
        expected.push_back({0, off + 0ull, 512});
        expected.push_back({0, off + 2080 * 512ull, 8 * 512});
        EXPECT_EQ(seams.xfers, expected);
        seams.xfers.clear();
        ASSERT_EQ(GetInterface()->fsys_exit(v), 0);
        // Root cluster, then the FSInfo sector with the free count.
        EXPECT_EQ(seams.xfers, writes_at(off, {{2080, 8}, {1, 1}}));
        EXPECT_TRUE(fsck_silent(fsck_volume(dir.file("b.img"), off, 1048577 * 512ull)));
    }
}

// The formatter alone on an image device: empty as fsys_init creates it, or
// holding old bytes (0xEE over the first 2200 sectors: both FATs and the
// root area of both volumes), as a device that was not just created would.
struct DirectFormat {
    qt::TempDir dir;
    std::string image = dir.file("d.img");
    part_info p;
    part_dev dev{};
    fsys_volume v{};
    bool open = false;
    static constexpr uint32_t OLD_SECTORS = 2200;

    DirectFormat(uint32_t setcnt, bool old_bytes) : p(qt::make_part(image, setcnt, 0, 0, "DISK")) {
        if (part_open(&dev, &p) != FSYS_OK) return;
        open = true;
        v.dev = &dev;
        v.total_sectors = setcnt;
        if (old_bytes) {
            std::vector<uint8_t> junk(OLD_SECTORS * 512, 0xEE);
            if (part_file_write(&dev, 0, OLD_SECTORS, junk.data()) != OLD_SECTORS) open = false;
        }
        dev.created_empty = !old_bytes;  // it was empty when opened
    }
    ~DirectFormat() { part_close(&dev); }
    int format() { return format_volume(&v, &p); }
    std::vector<uint8_t> head(uint32_t sectors) const { return read_at(image, 0, sectors * 512ull); }
};

// Over old bytes the formatter clears them: the first sectors come out byte
// for byte as the formatter writes them into an empty image.
TEST(FormatWrites, OldBytesAreClearedEmptyImageIsNotWritten) {
    struct Case {
        uint32_t setcnt;
        std::vector<Xfer> (*empty)(uint64_t);
        std::vector<Xfer> (*cleared)(uint64_t);
        uint32_t reserved;      // the FATs start here
        uint32_t through_root;  // sectors up to the end of the root area
    };
    const Case cases[] = {{65536, fat16_65536_format, fat16_65536_format_cleared, 1, 145},
                          {1048577, fat32_1048577_format, fat32_1048577_format_cleared, 34, 2088}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setcnt);
        qt::LogCapture log;
        DirectFormat fresh(c.setcnt, false), old(c.setcnt, true);
        ASSERT_TRUE(fresh.open && old.open);
        {
            Seams seams;
            ASSERT_EQ(fresh.format(), 0);
            EXPECT_EQ(seams.xfers, c.empty(0));
        }
        {
            Seams seams;
            ASSERT_EQ(old.format(), 0);
            EXPECT_EQ(seams.xfers, c.cleared(0));
        }
        // Boot sector, FSInfo and backup (FAT32), both FATs and the root area.
        // (Other reserved sectors are not the formatter's: it leaves them.)
        std::vector<uint8_t> a = fresh.head(c.through_root), b = old.head(c.through_root);
        for (uint32_t sector : {0u, 1u, 6u})
            if (sector < c.reserved)
                EXPECT_TRUE(std::equal(a.begin() + sector * 512, a.begin() + sector * 512 + 512,
                                       b.begin() + sector * 512)) << sector;
        EXPECT_TRUE(std::equal(a.begin() + c.reserved * 512, a.end(), b.begin() + c.reserved * 512));
        // Nothing but the written sectors takes disk space in the empty image.
        EXPECT_LE(disk_usage(fresh.image), 64 * 1024);
    }
}

// Every single-sector write of the formatter ends the run when it fails or
// moves less than asked; a failed clearing write of the FATs (over old bytes)
// does not.
TEST(FormatWrites, FailingWriteEndsTheRun) {
    struct Case {
        const char *what;
        uint32_t setcnt;
        bool old_bytes;
        std::vector<Xfer> sequence;
        std::vector<size_t> clearing;  // transfer numbers (from 1) of the clearing writes
    };
    std::vector<size_t> clear32;
    for (size_t k = 3; k <= 18; ++k) clear32.push_back(k);
    const Case cases[] = {
        {"FAT16", 65536, false, fat16_65536_format(0), {}},
        {"FAT32", 1048577, false, fat32_1048577_format(0), {}},
        {"FAT16 over old bytes", 65536, true, fat16_65536_format_cleared(0), {2}},
        {"FAT32 over old bytes", 1048577, true, fat32_1048577_format_cleared(0), clear32},
    };
    for (const Case &c : cases) {
        for (int shorten = 0; shorten < 2; ++shorten) {
            for (size_t k = 1; k <= c.sequence.size(); ++k) {
                SCOPED_TRACE(std::string(c.what) + (shorten ? " short " : " fail ") +
                             std::to_string(k));
                const bool clearing =
                    std::find(c.clearing.begin(), c.clearing.end(), k) != c.clearing.end();
                if (c.old_bytes) {
                    qt::LogCapture log;
                    DirectFormat d(c.setcnt, true);
                    ASSERT_TRUE(d.open);
                    Seams seams;
                    (shorten ? g_plat_seams.xfer_short_at : g_plat_seams.xfer_fail_at) = k;
                    const int r = d.format();
                    if (clearing) {
                        // The run goes on.
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(seams.xfers, c.sequence);
                    } else {
                        EXPECT_EQ(r, -1);
                        EXPECT_EQ(seams.xfers,
                                  std::vector<Xfer>(c.sequence.begin(), c.sequence.begin() + k));
                        EXPECT_EQ(log.lines.back(), c.setcnt > 1048576 ? FS32 : FS16);
                    }
                    continue;
                }
                qt::TempDir dir;
                part_info p = qt::make_part(dir.file("f.img"), c.setcnt, 0, 0, "DISK");
                Seams seams;
                (shorten ? g_plat_seams.xfer_short_at : g_plat_seams.xfer_fail_at) = k;
                qt::LogCapture log;
                fsys_volume *v = GetInterface()->fsys_init(&p);
                EXPECT_EQ(v, nullptr);
                // Nothing after the failed write, not even the read of sector 0.
                EXPECT_EQ(seams.xfers, std::vector<Xfer>(c.sequence.begin(), c.sequence.begin() + k));
                EXPECT_EQ(log.lines.back(), c.setcnt > 1048576 ? FS32 : FS16);
            }
        }
    }
}

// The formatter's buffers: without the sector buffer nothing is written.  Over
// old bytes it needs a zero buffer too; without it only the boot sector (and
// its FAT32 backup) is written.  Into an empty image there is no zero buffer:
// the allocation after the sector buffer is the mount's.
TEST(FormatWrites, BufferAllocationFailures) {
    struct Case {
        uint32_t setcnt;
        std::vector<Xfer> before_zero_buffer;
    };
    const Case cases[] = {
        {65536, writes_at(0, {{0, 1}})},
        {1048577, writes_at(0, {{0, 1}, {6, 1}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setcnt);
        // Find the run whose failed allocation is the formatter's first: the
        // size line is the last line, as the writer logs right after it.
        bool seen_sector_buffer = false;
        for (uint64_t k = 1; k < 64; ++k) {
            qt::TempDir dir;
            part_info p = qt::make_part(dir.file("m.img"), c.setcnt, 0, 0, "DISK");
            Seams seams;
            g_plat_seams.alloc_fail_at = k;
            qt::LogCapture log;
            fsys_volume *v = GetInterface()->fsys_init(&p);
            if (v) {
                g_plat_seams.alloc_fail_at = 0;
                EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
                break;
            }
            if (!log.lines.empty() && log.lines.back() == size_line(c.setcnt)) {
                seen_sector_buffer = true;
                EXPECT_TRUE(seams.xfers.empty());
                EXPECT_EQ(file_size(dir.file("m.img")), 0);
            } else if (seen_sector_buffer) {
                // The next allocation is the mount's: the format is complete.
                EXPECT_EQ(log.lines.back(), c.setcnt > 1048576 ? FS32 : FS16);
                EXPECT_EQ(seams.writes(), c.setcnt > 1048576 ? 6u : 4u);
                break;
            }
        }
        EXPECT_TRUE(seen_sector_buffer);

        for (uint64_t k : {1u, 2u}) {
            SCOPED_TRACE("over old bytes, allocation " + std::to_string(k));
            qt::LogCapture log;
            DirectFormat d(c.setcnt, true);
            ASSERT_TRUE(d.open);
            Seams seams;
            g_plat_seams.alloc_fail_at = k;
            EXPECT_EQ(d.format(), -1);
            EXPECT_EQ(seams.xfers, k == 1 ? std::vector<Xfer>{} : c.before_zero_buffer);
        }
    }
}

// ---- The bytes written ------------------------------------------------------------------

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
void put_text(std::vector<uint8_t> &b, size_t at, const char *s, size_t n) {
    std::memcpy(b.data() + at, s, n);
}

std::vector<uint8_t> expected_boot(bool fat32, uint32_t spc, uint32_t reserved, uint32_t root,
                                   uint32_t tot16, uint32_t tot32, uint32_t fat_size,
                                   const char *label11) {
    std::vector<uint8_t> b(512, 0);
    b[bs::JUMP] = 0xE9;
    put_text(b, bs::OEM_NAME, "        ", 8);
    put16(b, bs::BYTES_PER_SEC, 512);
    b[bs::SEC_PER_CLUS] = static_cast<uint8_t>(spc);
    put16(b, bs::RSVD_SEC_CNT, reserved);
    b[bs::NUM_FATS] = 2;
    put16(b, bs::ROOT_ENT_CNT, root);
    put16(b, bs::TOT_SEC16, tot16);
    b[bs::MEDIA] = 0xF8;
    put16(b, bs::FAT_SZ16, fat32 ? 0 : fat_size);
    put16(b, bs::SEC_PER_TRK, 63);
    put16(b, bs::NUM_HEADS, 255);
    put32(b, bs::TOT_SEC32, tot32);
    if (fat32) {
        put32(b, bs::F32_FAT_SZ32, fat_size);
        put32(b, bs::F32_ROOT_CLUS, 2);
        put16(b, bs::F32_FS_INFO, 1);
        put16(b, bs::F32_BK_BOOT, 6);
        b[bs::F32_BOOT_SIG] = 0x29;
        put_text(b, bs::F32_VOL_LAB, label11, 11);
        put_text(b, bs::F32_FS_TYPE, "FAT32   ", 8);
    } else {
        b[bs::F16_BOOT_SIG] = 0x29;
        put_text(b, bs::F16_VOL_LAB, label11, 11);
        put_text(b, bs::F16_FS_TYPE, "FAT16   ", 8);
    }
    b[bs::SIGNATURE] = 0x55;
    b[bs::SIGNATURE + 1] = 0xAA;
    return b;
}

std::vector<uint8_t> expected_fsinfo(uint32_t free_count) {
    std::vector<uint8_t> b(512, 0);
    put32(b, fsinfo::LEAD_SIG, 0x41615252);
    put32(b, fsinfo::STRUC_SIG, 0x61417272);
    put32(b, fsinfo::FREE_COUNT, free_count);
    put32(b, fsinfo::NEXT_FREE, 0xFFFFFFFF);
    put32(b, fsinfo::TRAIL_SIG, 0xAA550000);
    return b;
}

TEST(FormatBytes, Fat16SystemArea) {
    qt::TempDir dir;
    const std::string img = dir.file("s16.img");
    const uint64_t off = 1048576;
    part_info p = qt::make_part(img, 65535, off, 0, "DATA");
    qt::LogCapture log;
    fsys_volume *v = GetInterface()->fsys_init(&p);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(GetInterface()->fsys_exit(v), 0);

    std::vector<uint8_t> all = read_at(img, 0, (1 + 128 + 16 + 1) * 512 + off);
    auto sector = [&](uint32_t s) {
        return std::vector<uint8_t>(all.begin() + off + s * 512, all.begin() + off + (s + 1) * 512);
    };
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + off), std::vector<uint8_t>(off, 0));
    EXPECT_EQ(sector(0), expected_boot(false, 4, 1, 256, 65535, 0, 64, "DATA       "));
    std::vector<uint8_t> fat0(512, 0);
    put32(fat0, 0, 0xFFFFFFF8);
    EXPECT_EQ(sector(1), fat0);
    EXPECT_EQ(sector(65), fat0);
    for (uint32_t s = 2; s < 129; ++s)
        if (s != 65) EXPECT_EQ(sector(s), std::vector<uint8_t>(512, 0)) << s;
    std::vector<uint8_t> root0(512, 0);
    put_text(root0, 0, "DATA       ", 11);
    root0[dir_entry::ATTR] = ATTR_VOLUME_ID;
    EXPECT_EQ(sector(129), root0);
    for (uint32_t s = 130; s < 145; ++s) EXPECT_EQ(sector(s), std::vector<uint8_t>(512, 0)) << s;
    // No data cluster is written.
    EXPECT_EQ(sector(145), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(fsck_silent(fsck_volume(img, off, 65535 * 512ull)));
}

TEST(FormatBytes, Fat32SystemArea) {
    qt::TempDir dir;
    const std::string img = dir.file("s32.img");
    part_info p = qt::make_part(img, 1048577, 0, 0, "DATA");
    qt::LogCapture log;
    fsys_volume *v = GetInterface()->fsys_init(&p);
    ASSERT_NE(v, nullptr);
    const uint32_t clusters = v->cluster_count;
    EXPECT_EQ(clusters, 130812u);

    // As the formatter left it: no free count recorded yet.
    std::vector<uint8_t> boot = expected_boot(true, 8, 34, 0, 0, 1048577, 1023, "DATA       ");
    EXPECT_EQ(read_at(img, 0, 512), boot);
    EXPECT_EQ(read_at(img, 6 * 512, 512), boot);
    EXPECT_EQ(read_at(img, 512, 512), expected_fsinfo(0xFFFFFFFF));
    ASSERT_EQ(GetInterface()->fsys_exit(v), 0);

    EXPECT_EQ(read_at(img, 0, 512), boot);
    EXPECT_EQ(read_at(img, 6 * 512, 512), boot);
    // Every cluster but the root's is free.
    EXPECT_EQ(read_at(img, 512, 512), expected_fsinfo(clusters - 1));
    for (uint32_t s : {2u, 3u, 4u, 5u, 7u, 33u})
        EXPECT_EQ(read_at(img, s * 512ull, 512), std::vector<uint8_t>(512, 0)) << s;
    std::vector<uint8_t> fat0(512, 0);
    put32(fat0, 0, 0xFFFFFFF8);
    put32(fat0, 4, 0x0FFFFFFF);
    put32(fat0, 8, 0x0FFFFFFF);
    EXPECT_EQ(read_at(img, 34 * 512ull, 512), fat0);
    EXPECT_EQ(read_at(img, 1057 * 512ull, 512), fat0);
    std::vector<uint8_t> root0(512, 0);
    put_text(root0, 0, "DATA       ", 11);
    root0[dir_entry::ATTR] = ATTR_VOLUME_ID;
    EXPECT_EQ(read_at(img, 2080 * 512ull, 512), root0);
    for (uint32_t s = 2081; s < 2088; ++s)
        EXPECT_EQ(read_at(img, s * 512ull, 512), std::vector<uint8_t>(512, 0)) << s;
    EXPECT_TRUE(fsck_silent(qt::fsck(img)));
    qt::CmdResult mi = qt::run("minfo " + qt::mtools_image(img) + " ::");
    EXPECT_EQ(field(mi.out, "free clusters=([0-9]+)"), std::to_string(clusters - 1)) << mi.out;
}

// ---- Labels --------------------------------------------------------------------------------

TEST(FormatLabel, StoredInBootSectorAndRootEntry) {
    struct Case {
        const char *what;
        std::string valume;  // the whole 12-byte field
        std::string boot;    // 11 bytes in the boot sector
        std::string entry;   // 11 bytes of the root entry, empty for none
        std::string shown;   // what mdir prints after "Volume in drive : "
        bool high_bytes;     // holds bytes from 0x80 up
    };
    const Case cases[] = {
        {"four letters", std::string("DATA\0", 5), "DATA       ", "DATA       ", "is DATA", false},
        {"eleven letters", std::string("ABCDEFGHIJK\0", 12), "ABCDEFGHIJK", "ABCDEFGHIJK",
         "is ABCDEFGHIJK", false},
        {"twelve bytes without NUL", "ABCDEFGHIJKL", "ABCDEFGHIJK", "ABCDEFGHIJK",
         "is ABCDEFGHIJK", false},
        {"lower case", std::string("backup\0", 7), "backup     ", "backup     ", "is backup", false},
        {"inner blank", std::string("MY DISK\0", 8), "MY DISK    ", "MY DISK    ", "is MY DISK", false},
        {"trailing blanks", std::string("END  \0", 6), "END        ", "END        ", "is END", false},
        {"punctuation short names allow", std::string("#$%&'()-@^_\0", 12), "#$%&'()-@^_",
         "#$%&'()-@^_", "is #$%&'()-@^_", false},
        {"empty", std::string(12, '\0'), "NO NAME    ", "", "has no label", false},
        // Hosts that pad their fields send a missing label as blanks.
        {"one blank", std::string(" \0", 2) + std::string(10, '\0'), "NO NAME    ", "",
         "has no label", false},
        {"eleven blanks", std::string(11, ' ') + '\0', "NO NAME    ", "", "has no label", false},
        {"twelve blanks without NUL", std::string(12, ' '), "NO NAME    ", "", "has no label",
         false},
        {"UTF-8 bytes", std::string("Z\xC3\xBCrich\0", 8), "Z\xC3\xBCrich    ",
         "Z\xC3\xBCrich    ", "", true},
        {"first byte 0xE5", std::string("\xE5\x8F\xB0", 3) + std::string(9, '\0'),
         "\xE5\x8F\xB0        ", "\x05\x8F\xB0        ", "", true},
    };
    for (bool fat32 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fat32 ? " FAT32" : " FAT16"));
            qt::TempDir dir;
            const std::string img = dir.file("l.img");
            part_info p = qt::make_part(img, fat32 ? 1048577 : 65536);
            std::memcpy(p.valume, c.valume.data(), 12);
            qt::LogCapture log;
            fsys_volume *v = GetInterface()->fsys_init(&p);
            ASSERT_NE(v, nullptr);
            const uint32_t root = v->root_start_sector;
            ASSERT_EQ(GetInterface()->fsys_exit(v), 0);

            std::vector<uint8_t> s0 = read_at(img, 0, 512);
            const size_t at = fat32 ? bs::F32_VOL_LAB : bs::F16_VOL_LAB;
            EXPECT_EQ(std::string(s0.begin() + at, s0.begin() + at + 11), c.boot);
            std::vector<uint8_t> r0 = read_at(img, root * 512ull, 512);
            if (c.entry.empty()) {
                EXPECT_EQ(r0, std::vector<uint8_t>(512, 0));
            } else {
                std::vector<uint8_t> want(512, 0);
                put_text(want, 0, c.entry.data(), 11);
                want[dir_entry::ATTR] = ATTR_VOLUME_ID;
                EXPECT_EQ(r0, want);
            }

            // fsck.fat 4.2 takes every label byte from 0x80 up for invalid; such
            // labels are stored as given all the same, so that is all it may say.
            if (c.high_bytes)
                EXPECT_TRUE(fsck_only_label_complaint(qt::fsck(img)));
            else
                EXPECT_TRUE(fsck_silent(qt::fsck(img)));
            qt::CmdResult md = qt::run("mdir " + qt::mtools_image(img) + " ::/");
            EXPECT_EQ(md.status, 0) << md.out;
            if (!c.shown.empty())
                EXPECT_NE(md.out.find("Volume in drive : " + c.shown), std::string::npos) << md.out;
            // The label slot never reads as a free slot: nothing but the label
            // is listed.
            EXPECT_NE(md.out.find("No files"), std::string::npos) << md.out;
        }
    }
}

// A label byte that short names forbid, or a blank first byte before other
// bytes, is refused before anything is written.
TEST(FormatLabel, ForbiddenLabelsAreRefused) {
    std::vector<std::string> labels;
    for (char b : std::string("\"*+,./:;<=>?[\\]|\x7F\x01\x1F", 19))
        labels.push_back(std::string("AB") + b + "C");
    labels.push_back(" LEADING");
    labels.push_back("          A");
    for (const std::string &label : labels) {
        SCOPED_TRACE(label);
        qt::TempDir dir;
        const std::string img = dir.file("x.img");
        part_info p = qt::make_part(img, 65536, 0, 0, label);
        Seams seams;
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        ASSERT_EQ(log.lines.size(), 8u) << log.joined();
        EXPECT_EQ(Lines(log.lines.begin(), log.lines.begin() + 7),
                  concat(descriptor_lines(p), {size_line(65536)}));
        EXPECT_NE(log.lines[7].find("label"), std::string::npos) << log.lines[7];
        EXPECT_TRUE(seams.xfers.empty());
        EXPECT_EQ(file_size(img), 0);
    }
}

// The size line shows whole MiB, from LAB_setcnt taken as signed.  The first
// write is failed so that huge sizes cost nothing.
TEST(FormatLog, SizeLine) {
    struct Case {
        uint32_t setcnt;
        const char *line;
    };
    const Case cases[] = {
        {65536, "part size is 32 mbytes\n"},
        {67108865, "part size is 32768 mbytes\n"},
        {2147483648u, "part size is -1048576 mbytes\n"},
        {3000000000u, "part size is -632309 mbytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setcnt);
        qt::TempDir dir;
        part_info p = qt::make_part(dir.file("z.img"), c.setcnt, 0, 0, "BIG");
        Seams seams;
        g_plat_seams.xfer_fail_at = 1;
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        ASSERT_GE(log.lines.size(), 7u);
        EXPECT_EQ(log.lines[6], c.line);
    }
}

}  // namespace

// The size formula alone can leave the FAT one entry short of the clusters
// plus the two reserved entries (fsck.fat then refuses the volume, and the
// mount would take the FAT for too short).  The FAT grows a sector instead.
TEST(FormatFatSize, AlwaysHoldsEveryCluster) {
    for (uint32_t setcnt = 8223; setcnt <= 1048576; ++setcnt) {
        format_params fp;
        format_choose(setcnt, 0, &fp);
        ASSERT_GE(static_cast<uint64_t>(fp.fat_size) * 256, fp.cluster_count + 2) << setcnt;
    }
    for (uint32_t setcnt = 1048577; setcnt <= 3000000; setcnt += 7) {
        format_params fp;
        format_choose(setcnt, 0, &fp);
        ASSERT_GE(static_cast<uint64_t>(fp.fat_size) * 128, fp.cluster_count + 2) << setcnt;
    }
    // Sizes where the formula falls short, or only just fits: each mounts, and
    // fsck.fat finds nothing.
    for (uint32_t setcnt : {8237u, 8239u, 39000u, 118000u, 668000u, 877000u}) {
        SCOPED_TRACE(setcnt);
        qt::TempDir dir;
        const std::string img = dir.file("f.img");
        part_info p = qt::make_part(img, setcnt, 0, 0, "SIZES");
        qt::LogCapture log;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr) << log.joined();
        EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
        EXPECT_TRUE(fsck_silent(qt::fsck(img)));
    }
}
