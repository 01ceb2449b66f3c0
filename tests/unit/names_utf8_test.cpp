// UTF-8 decoding and encoding, UTF-8 to UTF-16 conversion, the padded
// long-name chunks, the "utf8" character-set record and the ASCII-folding
// name comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "names/names.h"
#include "support.h"

namespace {

using bytes = std::vector<uint8_t>;
using units = std::vector<uint16_t>;

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

constexpr uint32_t UNTOUCHED_CP = 0xDEADBEEF;
constexpr uint16_t GUARD_UNIT = 0xA5A5;
constexpr uint8_t GUARD_BYTE = 0xCC;

struct DecodeCase {
    const char *what;
    bytes in;
    int n;  // bytes available; -1 = all of in
    int result;
    uint32_t cp;
};

TEST(NamesUtf8, DecodeCharTable) {
    const DecodeCase cases[] = {
        {"ASCII letter", {0x41}, -1, 1, 0x41},
        {"NUL is a character", {0x00}, -1, 1, 0x00},
        {"largest one-byte", {0x7F}, -1, 1, 0x7F},
        {"e acute", {0xC3, 0xA9}, -1, 2, 0xE9},
        {"smallest two-byte", {0xC2, 0x80}, -1, 2, 0x80},
        {"largest two-byte", {0xDF, 0xBF}, -1, 2, 0x7FF},
        {"euro sign", {0xE2, 0x82, 0xAC}, -1, 3, 0x20AC},
        {"smallest three-byte", {0xE0, 0xA0, 0x80}, -1, 3, 0x800},
        {"just below the surrogates", {0xED, 0x9F, 0xBF}, -1, 3, 0xD7FF},
        {"just above the surrogates", {0xEE, 0x80, 0x80}, -1, 3, 0xE000},
        {"largest three-byte", {0xEF, 0xBF, 0xBF}, -1, 3, 0xFFFF},
        {"grinning face", {0xF0, 0x9F, 0x98, 0x80}, -1, 4, 0x1F600},
        {"smallest four-byte", {0xF0, 0x90, 0x80, 0x80}, -1, 4, 0x10000},
        {"largest scalar value", {0xF4, 0x8F, 0xBF, 0xBF}, -1, 4, 0x10FFFF},
        {"trailing bytes are not consumed", {0xC3, 0xA9, 0x41}, -1, 2, 0xE9},

        {"overlong NUL", {0xC0, 0x80}, -1, -1, 0},
        {"overlong two-byte", {0xC1, 0xBF}, -1, -1, 0},
        {"overlong three-byte NUL", {0xE0, 0x80, 0x80}, -1, -1, 0},
        {"overlong three-byte", {0xE0, 0x9F, 0xBF}, -1, -1, 0},
        {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, -1, -1, 0},
        {"first surrogate", {0xED, 0xA0, 0x80}, -1, -1, 0},
        {"last surrogate", {0xED, 0xBF, 0xBF}, -1, -1, 0},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, -1, -1, 0},
        {"four-byte lead F5", {0xF5, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"five-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"six-byte form", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"stray continuation 80", {0x80, 0x80, 0x80}, -1, -1, 0},
        {"stray continuation BF", {0xBF}, -1, -1, 0},
        {"lead FE", {0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"lead FF", {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"cut off: C3 with one byte available", {0xC3, 0xA9}, 1, -1, 0},
        {"cut off: three-byte form with two available", {0xE2, 0x82, 0xAC}, 2, -1, 0},
        {"cut off: four-byte form with three available", {0xF0, 0x9F, 0x98, 0x80}, 3, -1, 0},
        {"C3 followed by a letter", {0xC3, 0x41}, -1, -1, 0},
        {"second continuation missing", {0xE2, 0x82, 0x41}, -1, -1, 0},
        {"continuation with 11xxxxxx", {0xC3, 0xC3}, -1, -1, 0},
        {"nothing available", {0x41}, 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.in));
        uint32_t cp = UNTOUCHED_CP;
        int n = c.n < 0 ? static_cast<int>(c.in.size()) : c.n;
        EXPECT_EQ(utf8_decode_char(c.in.data(), n, &cp), c.result);
        // A failure stores nothing.
        EXPECT_EQ(cp, c.result > 0 ? c.cp : UNTOUCHED_CP);
    }
}

struct EncodeCase {
    uint32_t cp;
    int maxlen;
    int result;
    bytes out;
};

TEST(NamesUtf8, EncodeCharTable) {
    const EncodeCase cases[] = {
        {0x00, 6, 1, {0x00}},
        {0x41, 1, 1, {0x41}},
        {0x7F, 6, 1, {0x7F}},
        {0x80, 6, 2, {0xC2, 0x80}},
        {0xE9, 2, 2, {0xC3, 0xA9}},
        {0xE9, 1, -1, {}},
        {0x7FF, 6, 2, {0xDF, 0xBF}},
        {0x800, 6, 3, {0xE0, 0xA0, 0x80}},
        {0x4E2D, 3, 3, {0xE4, 0xB8, 0xAD}},
        {0x4E2D, 2, -1, {}},
        {0xD7FF, 6, 3, {0xED, 0x9F, 0xBF}},
        {0xD800, 6, -1, {}},
        {0xDBFF, 6, -1, {}},
        {0xDC00, 6, -1, {}},
        {0xDFFF, 6, -1, {}},
        {0xE000, 6, 3, {0xEE, 0x80, 0x80}},
        {0xFFFF, 6, 3, {0xEF, 0xBF, 0xBF}},
        {0x10000, 6, 4, {0xF0, 0x90, 0x80, 0x80}},
        {0x1F600, 4, 4, {0xF0, 0x9F, 0x98, 0x80}},
        {0x1F600, 3, -1, {}},
        {0x10FFFF, 6, 4, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x110000, 6, -1, {}},
        {0x7FFFFFFF, 6, -1, {}},
        {0xFFFFFFFF, 6, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("U+" + std::to_string(c.cp) + " maxlen " + std::to_string(c.maxlen));
        uint8_t buf[8];
        std::memset(buf, GUARD_BYTE, sizeof buf);
        int r = utf8_encode_char(c.cp, buf, c.maxlen);
        ASSERT_EQ(r, c.result);
        if (r > 0) {
            EXPECT_EQ(hex(buf, static_cast<size_t>(r)), hex(c.out));
        }
        // Never beyond the sequence, nor beyond maxlen.
        size_t limit = r > 0 ? static_cast<size_t>(r) : 0;
        for (size_t i = limit; i < sizeof buf; ++i) EXPECT_EQ(buf[i], GUARD_BYTE) << "byte " << i;
    }
    EXPECT_EQ(utf8_encode_char(0x41, nullptr, 6), 0);
    EXPECT_EQ(utf8_encode_char(0x110000, nullptr, 6), 0);
}

// Every scalar value survives encoding and decoding with the length of its
// row; every surrogate code point is refused by the encoder.
TEST(NamesUtf8, EveryScalarValueRoundTrips) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        uint8_t buf[6];
        int r = utf8_encode_char(cp, buf, 6);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            ASSERT_EQ(r, -1) << cp;
            continue;
        }
        int want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(r, want) << cp;
        uint32_t back = UNTOUCHED_CP;
        ASSERT_EQ(utf8_decode_char(buf, r, &back), want) << cp;
        ASSERT_EQ(back, cp);
        // One byte short of the sequence is a cut-off form.
        ASSERT_EQ(utf8_decode_char(buf, r - 1, &back), -1) << cp;
    }
}

struct ToUtf16Case {
    const char *what;
    bytes in;
    int n;  // -1 = all of in
    int result;
    units out;  // units expected in the output, also when the result is -1
};

TEST(NamesUtf8, ToUtf16Table) {
    const ToUtf16Case cases[] = {
        {"empty", {}, 0, 0, {}},
        {"n of 0 reads nothing", {'a', 'b'}, 0, 0, {}},
        {"stops after n bytes", {'a', 'b'}, 1, 1, {'a'}},
        {"stops at a zero byte", {'a', 0, 'b'}, 3, 1, {'a'}},
        {"mixed widths",
         {'x', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
         -1,
         5,
         {'x', 0xE9, 0x20AC, 0xD83D, 0xDE00}},
        {"smallest pair", {0xF0, 0x90, 0x80, 0x80}, -1, 2, {0xD800, 0xDC00}},
        {"largest pair", {0xF4, 0x8F, 0xBF, 0xBF}, -1, 2, {0xDBFF, 0xDFFF}},
        {"DEL and controls pass through", {0x7F, 0x01, 0x1F}, -1, 3, {0x7F, 0x01, 0x1F}},
        {"sequence cut by n", {'a', 0xC3, 0xA9}, 2, -1, {'a'}},
        {"bad sequence keeps earlier units", {'a', 0xC3, 0x41, 'b'}, -1, -1, {'a'}},
        {"overlong form", {0xC0, 0xAF}, -1, -1, {}},
        {"encoded surrogate", {0xED, 0xA0, 0xBD}, -1, -1, {}},
        {"stray continuation byte", {'a', 'b', 0x80}, -1, -1, {'a', 'b'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.in));
        uint16_t out[16];
        for (auto &u : out) u = GUARD_UNIT;
        int n = c.n < 0 ? static_cast<int>(c.in.size()) : c.n;
        EXPECT_EQ(utf8_to_utf16(c.in.data(), n, out), c.result);
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << "unit " << i;
        // No terminator, nothing past the units written.
        for (size_t i = c.out.size(); i < 16; ++i) EXPECT_EQ(out[i], GUARD_UNIT) << "unit " << i;
    }
}

std::string repeat(const std::string &s, int k) {
    std::string r;
    for (int i = 0; i < k; ++i) r += s;
    return r;
}

struct LfnUnitsCase {
    const char *what;
    std::string name;
    int result;
    int units;   // UTF-16 units of the name
    int padded;  // rounded up to whole chunks of 13
};

TEST(NamesUtf8, LfnUnitsPaddingTable) {
    const std::string e_acute = "\xC3\xA9";
    const std::string face = "\xF0\x9F\x98\x80";  // two units
    const LfnUnitsCase cases[] = {
        {"empty name", "", 0, 0, 0},
        {"one unit", "x", 0, 1, 13},
        {"12 units: only the terminator", repeat("a", 12), 0, 12, 13},
        {"13 units: no padding at all", repeat("a", 13), 0, 13, 13},
        {"14 units", repeat("a", 14), 0, 14, 26},
        {"25 units", repeat("a", 25), 0, 25, 26},
        {"26 units", repeat("a", 26), 0, 26, 26},
        {"254 units", repeat("a", 254), 0, 254, 260},
        {"255 units", repeat("a", 255), 0, 255, 260},
        {"256 units", repeat("a", 256), -1, 0, 0},
        {"255 two-byte characters", repeat(e_acute, 255), 0, 255, 260},
        {"256 two-byte characters", repeat(e_acute, 256), -1, 0, 0},
        {"pairs count as two units", repeat(face, 7), 0, 14, 26},
        {"127 pairs and a letter", repeat(face, 127) + "a", 0, 255, 260},
        {"128 pairs", repeat(face, 128), -1, 0, 0},
        {"more bytes than the scratch buffer holds", repeat("a", 3000), -1, 0, 0},
        {"more pairs than the scratch buffer holds", repeat(face, 300), -1, 0, 0},
        {"invalid sequence", "ab\xC3(", -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> buf(LFN_UNIT_BUF, GUARD_UNIT);
        int u = -7;
        int p = -7;
        int r = name_to_lfn_units(reinterpret_cast<const uint8_t *>(c.name.data()),
                                  static_cast<int>(c.name.size()), buf.data(), &u, &p);
        ASSERT_EQ(r, c.result);
        if (r != 0) continue;
        EXPECT_EQ(u, c.units);
        EXPECT_EQ(p, c.padded);
        for (int i = 0; i < c.units; ++i) EXPECT_NE(buf[i], GUARD_UNIT) << "unit " << i;
        if (c.padded > c.units) {
            EXPECT_EQ(buf[c.units], 0x0000);
        }
        for (int i = c.units + 1; i < c.padded; ++i) EXPECT_EQ(buf[i], 0xFFFF) << "unit " << i;
        for (int i = c.padded; i < LFN_UNIT_BUF; ++i) ASSERT_EQ(buf[i], GUARD_UNIT) << "unit " << i;
    }
}

struct ToBytesCase {
    uint16_t unit;
    int maxlen;
    int result;
    bytes out;  // on failure: what stands in the buffer ("?" or nothing)
};

TEST(NamesUtf8, ToBytesTable) {
    const ToBytesCase cases[] = {
        {0x0041, 6, 1, {0x41}},
        {0x0041, 1, 1, {0x41}},
        {0x0000, 6, 1, {0x00}},
        {0x00E9, 2, 2, {0xC3, 0xA9}},
        {0x00E9, 1, -1, {'?'}},
        {0x4E2D, 6, 3, {0xE4, 0xB8, 0xAD}},
        {0x4E2D, 2, -1, {'?'}},
        {0xFFFF, 6, 3, {0xEF, 0xBF, 0xBF}},
        {0xD83D, 6, -1, {'?'}},
        {0xDE00, 6, -1, {'?'}},
        {0x4E2D, 0, -1, {}},
        {0x0041, -1, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("unit " + std::to_string(c.unit) + " maxlen " + std::to_string(c.maxlen));
        uint8_t buf[8];
        std::memset(buf, GUARD_BYTE, sizeof buf);
        EXPECT_EQ(utf8_unit_to_bytes(c.unit, buf, c.maxlen), c.result);
        EXPECT_EQ(hex(buf, c.out.size()), hex(c.out));
        for (size_t i = c.out.size(); i < sizeof buf; ++i) EXPECT_EQ(buf[i], GUARD_BYTE) << "byte " << i;
    }
    EXPECT_EQ(utf8_unit_to_bytes(0x41, nullptr, 6), 0);
}

struct ToUnitCase {
    bytes in;
    int result;
    uint16_t unit;
};

TEST(NamesUtf8, ToUnicodeTable) {
    const ToUnitCase cases[] = {
        {{0x41}, 1, 0x41},
        {{0xC3, 0xA9}, 2, 0xE9},
        {{0xEF, 0xBF, 0xBF}, 3, 0xFFFF},
        {{0xF0, 0x9F, 0x98, 0x80}, -1, '?'},  // beyond one unit
        {{0xC0, 0x80}, -1, '?'},
        {{0xED, 0xA0, 0x80}, -1, '?'},
        {{0xC3}, -1, '?'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.in));
        uint16_t u = GUARD_UNIT;
        EXPECT_EQ(utf8_bytes_to_unit(c.in.data(), static_cast<int>(c.in.size()), &u), c.result);
        EXPECT_EQ(u, c.unit);
    }
}

TEST(NamesUtf8, CharsetRecordIsUtf8WithIdentityTables) {
    charset_ops cs;
    std::memset(&cs, 0x5A, sizeof cs);
    // A scribbled table is rewritten by every installation.
    identity_case_table['a'] = 'A';
    EXPECT_EQ(charset_init(&cs), 0);
    EXPECT_STREQ(cs.charset, "utf8");
    EXPECT_EQ(cs.to_bytes, &utf8_unit_to_bytes);
    EXPECT_EQ(cs.to_unicode, &utf8_bytes_to_unit);
    EXPECT_EQ(cs.lower, identity_case_table);
    EXPECT_EQ(cs.upper, identity_case_table);
    EXPECT_EQ(cs.next, nullptr);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(identity_case_table[i], i);

    charset_ops other{};
    EXPECT_EQ(charset_init(&other), 0);
    EXPECT_EQ(other.lower, cs.lower) << "all volumes share one table";
}

TEST(NamesUtf8, AsciiUpperFoldsOnlyTheLetters) {
    for (int c = 0; c < 256; ++c) {
        int want = (c >= 'a' && c <= 'z') ? c - 32 : c;
        EXPECT_EQ(ascii_upper(static_cast<uint8_t>(c)), want) << c;
    }
}

struct EqualCase {
    std::string a;
    std::string b;
    int result;
};

TEST(NamesUtf8, NameEqualTable) {
    const EqualCase cases[] = {
        {"ReadMe", "README", 1},
        {"readme", "readme", 1},
        {"", "", 1},
        {"z", "Z", 1},
        {"README  TXT", "readme  txt", 1},
        {"docs", "doc", 0},
        {"abc", "abd", 0},
        {"\xC3\xA9", "\xC3\x89", 0},  // é and É: bytes above 0x7F never fold
        {"\xE0", "\xC0", 0},
        {"@", "`", 0},  // differ by 0x20 but are not letters
        {"[", "{", 0},
        {"^", "~", 0},
        {"a b", "a_b", 0},
    };
    charset_ops cs{};
    charset_init(&cs);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        const auto *a = reinterpret_cast<const uint8_t *>(c.a.data());
        const auto *b = reinterpret_cast<const uint8_t *>(c.b.data());
        int al = static_cast<int>(c.a.size());
        int bl = static_cast<int>(c.b.size());
        EXPECT_EQ(name_equal(&cs, a, al, b, bl), c.result);
        EXPECT_EQ(name_equal(&cs, b, bl, a, al), c.result);
        EXPECT_EQ(name_equal(nullptr, a, al, b, bl), c.result) << "the record is not consulted";
    }
    // Lengths are compared first: a name of other length is never read.
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(name_equal(&cs, abc, 3, nullptr, 4), 0);
}

TEST(NamesUtf8, ConversionsWriteNoLogLines) {
    qt::LogCapture log;
    uint16_t out[LFN_UNIT_BUF];
    int u = 0;
    int p = 0;
    const uint8_t bad[] = {0xC3, 0x41};
    EXPECT_EQ(utf8_to_utf16(bad, 2, out), -1);
    EXPECT_EQ(name_to_lfn_units(bad, 2, out, &u, &p), -1);
    uint8_t b[6];
    EXPECT_EQ(utf8_unit_to_bytes(0xD800, b, 6), -1);
    EXPECT_TRUE(log.lines.empty()) << log.joined();
}

}  // namespace
