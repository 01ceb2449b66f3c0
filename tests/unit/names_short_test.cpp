// 8.3 alias generation: the character classes, the examples of the
// alias rules with the names created before it, the entries that do and do
// not block an alias, and the search that goes on past the fill letters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "names_test_dir.h"
#include "support.h"

namespace {

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if (!r.empty()) r += ' ';
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

std::string upper11(const uint8_t *p) {
    std::string s(11, ' ');
    for (int i = 0; i < 11; ++i) s[i] = static_cast<char>(ascii_upper(p[i]));
    return s;
}

// Bytes a short name may never hold, and the two first bytes that would
// mark the slot as the end of the directory or as free.  0x05 is allowed
// in the first byte only, where it stands for a leading 0xE5.
bool clean_short_name(const uint8_t *p) {
    if (p[0] == 0x00 || p[0] == 0xE5) return false;
    for (int i = 0; i < 11; ++i) {
        uint8_t b = p[i];
        if (i == 0 && b == 0x05) continue;
        if (b < 0x20 || b == 0x7F) return false;
        if (std::strchr("\"*+,./:;<=>?[\\]|", b)) return false;
    }
    return true;
}

std::vector<uint16_t> to_units(const std::string &name, int *count) {
    std::vector<uint16_t> buf(LFN_UNIT_BUF, 0);
    int padded = 0;
    *count = -1;
    EXPECT_EQ(name_to_lfn_units(reinterpret_cast<const uint8_t *>(name.data()),
                                static_cast<int>(name.size()), buf.data(), count, &padded),
              0)
        << name;
    return buf;
}

// The aliases a directory already uses, upper-cased as they are stored;
// every candidate asked about is checked for bytes short names forbid.
struct TakenSet {
    std::set<std::string> names;
    size_t asked = 0;
    size_t unclean = 0;
    std::string first_unclean;
};

int taken_in_set(void *ctx, const uint8_t cand[11]) {
    auto *t = static_cast<TakenSet *>(ctx);
    ++t->asked;
    if (!clean_short_name(cand) && t->unclean++ == 0)
        t->first_unclean = std::string(reinterpret_cast<const char *>(cand), 11);
    return t->names.count(upper11(cand)) ? 1 : 0;
}

struct MadeName {
    int result;
    std::string out;  // the 11 bytes, upper-cased as the entry stores them
    std::vector<std::string> log;
};

MadeName make(TakenSet &taken, const std::string &name) {
    charset_ops cs{};
    charset_init(&cs);
    int count = 0;
    std::vector<uint16_t> units = to_units(name, &count);
    uint8_t out[12];
    std::memset(out, 0xCC, sizeof out);
    qt::LogCapture log;
    MadeName m;
    m.result = make_short_name_with(count, &cs, units.data(), out, taken_in_set, &taken);
    EXPECT_EQ(out[11], 0xCC) << "exactly 11 bytes are written";
    m.out = m.result == -1 ? std::string() : upper11(out);
    m.log = log.lines;
    return m;
}

std::vector<std::string> times(const std::string &name, int k) {
    return std::vector<std::string>(static_cast<size_t>(k), name);
}

TEST(NamesShort, CharacterClasses) {
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        auto c = static_cast<uint16_t>(u);
        ASSERT_EQ(is_skip_char(c), (u == 0x2E || u == 0x20) ? 1 : 0) << u;
        bool rep = u == 0x2B || u == 0x2C || u == 0x3B || u == 0x3D || u == 0x5B || u == 0x5D;
        ASSERT_EQ(is_replace_char(c), rep ? 1 : 0) << u;
    }
    struct Case {
        uint16_t unit;
        std::string bytes;
    };
    const Case cases[] = {
        {'.', ""},
        {' ', ""},
        {'+', "_"},
        {']', "_"},
        {0x7F, "_"},  // DEL is legal in long names, not in short ones
        {'a', "a"},   // not upper-cased here
        {'~', "~"},
        {0xE9, "\xC3\xA9"},
        {0x4E2D, "\xE4\xB8\xAD"},
        {0xD83D, "_"},
        {0xDE00, "_"},
    };
    charset_ops cs{};
    charset_init(&cs);
    for (const auto &c : cases) {
        uint8_t out[6];
        int n = short_name_char(&c.unit, 6, out, &cs);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)), c.bytes) << c.unit;
    }
}

