// The command's rules for what of a tree goes on the volume: names one
// directory cannot hold side by side (the case-folding table against the
// Unicode data it was made from, and the clash policies error, skip and
// rename, with results that depend only on the set of names), and the
// --exclude patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "casefold.h"
#include "clash.h"
#include "exclude.h"
#include "partition_type.h"
#include "volume_id.h"
#include "support.h"

namespace {

// Both CliCaseFold tests that need this file skip when it cannot be opened, so a machine without
// it still gets a green run with the table unchecked.
const char *const case_folding_txt = "/usr/share/unicode/CaseFolding.txt";

// Binary mode keeps line ends as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened gives an empty string, so the caller sees a mismatch rather than an
// error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every line of the Unicode data: the simple foldings (C, S) are the table's,
// the full and Turkic ones (F, T) are not simple foldings and leave a code
// point that has no C or S line as it is ("ß" stays "ß").
TEST(CliCaseFold, EveryCodePointFoldsAsTheUnicodeDataSays) {
    std::ifstream in(case_folding_txt);
    if (!in) GTEST_SKIP() << case_folding_txt << " is missing (Debian package unicode-data)";
    std::map<uint32_t, uint32_t> simple;
    std::vector<uint32_t> other;
    std::string line;
    while (std::getline(in, line)) {
        // Without a "#", find returns npos and substr keeps the whole line. Blank and comment-only
        // lines have no ";" left after the cut and drop out at the next test.
        line = line.substr(0, line.find('#'));
        if (line.find(';') == std::string::npos) continue;
        unsigned code = 0, target = 0;
        char status = 0;
        // "0041; C; 0061;" gives code 0x41, status C and target 0x61. A full folding lists several
        // targets and only the first is read, which does no harm because such lines use the code
        // alone.
        if (std::sscanf(line.c_str(), "%x; %c; %x", &code, &status, &target) != 3) continue;
        if (status == 'C' || status == 'S')
            simple[code] = target;
        else
            other.push_back(code);
    }
    // An empty or misread file would leave the loops over the parsed lines with nothing to check,
    // so the test ends here unless enough simple foldings were found.
    ASSERT_GT(simple.size(), 1400u);
    for (const auto &[code, target] : simple)
        EXPECT_EQ(qcli::fold_code_point(code), target) << std::hex << code;
    for (uint32_t code : other)
        if (!simple.count(code)) EXPECT_EQ(qcli::fold_code_point(code), code) << std::hex << code;
    // Code points without any folding, between and around the table's runs.
    for (uint32_t code = 0; code < 0x20000; ++code)
        if (!simple.count(code)) ASSERT_EQ(qcli::fold_code_point(code), code) << std::hex << code;
    // The last Unicode code point, far above the range swept above, must also come back unchanged.
    EXPECT_EQ(qcli::fold_code_point(0x10FFFF), 0x10FFFFu);
}

// The committed table is what its generator makes of the installed data.
TEST(CliCaseFold, CommittedTableIsWhatTheGeneratorMakes) {
    if (!std::ifstream(case_folding_txt)) GTEST_SKIP() << case_folding_txt << " is missing";
    const std::string tools = std::string(QUORVEX_SOURCE_DIR) + "/tools/quorvex/";
    qt::CmdResult r = qt::run("python3 " + qt::sh_quote(tools + "make_casefold_table.py") + " " +
                              case_folding_txt);
    // A generator that fails ends the test with its own output, before that output could be
    // compared as if it were a table.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, read_file(tools + "casefold_table.inc"))
        << "run tools/quorvex/make_casefold_table.py again";
}

// Two names count as the same when their keys are equal. Non-ASCII names are spelled as UTF-8
// bytes, so the result does not hang on the encoding the compiler assumes for the source.
TEST(CliCaseFold, Keys) {
    using qcli::fold_key;
    EXPECT_EQ(fold_key("Makefile"), fold_key("makefile"));
    EXPECT_EQ(fold_key("\xC3\x84.txt"), fold_key("\xC3\xA4.TXT"));         // Ä ä
    EXPECT_EQ(fold_key("\xE2\x84\xAA"), fold_key("k"));                    // Kelvin sign
    EXPECT_EQ(fold_key("\xCE\xA3"), fold_key("\xCF\x82"));                 // Σ ς
    EXPECT_EQ(fold_key("\xE1\xBA\x9E"), fold_key("\xC3\x9F"));             // ẞ ß
    EXPECT_NE(fold_key("\xC3\x9F"), fold_key("SS"));                       // ß is no simple fold of SS
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // "e" would become part of the escape after "\x9".
    EXPECT_NE(fold_key("stra\xC3\x9F" "e"), fold_key("STRASSE"));
    EXPECT_EQ(fold_key("\xF0\x90\x90\x80"), fold_key("\xF0\x90\x90\xA8"));  // Deseret, beyond U+FFFF
    EXPECT_NE(fold_key("\xC3"), fold_key("\xC3\x83"));                     // a stray byte stays apart
    // Neither byte can occur in UTF-8. If both were decoded to one replacement character, two
    // different names would get the same key.
    EXPECT_NE(fold_key("a\xFF"), fold_key("a\xFE"));
}

// ---- policies ------------------------------------------------------------------

// What each name becomes: "keep", "clash:FIRST", "skip:FIRST", "rename:NEW".
std::map<std::string, std::string> outcome(const std::vector<std::string> &names,
                                           qcli::clash_policy p) {
    using A = qcli::clash_verdict::action;
    // Verdicts run parallel to the names: verdict i belongs to names[i], and "first" is an index
    // into the same list. Turning that index into a name and keying the result by name makes
    // outcomes comparable between listing orders. The names must be distinct, or a later one would
    // overwrite an earlier one's entry.
    const auto verdicts = qcli::settle_clashes(names, p);
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto &v = verdicts[i];
        switch (v.what) {
        case A::keep:
            // The map records only "keep", so the unchanged spelling has to be checked here.
            EXPECT_EQ(v.stored_as, names[i]);
            out[names[i]] = "keep";
            break;
        case A::clash: out[names[i]] = "clash:" + names[v.first]; break;
        case A::skip: out[names[i]] = "skip:" + names[v.first]; break;
        case A::rename: out[names[i]] = "rename:" + v.stored_as; break;
        }
    }
    return out;
}

