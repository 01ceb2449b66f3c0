// Long names and their 8.3 aliases on real volumes: every alias example
// created as a file and as a directory, then read back by fsck.fat, mtools
// and 7z; and the refusal of a second entry with the same name.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support.h"

namespace {

// 2024-07-15 13:45:30 UTC
constexpr int64_t JULY_2024 = 1721051130;
constexpr const char *STAMP = "2024-07-15  13:45  ";  // as mdir shows it
constexpr const char *UTF8_ENV = "LANG=C.UTF-8 LC_ALL=C.UTF-8 ";

struct Named {
    std::string name;
    std::string alias;  // the 11 bytes of the short entry
};

// mtools shows short-name bytes in code page 850, with a leading 0x05 as the
// 0xE5 it stands for; base and extension are separated by one blank.
std::string cp850_to_utf8(const std::string &in) {
    iconv_t cd = iconv_open("UTF-8", "CP850");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no CP850 converter>";
    std::string out(in.size() * 4, '\0');
    char *src = const_cast<char *>(in.data());
    size_t src_left = in.size();
    char *dst = out.data();
    size_t dst_left = out.size();
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "<not CP850>";
    out.resize(out.size() - dst_left);
    return out;
}

std::string mdir_short(const std::string &alias) {
    std::string base = alias.substr(0, 8);
    if (base[0] == '\x05') base[0] = '\xE5';
    return cp850_to_utf8(base) + " " + cp850_to_utf8(alias.substr(8, 3));
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool has_pair(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0xF0) return true;
    return false;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}


// The entry lines of every directory in `mdir -/ -a`, by directory.
std::map<std::string, std::vector<std::string>> mdir_tree(const std::string &image) {
    qt::CmdResult r = qt::run(std::string(UTF8_ENV) + "mdir -/ -a " + qt::mtools_image(image) + " ::/");
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::vector<std::string>> tree;
    std::vector<std::string> *cur = nullptr;
    for (const std::string &l : split_lines(r.out)) {
        const std::string head = "Directory for ";
        if (l.rfind(head, 0) == 0) {
            cur = &tree[l.substr(head.size())];
        } else if (l.rfind("  ", 0) == 0 || (l.empty() && cur && !cur->empty())) {
            cur = nullptr;  // end of a listing: the totals or a blank line
        } else if (cur && !l.empty()) {
            cur->push_back(l);
        }
    }
    return tree;
}

// Every path `7z l -slt` reports inside the image.
std::set<std::string> sevenzip_paths(const std::string &image) {
    qt::CmdResult r = qt::run(std::string(UTF8_ENV) + "7z l -slt " + qt::sh_quote(image));
    EXPECT_EQ(r.status, 0) << r.out;
    std::set<std::string> paths;
    for (const std::string &l : split_lines(r.out))
        if (l.rfind("Path = ", 0) == 0) paths.insert(l.substr(7));
    return paths;
}

const std::string *find_line(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0) return &l;
    return nullptr;
}

std::string folder(char kind, size_t i) {
    char b[8];
    std::snprintf(b, sizeof b, "%c%02zu", kind, i);
    return b;
}

class NamesImage : public ::testing::Test {
protected:
    void SetUp() override { plat_clock_fixed(JULY_2024); }
    void TearDown() override { plat_clock_local(); }
    // Mounts a new formatted volume; its progress lines are not of interest.
    fsys_volume *mount(const std::string &img) {
        part_info p = qt::make_part(img, 65536);
        qt::LogCapture quiet;
        return ops->fsys_init(&p);
    }
    qt::TempDir tmp;
    fsys_ops *ops = GetInterface();
};