// A character set that spells ASCII as itself gives such units without
// asking its to_bytes: every unit below 0x80, and the shapes and 8.3
// readings of names, come out as asking it gives them.
TEST(NamesShort, AsciiTakenAsItselfAnswersAsAskingTheCharacterSet) {
    charset_ops fast{};
    charset_init(&fast);
    charset_ops asked = fast;
    // The same spelling through another function: the set is then asked.
    asked.to_bytes = [](uint16_t unit, uint8_t *out, int maxlen) {
        return utf8_unit_to_bytes(unit, out, maxlen);
    };
    for (uint16_t u = 0; u < 0x80; ++u) {
        uint8_t a[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        uint8_t b[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(short_name_char(&u, 6, a, &fast), short_name_char(&u, 6, b, &asked)) << u;
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << u;
    }
    const std::string names[] = {
        "readme.txt", "README.TXT", "a b.txt", "ab.txt", "x.tar.gz", "+plus,comma;semi",
        "del\x7F.txt", "\xC3\xA9t\xC3\xA9.txt", "\xE5\xA5\xBD.txt", "\xF0\x9F\x98\x80.txt",
        "twelve.bytes", "thirteen.byte", "...dots", "trailing.dot.", "12345678.123", "x"};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        uint16_t units[LFN_UNIT_BUF];
        int count = 0;
        int padded = 0;
        ASSERT_EQ(component_to_lfn_units(name.c_str(), units, &count, &padded), 0);
        short_name_shape a{};
        short_name_shape b{};
        ASSERT_EQ(short_name_shape_of(count, &fast, units, &a),
                  short_name_shape_of(count, &asked, units, &b));
        EXPECT_EQ(std::memcmp(a.candidate, b.candidate, 11), 0);
        EXPECT_EQ(a.nb, b.nb);
        EXPECT_EQ(a.ne, b.ne);
        EXPECT_EQ(a.tail_pos, b.tail_pos);
        EXPECT_EQ(a.lossless, b.lossless);
        EXPECT_EQ(short_name_reads_as(count, &fast, units, a.candidate),
                  short_name_reads_as(count, &asked, units, a.candidate));
    }
}

struct Example {
    std::string name;
    std::vector<std::string> before;  // made earlier in the same directory
    int result;
    std::string alias;  // 11 bytes, upper-cased; empty when there is none
    std::string log;    // the one line logged, if any
};

std::vector<Example> alias_examples() {
    const std::string lfn = "Long File Name.txt";
    std::vector<Example> t = {
        {"readme.txt", {}, 0, "README  TXT", ""},
        {"README.TXT", {"readme.txt"}, 1, "", "the file README  TXT exit!!\n"},
        {"Readme.txt", {"readme.txt"}, 1, "", "the file Readme  txt exit!!\n"},
        {lfn, {}, 0, "LONGFI~0TXT", ""},
        {"a.b.c", {}, 0, "AB      C  ", ""},
        {".hidden", {}, 0, "HIDDEN     ", ""},
        {".txt", {}, 0, "TXT        ", ""},
        {"name.", {}, 0, "NAME       ", ""},
        {"name with spaces", {}, 0, "NAMEWI~0   ", ""},
        {"abcdefgh.txt", {}, 0, "ABCDEFGHTXT", ""},
        {"abcdefghi.txt", {}, 0, "ABCDEF~0TXT", ""},
        {"abcdefgh .txt", {}, 0, "ABCDEF~0TXT", ""},
        {"abc.defg", {}, 0, "ABC~0   DEF", ""},
        {"a.jpeg", {}, 0, "A~0     JPE", ""},
        {"a+b,c;d=e[f]g.t+t", {}, 0, "A_B_C_~0T_T", ""},
        {"a.tx t", {}, 0, "A       TXT", ""},
        {"...", {}, -1, "", ""},

        {"caf\xC3\xA9.txt", {}, 0, "CAF\xC3\xA9   TXT", ""},
        {"abcdef\xC3\xA9.txt", {}, 0, "ABCDEF\xC3\xA9TXT", ""},
        {"abcdefg\xC3\xA9.txt", {}, 0, "ABCDEF~0TXT", ""},
        {"abcde\xC3\xA9" "1234.txt", {}, 0, "ABCDE~0 TXT", ""},
        {"abcd\xE4\xB8\xAD" "xyz.txt", {}, 0, "ABCD~0\xAD TXT", ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4"
         "\xE3\x83\xAB.txt",
         {}, 0, "\xE6\x97\xA5\xE6\x9C\xAC~0TXT", ""},
        {"\xE5\xA5\xBD.txt", {}, 0, "\x05\xA5\xBD     TXT", ""},
        {"\xF0\x9F\x98\x80.txt", {}, 0, "__      TXT", ""},
        {"a.ab\xC3\xA9", {}, 0, "A~0     AB ", ""},

        // Edge cases of the same rules.
        {"", {}, -1, "", ""},
        {". .", {}, -1, "", ""},
        {"  leading", {}, 0, "LEADING    ", ""},
        {".a.b.c.d", {}, 0, "ABC     D  ", ""},
        {"abcdefg.txt", {}, 0, "ABCDEFG TXT", ""},
        {"a.b\xC3\xA9", {}, 0, "A       B\xC3\xA9", ""},  // three extension bytes, last unit
        {"a.txtx", {}, 0, "A~0     TXT", ""},
        {"a\x7F" "b.txt", {}, 0, "A_B     TXT", ""},
        {"\xE5\xA5\xBD\xE5\xA5\xBD\xE5\xA5\xBD.txt", {}, 0, "\x05\xA5\xBD\xE5\xA5\xBD~0TXT", ""},
        {"abcdefghi.txt", times("abcdefghi.txt", 9), 0, "ABCDE~08TXT", ""},
        {"abc.defg", times("abc.defg", 8), 0, "ABC~8   DEF", ""},
        {"abc.defg", times("abc.defg", 9), 0, "AB~08   DEF", ""},
        {"abc.defg", times("abc.defg", 18), 0, "A~088   DEF", ""},
        {"abc.defg", times("abc.defg", 26), 0, "A~888   DEF", ""},
        {"abc.defg", times("abc.defg", 27), 0, "AAAAAA~0AAA", ""},
        {"abc.defg", times("abc.defg", 28), 0, "AAAAAA~1AAA", ""},
        {"a.jpeg", times("a.jpeg", 9), 0, "AAAAAA~0AAA", ""},
    };
    // The same lossy name again and again: the digit runs to 8, then the
    // tail moves left with the 8 of the previous series behind it.
    for (int k = 2; k <= 9; ++k)
        t.push_back({lfn, times(lfn, k - 1), 0, "LONGFI~" + std::to_string(k - 1) + "TXT", ""});
    for (int k = 10; k <= 14; ++k)
        t.push_back({lfn, times(lfn, k - 1), 0, "LONGF~" + std::to_string(k - 10) + "8TXT", ""});
    return t;
}

TEST(NamesShort, AliasExamples) {
    for (const auto &ex : alias_examples()) {
        SCOPED_TRACE(ex.name + " after " + std::to_string(ex.before.size()) + " earlier names");
        TakenSet taken;
        for (const auto &b : ex.before) {
            MadeName m = make(taken, b);
            ASSERT_EQ(m.result, 0) << b;
            ASSERT_TRUE(taken.names.insert(m.out).second) << "alias given twice: " << m.out;
        }
        MadeName m = make(taken, ex.name);
        EXPECT_EQ(m.result, ex.result);
        if (ex.result == 0) {
            EXPECT_EQ(m.out, ex.alias) << hex(m.out) << " want " << hex(ex.alias);
        }
        std::vector<std::string> want_log;
        if (!ex.log.empty()) want_log.push_back(ex.log);
        EXPECT_EQ(m.log, want_log);
        EXPECT_EQ(taken.unclean, 0u) << "candidate " << hex(taken.first_unclean);
    }
}

// An entry blocks an alias only when its attribute is exactly that of a file
// (0x20) or of a directory (0x10); case is folded for the 26 ASCII letters.
TEST(NamesShort, AttributeDecidesWhetherAnEntryBlocks) {
    struct Case {
        uint8_t attr;
        std::string stored;  // 11 bytes in the existing entry
        uint32_t slot;
        std::string name;
        int result;
        std::string alias;  // upper-cased; for result 1 the logged candidate
    };
    const Case cases[] = {
        {0x20, "README  TXT", 0, "readme.txt", 1, "readme  txt"},
        {0x10, "README  TXT", 0, "readme.txt", 1, "readme  txt"},
        {0x20, "readme  txt", 5, "ReadMe.TXT", 1, "ReadMe  TXT"},
        {0x10, "DOCS       ", 127, "docs", 1, "docs       "},
        {0x21, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x30, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x11, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x22, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x08, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x0F, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x00, "README  TXT", 0, "readme.txt", 0, "README  TXT"},
        {0x20, "LONGFI~0TXT", 3, "Long File Name.txt", 0, "LONGFI~1TXT"},
        {0x10, "LONGFI~0TXT", 3, "Long File Name.txt", 0, "LONGFI~1TXT"},
        {0x21, "LONGFI~0TXT", 3, "Long File Name.txt", 0, "LONGFI~0TXT"},
        {0x20, "CAF\xC3\x89   TXT", 0, "caf\xC3\xA9.txt", 0, "CAF\xC3\xA9   TXT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " beside " + c.stored + " attr " + std::to_string(c.attr));
        qt::MemDir d;
        std::memcpy(d.slot(c.slot), c.stored.data(), 11);
        d.slot(c.slot)[dir_entry::ATTR] = c.attr;
        d.reindex();
        bool blocks = c.attr == 0x20 || c.attr == 0x10;
        EXPECT_EQ(short_name_exists(&d.cs, &d.node, reinterpret_cast<const uint8_t *>(c.stored.data())),
                  blocks ? 1 : 0);

        int count = 0;
        std::vector<uint16_t> units = to_units(c.name, &count);
        uint8_t out[12] = {};
        qt::LogCapture log;
        EXPECT_EQ(make_short_name(&d.node, count, &d.cs, units.data(), out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(upper11(out), c.alias);
            EXPECT_TRUE(log.lines.empty()) << log.joined();
        } else {
            EXPECT_EQ(log.lines, std::vector<std::string>{"the file " + c.alias + " exit!!\n"});
        }
    }
}

// Once every fill letter is used the search goes on with tails of one to six
// digits on the name's own base and extension, and gives up only when the
// last of those is taken too.
TEST(NamesShort, SearchGoesOnPastTheFillLetters) {
    struct Case {
        std::string name;
        std::string only_free;  // the one candidate not taken
    };
    const Case cases[] = {
        {"abcdefghij.txt", "ABCDEF~3TXT"},
        {"abcdefghij.txt", "A~888888TXT"},  // last of the first series
        {"abcdefghij.txt", "AAAAAA~0AAA"},
        {"abcdefghij.txt", "ZZZZZZ~0ZZZ"},
        {"abcdefghij.txt", "Z~888888ZZZ"},  // last fill-letter candidate
        {"abcdefghij.txt", "ABCDEF~9TXT"},
        {"abcdefghij.txt", "ABCDE~10TXT"},
        {"abcdefghij.txt", "ABCD~100TXT"},
        {"abcdefghij.txt", "AB~12345TXT"},
        {"abcdefghij.txt", "A~999999TXT"},
        {"abc.defg", "ABC~9   DEF"},
        {"abc.defg", "ABC~1000DEF"},
        {"abc.defg", "A~999999DEF"},
        {"a.jpeg", "A~9     JPE"},
        {"\xE5\xA5\xBD\xE5\xA5\xBD\xE5\xA5\xBD.txt", "\x05\xA5\xBD\xE5\xA5\xBD~9TXT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " -> " + c.only_free);
        // Everything is taken except the one candidate.
        struct Ctx {
            std::string free;
            size_t unclean;
        } ctx{c.only_free, 0};
        auto all_but_one = [](void *p, const uint8_t cand[11]) -> int {
            auto *x = static_cast<Ctx *>(p);
            if (!clean_short_name(cand)) ++x->unclean;
            return upper11(cand) == x->free ? 0 : 1;
        };
        charset_ops cs{};
        charset_init(&cs);
        int count = 0;
        std::vector<uint16_t> units = to_units(c.name, &count);
        uint8_t out[11];
        ASSERT_EQ(make_short_name_with(count, &cs, units.data(), out, all_but_one, &ctx), 0);
        EXPECT_EQ(upper11(out), c.only_free);
        EXPECT_EQ(ctx.unclean, 0u);
    }
}

TEST(NamesShort, SearchEndsWhenEveryCandidateIsTaken) {
    const std::string names[] = {"abcdefghij.txt", "abc.defg", "a.jpeg",
                                 "\xE5\xA5\xBD+a;b=[c]\x7F.t,x"};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        struct Ctx {
            size_t asked;
            size_t unclean;
            std::string last;
        } ctx{0, 0, {}};
        auto everything = [](void *p, const uint8_t cand[11]) -> int {
            auto *x = static_cast<Ctx *>(p);
            ++x->asked;
            if (!clean_short_name(cand)) ++x->unclean;
            x->last.assign(reinterpret_cast<const char *>(cand), 11);
            return 1;
        };
        charset_ops cs{};
        charset_init(&cs);
        int count = 0;
        std::vector<uint16_t> units = to_units(name, &count);
        uint8_t out[11];
        qt::LogCapture log;
        EXPECT_EQ(make_short_name_with(count, &cs, units.data(), out, everything, &ctx), -1);
        EXPECT_TRUE(log.lines.empty()) << "the caller logs the failure";
        EXPECT_EQ(ctx.unclean, 0u);
        // At least the nine of a one-byte base's first series, 54 for each of
        // the 26 fill letters, then every digit tail.
        EXPECT_GE(ctx.asked, 9u + 26u * 54u + 999999u);
        EXPECT_EQ(ctx.last.substr(1, 7), "~999999") << hex(ctx.last);
    }
}

}  // namespace