TEST(CliClash, Table) {
    using P = qcli::clash_policy;
    struct Row {
        const char *what;
        std::vector<std::string> names;
        P policy;
        // One entry for each name, in the notation of outcome().
        std::map<std::string, std::string> expect;
    };
    // In each clashing group the name lowest in unsigned byte order is kept, so "Makefile" wins
    // over "makefile" and "k.txt" over the Kelvin sign. Renamed ones are numbered from 2 in the
    // same order: "ReadMe (2)", then "readme (3)". A number is passed over when its name folds to
    // a given one: for "a.txt", 2 is taken by "a (2).txt" and 3 by "A (3).TXT", which leaves "a
    // (4).txt".
    const Row rows[] = {
        {"ASCII case", {"makefile", "Makefile"}, P::error,
         {{"Makefile", "keep"}, {"makefile", "clash:Makefile"}}},
        {"ASCII case", {"makefile", "Makefile"}, P::skip,
         {{"Makefile", "keep"}, {"makefile", "skip:Makefile"}}},
        {"ASCII case", {"makefile", "Makefile"}, P::rename,
         {{"Makefile", "keep"}, {"makefile", "rename:makefile (2)"}}},
        {"non-ASCII letters", {"\xC3\xA4.txt", "\xC3\x84.txt"}, P::error,
         {{"\xC3\x84.txt", "keep"}, {"\xC3\xA4.txt", "clash:\xC3\x84.txt"}}},
        {"non-ASCII letters", {"\xC3\x89", "\xC3\xA9"}, P::rename,
         {{"\xC3\x89", "keep"}, {"\xC3\xA9", "rename:\xC3\xA9 (2)"}}},
        {"Cyrillic", {"\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB"},
         P::error,
         {{"\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB", "keep"},
          {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", "clash:\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB"}}},
        {"Kelvin sign folds to k", {"\xE2\x84\xAA.txt", "k.txt"}, P::skip,
         {{"k.txt", "keep"}, {"\xE2\x84\xAA.txt", "skip:k.txt"}}},
        {"equal after folding only: sigma and final sigma",
         {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
          "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
         P::rename,
         {{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "keep"},
          {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "rename:\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 (2)"},
          {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "rename:\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83 (3)"}}},
        {"sharp s and SS are different names", {"\xC3\x9F", "SS", "ss"}, P::error,
         {{"SS", "keep"}, {"ss", "clash:SS"}, {"\xC3\x9F", "keep"}}},
        {"capital sharp s folds to sharp s", {"\xC3\x9F.txt", "\xE1\xBA\x9E.txt"}, P::error,
         {{"\xC3\x9F.txt", "keep"}, {"\xE1\xBA\x9E.txt", "clash:\xC3\x9F.txt"}}},
        {"no clash", {"a.txt", "b.txt", "a.txt.bak"}, P::error,
         {{"a.txt", "keep"}, {"b.txt", "keep"}, {"a.txt.bak", "keep"}}},
        {"three of one name", {"readme", "README", "ReadMe"}, P::skip,
         {{"README", "keep"}, {"ReadMe", "skip:README"}, {"readme", "skip:README"}}},
        {"three of one name", {"readme", "README", "ReadMe"}, P::rename,
         {{"README", "keep"}, {"ReadMe", "rename:ReadMe (2)"}, {"readme", "rename:readme (3)"}}},
        {"a new name never takes a given one", {"a.txt", "A.txt", "a (2).txt", "A (3).TXT"},
         P::rename,
         {{"A.txt", "keep"}, {"a (2).txt", "keep"}, {"A (3).TXT", "keep"},
          {"a.txt", "rename:a (4).txt"}}},
        {"the number goes before the last dot", {"x.tar.gz", "X.TAR.GZ"}, P::rename,
         {{"X.TAR.GZ", "keep"}, {"x.tar.gz", "rename:x.tar (2).gz"}}},
        {"a leading dot is no extension", {".bashrc", ".Bashrc"}, P::rename,
         {{".Bashrc", "keep"}, {".bashrc", "rename:.bashrc (2)"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(outcome(row.names, row.policy), row.expect);
        // The same in every listing order.
        std::vector<std::string> names = row.names;
        // next_permutation stops after the last ordering, so only a sorted start visits all of
        // them. {"makefile", "Makefile"} as written is already the last one, and the loop would
        // run just once. Four names, the longest row, give 24 orders.
        std::sort(names.begin(), names.end());
        do {
            EXPECT_EQ(outcome(names, row.policy), row.expect);
        } while (std::next_permutation(names.begin(), names.end()));
    }
}

// Policy words are matched exactly: another case or an empty word gives nullopt, not a default.
TEST(CliClash, Policies) {
    EXPECT_EQ(qcli::parse_clash_policy("error"), qcli::clash_policy::error);
    EXPECT_EQ(qcli::parse_clash_policy("skip"), qcli::clash_policy::skip);
    EXPECT_EQ(qcli::parse_clash_policy("rename"), qcli::clash_policy::rename);
    EXPECT_EQ(qcli::parse_clash_policy("Rename"), std::nullopt);
    EXPECT_EQ(qcli::parse_clash_policy(""), std::nullopt);
}

// ---- --exclude ------------------------------------------------------------------

TEST(CliExclude, Patterns) {
    // Paths are relative to SOURCE_DIR, without a leading "/". is_dir matters for patterns that
    // end in "/".
    struct Row {
        const char *pattern;
        const char *path;
        bool is_dir;
        bool excluded;
    };
    const Row rows[] = {
        {"*.o", "main.o", false, true},
        {"*.o", "src/deep/main.o", false, true},  // no "/": the name at any depth
        {"*.o", "main.c", false, false},
        {"*.o", "main.o.txt", false, false},
        {".git", ".git", true, true},
        {".git", "sub/.git", true, true},
        {"build/", "build", true, true},
        {"build/", "build", false, false},  // a trailing "/": directories only
        {"src/*.c", "src/a.c", false, true},
        {"src/*.c", "src/x/a.c", false, false},  // "*" stays within a component
        {"src/*.c", "other/src/a.c", false, false},  // with "/": from SOURCE_DIR
        {"/src/*.c", "src/a.c", false, true},
        {"src/**/*.c", "src/a.c", false, true},
        {"src/**/*.c", "src/x/y/a.c", false, true},
        {"**/tmp", "tmp", true, true},
        {"**/tmp", "a/b/tmp", true, true},
        {"**/tmp", "a/b/tmpx", true, false},
        {"docs/**", "docs/a", false, true},
        {"docs/**", "docs/a/b/c", false, true},
        {"?.txt", "a.txt", false, true},
        {"?.txt", "ab.txt", false, false},
        {"[ab].txt", "b.txt", false, true},
        {"[ab].txt", "c.txt", false, false},
        {"[!ab].txt", "c.txt", false, true},
        {"[a-c]x", "bx", false, true},
        {"[a-c]x", "dx", false, false},
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"[", "[", false, true},  // no closing bracket: an ordinary character
        {"*", "anything", false, true},
        {"caf\xC3\xA9*", "caf\xC3\xA9 menu.txt", false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " on " + r.path);
        EXPECT_EQ(qcli::exclude_matches(qcli::make_exclude_pattern(r.pattern), r.path, r.is_dir),
                  r.excluded);
    }
}

TEST(CliExclude, FileOfPatterns) {
    qt::TempDir tmp;
    const std::string list = tmp.file("excludes");
    {
        // Binary mode writes the "\r\n" as given, and the end of this block closes the stream, so
        // the data is flushed before the list is read back.
        std::ofstream out(list, std::ios::binary);
        out << "# build products\n*.o\r\n\nbuild/\n  spaced  \n";
    }
    std::vector<std::string> patterns;
    std::string err;
    ASSERT_TRUE(qcli::read_exclude_file(list, patterns, err)) << err;
    // The comment and the empty line are gone and the carriage return is stripped, but the blanks
    // around "spaced" stay, since a file name may begin or end with them.
    EXPECT_EQ(patterns, (std::vector<std::string>{"*.o", "build/", "  spaced  "}));
    EXPECT_FALSE(qcli::read_exclude_file(tmp.file("missing"), patterns, err));
    EXPECT_NE(err.find("missing"), std::string::npos) << err;
}

// ---- --volume-id and --partition-type ---------------------------------------------

TEST(CliVolumeId, Text) {
    const struct {
        const char *text;
        std::optional<uint32_t> id;
    } rows[] = {
        {"1234-ABCD", 0x1234ABCDu}, {"1234-abcd", 0x1234ABCDu}, {"1234abcd", 0x1234ABCDu},
        {"0000-0000", 0u},          {"FFFF-FFFF", 0xFFFFFFFFu}, {"1234", std::nullopt},
        {"1234-ABC", std::nullopt}, {"12-34ABCD", std::nullopt}, {"1234-ABCG", std::nullopt},
        {"1234--ABCD", std::nullopt}, {"", std::nullopt},       {"0x1234ABCD", std::nullopt},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Accepted are eight hex digits in either case, with at most one dash, and that only after
        // the fourth digit. A "0x" prefix is refused.
        EXPECT_EQ(qcli::parse_volume_id(r.text), r.id);
        // This tests whether an ID is present, not its value, so 0000-0000 makes the round trip
        // too, while refused rows are never dereferenced.
        if (r.id) EXPECT_EQ(qcli::parse_volume_id(qcli::volume_id_text(*r.id)), r.id);
    }
    // Leading zeros must be written out, because the parser refuses fewer than eight digits.
    EXPECT_EQ(qcli::volume_id_text(0x0012ABCD), "0012-ABCD");
    // From a digest: the same digest, the same ID; another digest, another.
    EXPECT_EQ(qcli::volume_id_from_digest(42), qcli::volume_id_from_digest(42));
    EXPECT_NE(qcli::volume_id_from_digest(42), qcli::volume_id_from_digest(43));
    // The calls come directly after one another, so an ID made from whole seconds alone would
    // usually be the same twice.
    EXPECT_NE(qcli::volume_id_from_clock(), qcli::volume_id_from_clock());
}

TEST(CliPartitionType, MbrBytes) {
    // Only "data" depends on fat32: 0x0E without it, 0x0C with it. "esp" and explicit hex bytes
    // give the same byte either way. Words and digits may be in either case and "0x" is optional,
    // but it needs digits after it. Zero and values above 0xFF are refused.
    const struct {
        const char *text;
        bool fat32;
        std::optional<uint8_t> byte;  // none: refused
    } rows[] = {
        {"data", false, 0x0E}, {"data", true, 0x0C}, {"esp", false, 0xEF}, {"esp", true, 0xEF},
        {"0x0b", true, 0x0B},  {"0B", false, 0x0B},  {"ef", false, 0xEF},  {"0xFF", false, 0xFF},
        {"ESP", false, 0xEF},  {"00", false, std::nullopt}, {"0x100", false, std::nullopt},
        {"fat", false, std::nullopt}, {"0x", false, std::nullopt}, {"", false, std::nullopt},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Declared inside the loop, so nothing parsed for one row can carry over into the next.
        qcli::partition_type t;
        const std::string complaint = qcli::parse_partition_type(r.text, t);
        // An empty complaint means the text was accepted. The type is looked at further down only
        // for rows that expect a byte.
        EXPECT_EQ(complaint.empty(), r.byte.has_value()) << complaint;
        if (r.byte) {
            EXPECT_EQ(qcli::mbr_type_byte(t, r.fat32), *r.byte);
            EXPECT_EQ(qcli::partition_type_problem(t, qcli::table_kind::mbr), "");
        }
    }
}

}  // namespace