// Each group is made in a directory of its own, in order; the same names are
// made once as files and once as directories.
std::vector<std::vector<Named>> alias_groups() {
    std::vector<std::vector<Named>> g = {
        {{"readme.txt", "README  TXT"}},
        {{"Long File Name.txt", "LONGFI~0TXT"}},
        {{"a.b.c", "AB      C  "}},
        {{".hidden", "HIDDEN     "}},
        {{".txt", "TXT        "}},
        {{"name.", "NAME       "}},
        {{"name with spaces", "NAMEWI~0   "}},
        {{"abcdefgh.txt", "ABCDEFGHTXT"}},
        {{"abcdefghi.txt", "ABCDEF~0TXT"}},
        {{"abcdefgh .txt", "ABCDEF~0TXT"}},
        {{"abc.defg", "ABC~0   DEF"}},
        {{"a.jpeg", "A~0     JPE"}},
        {{"a+b,c;d=e[f]g.t+t", "A_B_C_~0T_T"}},
        {{"a.tx t", "A       TXT"}},
        {{"caf\xC3\xA9.txt", "CAF\xC3\xA9   TXT"}},
        {{"abcdef\xC3\xA9.txt", "ABCDEF\xC3\xA9TXT"}},
        {{"abcdefg\xC3\xA9.txt", "ABCDEF~0TXT"}},
        {{"abcde\xC3\xA9" "1234.txt", "ABCDE~0 TXT"}},
        {{"abcd\xE4\xB8\xAD" "xyz.txt", "ABCD~0\xAD TXT"}},
        {{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4"
          "\xE3\x83\xAB.txt",
          "\xE6\x97\xA5\xE6\x9C\xAC~0TXT"}},
        {{"\xE5\xA5\xBD.txt", "\x05\xA5\xBD     TXT"}},
        {{"\xF0\x9F\x98\x80.txt", "__      TXT"}},
        {{"a.ab\xC3\xA9", "A~0     AB "}},
        {{"  leading", "LEADING    "}},
        {{".a.b.c.d", "ABC     D  "}},
        {{"a\x7F" "b.txt", "A_B     TXT"}},
        // Fitting and tailed aliases side by side.
        {{"readme.txt", "README  TXT"}, {"Readme.md", "README  MD "}, {"readme.text", "README~0TEX"}},
        // A name that fits 8.3 but whose form another name took gets a tail;
        // the name that reads as that 8.3 name comes first.
        {{"1.7.1.1.txt", "1711    TXT"}, {"1.7.11.txt", "1711~0  TXT"}, {"17.1.1.txt", "1711~1  TXT"}},
        {{"ab.txt", "AB      TXT"}, {"a b.txt", "AB~0    TXT"}, {"a  b.txt", "AB~1    TXT"}},
        {{"xtar.gz", "XTAR    GZ "}, {"x.tar.gz", "XTAR~0  GZ "}},
        {{"abcdefgh.txt", "ABCDEFGHTXT"}, {"abcdef.gh.txt", "ABCDEF~0TXT"}},
        {{"x_y", "X_Y        "}, {"x+y", "X_Y~0      "}, {"x;y", "X_Y~1      "}},
        {{"ab.c", "AB      C  "}, {"a.b.c", "AB~0    C  "}, {"a .b.c", "AB~1    C  "}},
        {{"a.b.c", "AB      C  "}, {"a .b.c", "AB~0    C  "}},
    };
    // One alias family: distinct long names with the same base, so the tail
    // runs through its digits and moves left.
    std::vector<Named> lfn;
    lfn.push_back({"Long File Name.txt", "LONGFI~0TXT"});
    for (int k = 2; k <= 14; ++k) {
        std::string alias = k <= 9 ? "LONGFI~" + std::to_string(k - 1) + "TXT"
                                   : "LONGF~" + std::to_string(k - 10) + "8TXT";
        lfn.push_back({"Long File Name (" + std::to_string(k) + ").txt", alias});
    }
    g.push_back(lfn);
    // A three-byte base: tails at 3, 2 and 1, then the first fill letter.
    std::vector<Named> abc;
    const char *first27[27] = {"ABC~0", "ABC~1", "ABC~2", "ABC~3", "ABC~4", "ABC~5", "ABC~6",
                               "ABC~7", "ABC~8", "AB~08", "AB~18", "AB~28", "AB~38", "AB~48",
                               "AB~58", "AB~68", "AB~78", "AB~88", "A~088", "A~188", "A~288",
                               "A~388", "A~488", "A~588", "A~688", "A~788", "A~888"};
    for (int i = 0; i < 29; ++i) {
        std::string alias = i < 27 ? (std::string(first27[i]) + "        ").substr(0, 8) + "DEF"
                                   : "AAAAAA~" + std::to_string(i - 27) + "AAA";
        abc.push_back({"abc" + std::string(static_cast<size_t>(i), ' ') + ".defg", alias});
    }
    g.push_back(abc);
    return g;
}

