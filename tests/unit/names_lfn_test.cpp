// Long-name entry sets: the character class and validation of long names, the
// checksum, the layout of the long-name entries and the short entry, the
// refusals that leave the slot run untouched, and the FAT time and date
// stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "common/le.h"
#include "names_test_dir.h"
#include "platform/platform.h"
#include "support.h"

namespace {

std::vector<uint16_t> ascii_units(const std::string &s) {
    return std::vector<uint16_t>(s.begin(), s.end());
}

std::string str11(const uint8_t *p) { return std::string(reinterpret_cast<const char *>(p), 11); }

TEST(NamesLfn, InvalidCharClass) {
    const uint16_t nine[] = {0x22, 0x2A, 0x2F, 0x3A, 0x3C, 0x3E, 0x3F, 0x5C, 0x7C};
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        bool want = u < 0x20;
        for (uint16_t c : nine) want = want || u == c;
        ASSERT_EQ(is_invalid_lfn_char(static_cast<uint16_t>(u)), want ? 1 : 0) << u;
    }
}

TEST(NamesLfn, ValidateLongNameTable) {
    struct Case {
        std::vector<uint16_t> name;
        int result;
    };
    const Case cases[] = {
        {ascii_units("readme.txt"), 0},
        {ascii_units("name."), 0},
        {ascii_units("  leading"), 0},
        {ascii_units(". ."), 0},
        {ascii_units("a+b,c;d=e[f]g"), 0},
        {ascii_units("a\x7F"), 0},  // DEL is not a control character here
        {{0x00E9, 0xD83D, 0xDE00}, 0},
        {{}, 0},  // refused later, when no short name can be made
        {ascii_units("name "), -1},
        {ascii_units(" "), -1},
        {ascii_units("a \"b"), -1},
        {ascii_units("a*b"), -1},
        {ascii_units("a/b"), -1},
        {ascii_units("a:b"), -1},
        {ascii_units("a<b"), -1},
        {ascii_units("a>b"), -1},
        {ascii_units("a?b"), -1},
        {ascii_units("a\\b"), -1},
        {ascii_units("a|b"), -1},
        {{'a', 0x0000, 'b'}, -1},
        {{'a', 0x0009}, -1},
        {{0x001F, 'a'}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(validate_long_name(static_cast<int>(c.name.size()), c.name.data()), c.result);
    }
}

TEST(NamesLfn, ChecksumOfReadmeTxt) {
    const uint8_t name[11] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    EXPECT_EQ(lfn_checksum(name), 0x73);
}

// 2024-07-15 13:45:30 UTC
constexpr int64_t JULY_2024 = 1721051130;

class NamesLfnClock : public ::testing::Test {
protected:
    void SetUp() override { plat_clock_fixed(JULY_2024); }
    void TearDown() override { plat_clock_local(); }
};

// The long-name entries of the set at slot 0 of d hold the padded units of
// the name in reverse chunk order, each with the checksum of the short entry
// that follows them.
void expect_set_layout(qt::MemDir &d, int n, const std::vector<uint16_t> &name) {
    std::vector<uint16_t> padded = name;
    if (padded.size() % 13 != 0) {
        padded.push_back(0x0000);
        while (padded.size() % 13 != 0) padded.push_back(0xFFFF);
    }
    int chunks = static_cast<int>(padded.size() / 13);
    ASSERT_EQ(n, chunks + 1);
    const uint8_t *short_entry = d.slot(static_cast<uint32_t>(chunks));
    uint8_t sum = lfn_checksum(short_entry);
    for (int i = 0; i < chunks; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        const uint8_t *e = d.slot(static_cast<uint32_t>(i));
        int k = chunks - i;
        EXPECT_EQ(e[lfn_entry::ORDINAL], k + (i == 0 ? 0x40 : 0));
        EXPECT_EQ(e[lfn_entry::ATTR], 0x0F);
        EXPECT_EQ(e[lfn_entry::TYPE], 0);
        EXPECT_EQ(e[lfn_entry::CHECKSUM], sum);
        EXPECT_EQ(ld16(e + lfn_entry::CLUSTER), 0);
        const uint16_t *chunk = padded.data() + 13 * (k - 1);
        for (int u = 0; u < 5; ++u) EXPECT_EQ(ld16(e + lfn_entry::NAME1 + 2 * u), chunk[u]) << "unit " << u;
        for (int u = 0; u < 6; ++u) EXPECT_EQ(ld16(e + lfn_entry::NAME2 + 2 * u), chunk[5 + u]) << "unit " << 5 + u;
        for (int u = 0; u < 2; ++u) EXPECT_EQ(ld16(e + lfn_entry::NAME3 + 2 * u), chunk[11 + u]) << "unit " << 11 + u;
    }
    // Nothing beyond the set.
    for (size_t b = SLOT_SIZE * static_cast<size_t>(n); b < d.buf.size(); ++b)
        ASSERT_EQ(d.buf[b], 0) << "byte " << b;
}

std::string repeat(const std::string &s, int k) {
    std::string r;
    for (int i = 0; i < k; ++i) r += s;
    return r;
}

TEST_F(NamesLfnClock, EntrySetLayoutTable) {
    struct Case {
        const char *what;
        std::string name;
        std::vector<uint16_t> units;
        int is_dir;
        int slots;
        std::string short_name;  // upper-cased 11 bytes
    };
    const Case cases[] = {
        {"one unit", "x", ascii_units("x"), 0, 2, "X          "},
        {"8.3 name keeps its case in the long name", "readme.txt", ascii_units("readme.txt"), 0, 2,
         "README  TXT"},
        {"directory", "docs", ascii_units("docs"), 1, 2, "DOCS       "},
        {"trailing dot kept in the long name", "name.", ascii_units("name."), 0, 2, "NAME       "},
        {"12 units", repeat("b", 12), ascii_units(repeat("b", 12)), 0, 2, "BBBBBB~0   "},
        {"13 units", "abcdefghijklm", ascii_units("abcdefghijklm"), 0, 2, "ABCDEF~0   "},
        {"14 units", "abcdefghijklmn", ascii_units("abcdefghijklmn"), 0, 3, "ABCDEF~0   "},
        {"26 units", repeat("c", 26), ascii_units(repeat("c", 26)), 1, 3, "CCCCCC~0   "},
        {"27 units", repeat("d", 27), ascii_units(repeat("d", 27)), 0, 4, "DDDDDD~0   "},
        {"255 units", repeat("a", 255), ascii_units(repeat("a", 255)), 0, 21, "AAAAAA~0   "},
        {"14 two-byte characters", repeat("\xC3\xA9", 14), std::vector<uint16_t>(14, 0xE9), 0, 3,
         "\xC3\xA9\xC3\xA9\xC3\xA9~0   "},
        {"one pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, 0, 2, "__         "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qt::MemDir d;
        int n = build_entry_set(&d.cs, &d.node, d.slot(0), c.name.c_str(), c.is_dir);
        ASSERT_EQ(n, c.slots);
        expect_set_layout(d, n, c.units);

        const uint8_t *e = d.slot(static_cast<uint32_t>(n - 1));
        EXPECT_EQ(str11(e), c.short_name);
        EXPECT_EQ(e[dir_entry::ATTR], c.is_dir ? 0x10 : 0x20);
        EXPECT_EQ(e[dir_entry::NT_RESERVED], 0);
        EXPECT_EQ(e[dir_entry::CREATE_TENTH], 0);
        EXPECT_EQ(ld16(e + dir_entry::CREATE_TIME), 0x6DAF);
        EXPECT_EQ(ld16(e + dir_entry::WRITE_TIME), 0x6DAF);
        EXPECT_EQ(ld16(e + dir_entry::CREATE_DATE), 0x58EF);
        EXPECT_EQ(ld16(e + dir_entry::ACCESS_DATE), 0x58EF);
        EXPECT_EQ(ld16(e + dir_entry::WRITE_DATE), 0x58EF);
        EXPECT_EQ(dirent_cluster(e), 0u);
        EXPECT_EQ(ld32(e + dir_entry::FILE_SIZE), 0u);
    }
}

TEST_F(NamesLfnClock, ReadmeTxtCarriesChecksum0x73) {
    qt::MemDir d;
    ASSERT_EQ(build_entry_set(&d.cs, &d.node, d.slot(0), "readme.txt", 0), 2);
    EXPECT_EQ(d.slot(0)[lfn_entry::CHECKSUM], 0x73);
    EXPECT_EQ(d.slot(0)[lfn_entry::ORDINAL], 0x41);
    EXPECT_EQ(ld16(d.slot(0) + 1), 'r') << "the long name keeps the lower case";
}

// Every refusal returns 0, writes nothing into the run and logs exactly the
// lines of its kind.
TEST_F(NamesLfnClock, RefusedNamesLeaveTheRunUntouched) {
    struct Earlier {
        std::string name;
        int is_dir;
    };
    struct Case {
        const char *what;
        std::vector<Earlier> before;  // created first in the same directory
        std::string name;
        std::vector<std::string> log;
    };
    const std::string create_failed = "create short name failed!\n";
    auto exists = [](const std::string &shown) { return "the file " + shown + " exit!!\n"; };
    const Case cases[] = {
        {"256 units", {}, repeat("a", 256), {}},
        {"more bytes than units fit in the scratch buffer", {}, repeat("a", 3000), {}},
        {"invalid UTF-8", {}, "ab\xC3(.txt", {}},
        {"encoded surrogate", {}, "\xED\xA0\x80", {}},
        {"trailing space", {}, "name ", {}},
        {"only a space", {}, " ", {}},
        {"forbidden character", {}, "a*b.txt", {}},
        {"forbidden character", {}, "what?", {}},
        {"forbidden character", {}, "a|b", {}},
        {"forbidden character", {}, "\"q\"", {}},
        {"forbidden character", {}, "c:d", {}},
        {"forbidden character", {}, "<>", {}},
        {"separator", {}, "/", {}},
        {"separator", {}, "a\\b", {}},
        {"control character", {}, "tab\there", {}},
        {"empty name", {}, "", {create_failed}},
        {"dots only", {}, "...", {create_failed}},
        {"dots and spaces", {}, ". .", {create_failed}},
        {"fitting short name exists", {{"readme.txt", 0}}, "README.TXT",
         {exists("README  TXT"), create_failed}},
        {"fitting short name exists, shown in its own case", {{"readme.txt", 0}}, "Readme.txt",
         {exists("Readme  txt"), create_failed}},
        {"fitting short name of a directory", {{"docs", 1}}, "docs",
         {exists("docs       "), create_failed}},
        {"same long name", {{"Long File Name.txt", 0}}, "Long File Name.txt",
         {exists("Long File Name.txt")}},
        {"same long name, other ASCII case", {{"Long File Name.txt", 0}}, "LONG FILE name.TXT",
         {exists("LONG FILE name.TXT")}},
        {"same long name as a directory", {{"My Documents", 1}}, "my documents",
         {exists("my documents")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.name);
        qt::MemDir d;
        for (const auto &b : c.before) ASSERT_GT(d.add(b.name, b.is_dir), 0) << b.name;
        std::vector<uint8_t> before_buf = d.buf;

        uint8_t run[ENTRY_SET_MAX_SLOTS * SLOT_SIZE];
        std::memset(run, 0xCC, sizeof run);
        qt::LogCapture log;
        EXPECT_EQ(build_entry_set(&d.cs, &d.node, run, c.name.c_str(), 0), 0);
        EXPECT_EQ(log.lines, c.log);
        for (size_t i = 0; i < sizeof run; ++i) ASSERT_EQ(run[i], 0xCC) << "byte " << i;
        EXPECT_EQ(d.buf, before_buf);
    }
}

// Names that differ from an existing one outside the ASCII letters are other
// names: only the 26 letters fold.
TEST_F(NamesLfnClock, OnlyAsciiLettersMakeTwoLongNamesTheSame) {
    qt::MemDir d;
    ASSERT_EQ(d.add("caf\xC3\xA9 menu.txt"), 2);
    qt::LogCapture log;
    ASSERT_EQ(d.add("CAF\xC3\x89 MENU.TXT"), 2);  // É is not é
    EXPECT_EQ(str11(d.slot(1)), "CAF\xC3\xA9M~0TXT");
    EXPECT_EQ(str11(d.slot(3)), "CAF\xC3\x89M~0TXT");
    EXPECT_TRUE(log.lines.empty()) << log.joined();
}

// The entry set of a name converted beforehand, built the way entry creation
// (shape_given false: converted once, looked up by the builder) or
// quorvex_dir_names (shape_given: shaped, and looked up, by its check) builds
// it.  0 when refused.
int add_converted(qt::MemDir &d, const std::string &name, bool shape_given) {
    // Units past the padded set are left as the buffer held them: garbage
    // there must not reach the entry set.
    uint16_t units[LFN_UNIT_BUF];
    std::fill(std::begin(units), std::end(units), static_cast<uint16_t>(0xA5A5));
    entry_name converted{};
    converted.text = name.c_str();
    converted.units = units;
    if (component_to_lfn_units(name.c_str(), units, &converted.count, &converted.padded) != 0)
        return 0;
    short_name_shape shape;
    if (shape_given) {
        if (short_name_shape_of(converted.count, &d.cs, units, &shape) == 0) converted.shape = &shape;
        converted.long_free = dir_index_has_long(&d.data, units, converted.count) == 0;
    }
    const uint32_t at = d.data.index.free_start;
    const int n = build_entry_set_from(&d.cs, &d.node, d.buf.data() + at, converted, 0);
    if (n > 0)
        dir_index_add_named_set(&d.data, at, static_cast<uint32_t>(n), units, converted.count);
    return n;
}

// A converted name gets exactly the entry set, the refusal and the lines of
// the name builder, name after name in one directory, so that aliases collide,
// families resume and long names repeat; the indexes then answer alike.
TEST_F(NamesLfnClock, ConvertedNamesBuildWhatTheNameBuilderBuilds) {
    std::vector<std::string> names = {
        "readme.txt", "README.TXT", "Readme.txt.bak", "Mixed Case Name.txt",
        "mixed case name.txt", "\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT",
        "\xE5\xA5\xBD", "\xE5\xA5\xBD.txt", "emoji \xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80",
        repeat("a", 255), repeat("a", 254) + "b", repeat("A", 255), repeat("z", 13), repeat("z", 26),
        "a b.txt", "ab.txt", "1.7.1.1.txt", "1.7.11.txt", "x.tar.gz", "xtar.gz", "...dots",
        ". lead", "trailing.dot.", "longfilename.txt", "longfi~1.txt", "longfi~0.txt",
        "+plus,comma;semi", "del\x7F.txt", "bad:name", "trailing ", "bad\xFFutf8", "..", " "};
    for (int i = 0; i < 12; ++i) names.push_back("photo_" + std::to_string(10000 + i) + ".jpeg");
    for (const bool shape_given : {false, true}) {
        SCOPED_TRACE(shape_given ? "shaped and looked up by the caller" : "converted once");
        qt::MemDir by_name(1024);
        qt::MemDir by_units(1024);
        for (const auto &name : names) {
            SCOPED_TRACE(name);
            int from_name = 0;
            int from_units = 0;
            std::vector<std::string> name_lines;
            std::vector<std::string> units_lines;
            {
                qt::LogCapture log;
                from_name = by_name.add(name);
                name_lines = log.lines;
            }
            {
                qt::LogCapture log;
                from_units = add_converted(by_units, name, shape_given);
                units_lines = log.lines;
            }
            EXPECT_EQ(from_units, from_name);
            EXPECT_EQ(units_lines, name_lines);
            ASSERT_EQ(by_units.buf, by_name.buf);
            ASSERT_EQ(by_units.data.index.free_start, by_name.data.index.free_start);
        }
        for (const auto &name : names) {
            uint16_t units[LFN_UNIT_BUF];
            int count = 0;
            int padded = 0;
            if (component_to_lfn_units(name.c_str(), units, &count, &padded) != 0) continue;
            EXPECT_EQ(dir_index_find_long(&by_units.data, units, count),
                      dir_index_find_long(&by_name.data, units, count))
                << name;
        }
    }
}

std::tm make_tm(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

struct StampCase {
    int y, mo, d, h, mi, s;
    uint16_t time;
    uint16_t date;
};

// Year field 0..127 = 1980..2107; outside it the stamp is pinned to the
// nearest end of that range.
const StampCase STAMPS[] = {
    {2024, 7, 15, 13, 45, 30, 0x6DAF, 0x58EF},
    {2024, 7, 15, 23, 59, 59, 0xBF7D, 0x58EF},
    {2024, 7, 15, 0, 0, 1, 0x0000, 0x58EF},  // seconds count in twos, rounded down
    {2024, 2, 29, 12, 0, 0, 0x6000, 0x585D},
    {1980, 1, 1, 0, 0, 0, 0x0000, 0x0021},
    {1980, 1, 1, 0, 0, 2, 0x0001, 0x0021},
    {2043, 12, 31, 8, 30, 0, 0x43C0, 0x7F9F},
    {2044, 1, 1, 0, 0, 0, 0x0000, 0x8021},
    {2099, 6, 30, 10, 20, 40, 0x5294, 0xEEDE},
    {2107, 12, 31, 23, 59, 59, 0xBF7D, 0xFF9F},
    {2107, 12, 31, 0, 0, 0, 0x0000, 0xFF9F},
    {2108, 1, 1, 0, 0, 0, 0xBF7D, 0xFF9F},
    {2500, 5, 5, 5, 5, 5, 0xBF7D, 0xFF9F},
    {1979, 12, 31, 23, 59, 59, 0x0000, 0x0021},
    {1970, 1, 1, 0, 0, 0, 0x0000, 0x0021},
    {1916, 6, 1, 12, 0, 0, 0x0000, 0x0021},
    {1900, 1, 1, 0, 0, 0, 0x0000, 0x0021},
};

TEST(NamesLfn, TimeAndDateEncodingTable) {
    for (const auto &c : STAMPS) {
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.mo) + "-" + std::to_string(c.d) + " " +
                     std::to_string(c.h) + ":" + std::to_string(c.mi) + ":" + std::to_string(c.s));
        std::tm t = make_tm(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(fat_time_encode(t), c.time);
        EXPECT_EQ(fat_date_encode(t), c.date);
    }
    // A leap second still fits the five-bit field.
    EXPECT_EQ(fat_time_encode(make_tm(2016, 12, 31, 23, 59, 60)), 0xBF7D);
}

TEST_F(NamesLfnClock, ClockReadersFollowTheFixedClock) {
    for (const auto &c : STAMPS) {
        std::tm t = make_tm(c.y, c.mo, c.d, c.h, c.mi, c.s);
        int64_t secs = static_cast<int64_t>(timegm(&t));
        SCOPED_TRACE(secs);
        plat_clock_fixed(secs);
        EXPECT_EQ(fat_time_now(), c.time);
        EXPECT_EQ(fat_date_now(), c.date);

        qt::MemDir d;
        ASSERT_EQ(d.add("stamp.txt"), 2);
        const uint8_t *e = d.slot(1);
        EXPECT_EQ(ld16(e + dir_entry::CREATE_TIME), c.time);
        EXPECT_EQ(ld16(e + dir_entry::WRITE_TIME), c.time);
        EXPECT_EQ(ld16(e + dir_entry::CREATE_DATE), c.date);
        EXPECT_EQ(ld16(e + dir_entry::ACCESS_DATE), c.date);
        EXPECT_EQ(ld16(e + dir_entry::WRITE_DATE), c.date);
    }
}

// Fixed instants far outside what the C runtimes convert still land on the
// matching end of the range: 2107-12-31 23:59:58 or 1980-01-01 00:00:00.
TEST_F(NamesLfnClock, FarInstantsStampTheEndsOfTheRange) {
    const struct {
        int64_t secs;
        uint16_t time, date;
    } cases[] = {
        {INT64_MAX, 0xBF7D, 0xFF9F},
        {67768036191676800, 0xBF7D, 0xFF9F},
        {32503680000, 0xBF7D, 0xFF9F},  // 3000-01-01
        {4354819200, 0xBF7D, 0xFF9F},   // 2108-01-01
        {-1, 0x0000, 0x0021},
        {-86400LL * 365 * 5000, 0x0000, 0x0021},
        {INT64_MIN, 0x0000, 0x0021},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secs);
        plat_clock_fixed(c.secs);
        EXPECT_EQ(fat_time_now(), c.time);
        EXPECT_EQ(fat_date_now(), c.date);
    }
}

}  // namespace