TEST_F(NamesImage, AliasExamplesReadBackByThePeerTools) {
    const std::string img = tmp.file("names.img");
    fsys_volume *v = mount(img);
    ASSERT_NE(v, nullptr);

    const auto groups = alias_groups();
    {
        qt::LogCapture log;
        for (size_t i = 0; i < groups.size(); ++i) {
            ASSERT_EQ(ops->fsys_mkdir(v, ("/" + folder('f', i)).c_str()), 0);
            ASSERT_EQ(ops->fsys_mkdir(v, ("/" + folder('d', i)).c_str()), 0);
            for (const auto &n : groups[i]) {
                fsys_file *f = ops->fsys_open(v, ("/" + folder('f', i) + "/" + n.name).c_str());
                ASSERT_NE(f, nullptr) << n.name << "\n" << log.joined();
                ops->fsys_close(f);
                ASSERT_EQ(ops->fsys_mkdir(v, ("/" + folder('d', i) + "/" + n.name).c_str()), 0)
                    << n.name << "\n" << log.joined();
            }
        }
        EXPECT_TRUE(log.lines.empty()) << log.joined();
    }
    ASSERT_EQ(ops->fsys_exit(v), 0);

    EXPECT_TRUE(qt::fsck_clean(img));

    auto tree = mdir_tree(img);
    auto paths = sevenzip_paths(img);
    for (size_t i = 0; i < groups.size(); ++i) {
        for (char kind : {'f', 'd'}) {
            const std::string dir = folder(kind, i);
            SCOPED_TRACE(dir);
            ASSERT_TRUE(tree.count("::/" + dir)) << "mdir did not list " << dir;
            const auto &lines = tree["::/" + dir];
            EXPECT_EQ(lines.size(), groups[i].size() + 2) << "\".\", \"..\" and the names";
            size_t children = 0;
            for (const auto &path : paths)
                if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos)
                    ++children;
            EXPECT_EQ(children, groups[i].size());

            for (const auto &n : groups[i]) {
                SCOPED_TRACE(n.name);
                const std::string shown = mdir_short(n.alias);
                const std::string *line = find_line(lines, shown);
                ASSERT_NE(line, nullptr) << "no entry with alias \"" << shown << "\"";
                EXPECT_NE(line->find(kind == 'd' ? "<DIR>" : " 0 "), std::string::npos) << *line;
                // mtools cannot show names with surrogate pairs; 7z checks those.
                if (!has_pair(n.name)) {
                    EXPECT_TRUE(ends_with(*line, STAMP + n.name)) << *line;
                }
                // 7z recomputes the checksum with 0xE5 in place of a leading
                // 0x05 and then ignores the long name; mtools checks those.
                if (n.alias[0] != '\x05') {
                    EXPECT_TRUE(paths.count(dir + "/" + n.name)) << "7z";
                }
            }
        }
    }
}

// A second entry of the same name in one directory is refused with the name
// in both lines; a duplicate whose fitting alias is taken keeps the alias
// lines.
TEST_F(NamesImage, SecondEntryOfTheSameNameIsRefused) {
    const std::string img = tmp.file("dup.img");
    fsys_volume *v = mount(img);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(ops->fsys_mkdir(v, "/dup"), 0);

    auto open_ok = [&](const char *path) {
        fsys_file *f = ops->fsys_open(v, path);
        EXPECT_NE(f, nullptr) << path;
        if (f) ops->fsys_close(f);
    };
    open_ok("/dup/Long File Name.txt");
    open_ok("/dup/readme.txt");
    open_ok("/dup/ab.txt");
    open_ok("/dup/a b.txt");
    open_ok("/dup/x y.c");
    ASSERT_EQ(ops->fsys_mkdir(v, "/dup/My Documents"), 0);
    ASSERT_EQ(ops->fsys_mkdir(v, "/dup/docs"), 0);

    auto exists = [](const std::string &s) { return "the file " + s + " exit!!\n"; };
    auto failed = [](const std::string &s) { return "build log filename:" + s + " failed!\n"; };
    const std::string no_short = "create short name failed!\n";
    struct Case {
        const char *path;
        int is_dir;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"/dup/Long File Name.txt", 0, {exists("Long File Name.txt"), failed("Long File Name.txt")}},
        {"/dup/LONG FILE NAME.TXT", 0, {exists("LONG FILE NAME.TXT"), failed("LONG FILE NAME.TXT")}},
        {"/dup/Long File Name.txt", 1, {exists("Long File Name.txt"), failed("Long File Name.txt")}},
        {"/dup/my documents", 1, {exists("my documents"), failed("my documents")}},
        {"/dup/My Documents", 0, {exists("My Documents"), failed("My Documents")}},
        {"/dup/readme.txt", 0, {exists("readme  txt"), no_short, failed("readme.txt")}},
        {"/dup/Readme.txt", 0, {exists("Readme  txt"), no_short, failed("Readme.txt")}},
        {"/dup/README.TXT", 0, {exists("README  TXT"), no_short, failed("README.TXT")}},
        {"/dup/docs", 0, {exists("docs       "), no_short, failed("docs")}},
        {"/dup/DOCS", 1, {exists("DOCS       "), no_short, failed("DOCS")}},
        {"/dup/ab.txt", 0, {exists("ab      txt"), no_short, failed("ab.txt")}},
        {"/dup/AB.TXT", 1, {exists("AB      TXT"), no_short, failed("AB.TXT")}},
        {"/dup/A B.TXT", 0, {exists("AB      TXT"), no_short, failed("A B.TXT")}},
        // Not the same long name, but the very 8.3 name of "x y.c".
        {"/dup/xy.c", 0, {exists("xy      c  "), no_short, failed("xy.c")}},
        {"/dup/XY.C", 1, {exists("XY      C  "), no_short, failed("XY.C")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.is_dir ? " as a directory" : " as a file"));
        qt::LogCapture log;
        if (c.is_dir) {
            EXPECT_EQ(ops->fsys_mkdir(v, c.path), FSYS_ERR_NAME);
        } else {
            EXPECT_EQ(ops->fsys_open(v, c.path), nullptr);
        }
        EXPECT_EQ(log.lines, c.log);
    }
    ASSERT_EQ(ops->fsys_exit(v), 0);

    EXPECT_TRUE(qt::fsck_clean(img));
    auto tree = mdir_tree(img);
    const std::vector<std::string> want = {"LONGFI~0 TXT", "README   TXT", "AB       TXT",
                                           "AB~0     TXT", "XY       C",   "MYDOCU~0",
                                           "DOCS"};
    const auto &lines = tree["::/dup"];
    EXPECT_EQ(lines.size(), want.size() + 2) << "nothing but the first seven entries";
    for (const auto &w : want) EXPECT_NE(find_line(lines, w), nullptr) << w;

    std::set<std::string> children;
    for (const auto &path : sevenzip_paths(img))
        if (path.rfind("dup/", 0) == 0) children.insert(path);
    EXPECT_EQ(children, (std::set<std::string>{"dup/Long File Name.txt", "dup/readme.txt",
                                                "dup/a b.txt", "dup/ab.txt", "dup/x y.c",
                                                "dup/My Documents",
                                                "dup/docs"}));
}

}  // namespace
