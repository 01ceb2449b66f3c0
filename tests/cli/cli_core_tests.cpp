// Tests of the quorvex command's own logic against the library's code: the
// layout it predicts must be the layout the formatter writes, the names it
// lets through or refuses must be those the library creates or refuses, and
// a build that fails inside the library must leave no image behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_command.h"
#include "common/layout.h"
#include "geometry.h"
#include "library.h"
#include "platform/seams.h"
#include "size_text.h"
#include "source_tree.h"
#include "support.h"

namespace {

uint32_t le16(const std::vector<uint8_t> &b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

std::vector<uint8_t> first_sector(const std::string &path) {
    std::vector<uint8_t> b(512);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    b.resize(std::fread(b.data(), 1, b.size(), f));
    std::fclose(f);
    return b;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

qcli::library lib() {
    qcli::library l;
    EXPECT_EQ(qcli::load_library(l), "");
    return l;
}

// The layout the command predicts, for sizes around every step of the
// formatter's tables and the limits of the cluster counts, is the one the
// library writes; and the command refuses exactly the layouts the library
// refuses.
TEST(CliGeometry, PredictionMatchesFormattedVolume) {
    struct row {
        uint32_t sectors, clussz;
    };
    const row rows[] = {
        {8218, 0},     {8222, 0},    {8223, 0},     {8224, 0},       {8300, 0},
        {32680, 0},    {32681, 0},   {65535, 0},    {65536, 0},      {65536, 4096},
        {127945, 0},   {127946, 0},  {262144, 0},   {262145, 0},     {524288, 0},
        {524289, 0},   {1048576, 0}, {1048576, 512}, {1048577, 0},   {1048577, 32768},
        {2097152, 32768}, {2101000, 32768}, {4194304, 0}, {16384, 32768}, {20000, 512},
        {131072, 1024}, {8388608, 0}};
    qt::TempDir tmp;
    qt::LogCapture quiet;
    fsys_ops *ops = GetInterface();
    for (const row &r : rows) {
        SCOPED_TRACE("sectors " + std::to_string(r.sectors) + " clussz " +
                     std::to_string(r.clussz));
        const qcli::geometry g = qcli::derive_geometry(r.sectors, r.clussz);
        const std::string img = tmp.file("g.img");
        part_info p = qt::make_part(img, r.sectors, 0, r.clussz);
        fsys_volume *v = ops->fsys_init(&p);
        const bool accepted = v != nullptr;
        if (v) EXPECT_EQ(ops->fsys_exit(v), 0);
        EXPECT_EQ(accepted, qcli::geometry_problem(g).empty()) << qcli::geometry_problem(g);
        const std::vector<uint8_t> boot = first_sector(img);
        if (boot.size() < 512) continue;
        EXPECT_EQ(boot[bs::SEC_PER_CLUS], g.sectors_per_cluster);
        EXPECT_EQ(le16(boot, bs::RSVD_SEC_CNT), g.reserved_sectors);
        EXPECT_EQ(le16(boot, bs::ROOT_ENT_CNT), g.root_entries);
        EXPECT_EQ(le16(boot, bs::FAT_SZ16) + (g.fat32 ? le32(boot, bs::F32_FAT_SZ32) : 0),
                  g.fat_sectors);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(
                                  &boot[g.fat32 ? bs::F32_FS_TYPE : bs::F16_FS_TYPE]),
                              5),
                  g.fat32 ? "FAT32" : "FAT16");
        if (accepted) {
            const qt::CmdResult f = qt::run("fsck.fat -n " + qt::sh_quote(img));
            // On FAT32 the root directory already takes one cluster.
            const std::string used = g.fat32 ? "1/" : "0/";
            EXPECT_NE(f.out.find(used + std::to_string(g.cluster_count) + " clusters"),
                      std::string::npos)
                << f.out;
        }
        std::remove(img.c_str());
    }
}

TEST(CliGeometry, ChosenSizeIsSmallestThatFits) {
    qcli::src_entry root;
    root.is_dir = true;
    for (int i = 0; i < 40; ++i) {
        qcli::src_entry f;
        f.name = "file number " + std::to_string(i);
        f.size = 100000;
        root.children.push_back(f);
    }
    const qcli::size_choice exact = qcli::choose_size(root, 0, false, 8388608, false);
    ASSERT_TRUE(exact.found) << exact.why_not;
    std::string why;
    EXPECT_TRUE(qcli::volume_fits(root, exact.g, exact.u, 0, why)) << why;
    const qcli::geometry smaller = qcli::derive_geometry(exact.g.total_sectors - 1, 0);
    EXPECT_FALSE(qcli::volume_fits(root, smaller, qcli::plan_usage(root, smaller, false), 0, why));
    const qcli::size_choice roomy = qcli::choose_size(root, 0, false, 8388608, true);
    ASSERT_TRUE(roomy.found);
    EXPECT_GT(roomy.g.total_sectors, exact.g.total_sectors);
    EXPECT_EQ(roomy.g.total_sectors % 2048, 0u);
}

TEST(CliNames, Rules) {
    struct row {
        std::string name;
        bool ok;
    };
    const row rows[] = {
        {"plain.txt", true},
        {"Grüße", true},
        {"日本語のファイル.txt", true},
        {"emoji \xF0\x9F\x98\x80", true},
        {" leading space", true},
        {".hidden", true},
        {"ends with dot.", true},
        {"+,;=[]", true},
        {std::string(255, 'n'), true},
        {std::string(85 * 3, 'x'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {". .", false},
        {"trailing ", false},
        {"a\x01" "b", false},
        {"a\x1f" "b", false},
        {"bad\xff", false},
        {"\xC0\x80", false},           // overlong
        {"\xED\xA0\x80", false},       // surrogate code point
        {std::string(256, 'n'), false},
        {std::string(128 * 4, 'x'), false},
    };
    for (const row &r : rows)
        EXPECT_EQ(qcli::name_problem(r.name).empty(), r.ok) << r.name;
    for (char c : std::string("\"*/:<>?\\|"))
        EXPECT_FALSE(qcli::name_problem(std::string("a") + c + "b").empty()) << c;
    // 86 three-byte characters: 86 UTF-16 units but 258 bytes.
    std::string wide;
    for (int i = 0; i < 86; ++i) wide += "\xE6\x97\xA5";
    EXPECT_NE(qcli::name_problem(wide).find("bytes"), std::string::npos);
    // Characters beyond U+FFFF: 63 of them are 252 bytes and 126 UTF-16 units.
    std::string astral;
    for (int i = 0; i < 63; ++i) astral += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(qcli::name_problem(astral).empty());
}

// Every name the command accepts, the library creates; the ones it refuses
// for their content, the library refuses as well.
TEST(CliNames, LibraryAgrees) {
    const std::vector<std::string> names = {
        "plain.txt", "Grüße", "日本語のファイル.txt", "emoji \xF0\x9F\x98\x80",
        " leading space", ".hidden", "ends with dot.", "+,;=[]", std::string(255, 'n'),
        "trailing ", "a:b", "a*b", "a?b", "a<b", "a>b", "a|b", "a\"b", "a\x01" "b",
        "bad\xff", "...", std::string(256, 'n')};
    qt::TempDir tmp;
    qt::LogCapture quiet;
    fsys_ops *ops = GetInterface();
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        part_info p = qt::make_part(tmp.file("n.img"), 65536);
        fsys_volume *v = ops->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        fsys_file *f = ops->fsys_open(v, ("/" + name).c_str());
        EXPECT_EQ(f != nullptr, qcli::name_problem(name).empty());
        ops->fsys_close(f);
        EXPECT_EQ(ops->fsys_exit(v), 0);
    }
}

// Two names whose fitting 8.3 forms agree are both created (the later one
// with a numeric alias), unless the second is the same long name under the
// library's duplicate rule (ASCII letters folded) or reads exactly as the 8.3
// name the first one took: then it is refused.  The command creates the names
// that read as their own 8.3 name first, so only true duplicates are left.
TEST(CliNames, FittingShortNamesAndLibraryRefusals) {
    struct row {
        std::string first, second;
        bool same_form;
        bool refused;
    };
    const row rows[] = {
        {"a b.txt", "ab.txt", true, true},
        {"ab.txt", "a b.txt", true, false},
        {"a.b.c", "ab.c", true, true},
        {"ab.c", "a.b.c", true, false},
        {"readme.txt", "README.TXT", true, true},
        {"x+y", "x_y", true, true},
        {"x_y", "x+y", true, false},
        {"a.tx t", "a.txt", true, true},
        {"a.txt", "a.tx t", true, false},
        {".hidden", "hidden", true, true},
        {"hidden", ".hidden", true, false},
        {"1.7.1.1.txt", "1.7.11.txt", true, false},
        {"1.7.11.txt", "1.7.1.1.txt", true, false},
        {"x.tar.gz", "xtar.gz", true, true},
        {"xtar.gz", "x.tar.gz", true, false},
        {"café.txt", "CAFé.txt", true, true},
        {"abcdefé.txt", "ABCDEFé.TXT", true, true},
        {"abcdefghi.txt", "abcdefghj.txt", false, false},
        {"abc.defg", "abc.def", false, false},
        {"a.jpeg", "a.jpe", false, false},
        {"Long File Name.txt", "longfile.txt", false, false},
        {"abcdefgé.txt", "abcdefg.txt", false, false},
        {"café.txt", "cafÉ.txt", false, false},
    };
    qt::TempDir tmp;
    qt::LogCapture quiet;
    fsys_ops *ops = GetInterface();
    for (const row &r : rows) {
        SCOPED_TRACE(r.first + " / " + r.second);
        const std::string a = qcli::fitting_short_name(r.first);
        const std::string b = qcli::fitting_short_name(r.second);
        EXPECT_EQ(!a.empty() && a == b, r.same_form) << "[" << a << "] [" << b << "]";
        part_info p = qt::make_part(tmp.file("s.img"), 65536);
        fsys_volume *v = ops->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        fsys_file *f1 = ops->fsys_open(v, ("/" + r.first).c_str());
        ASSERT_NE(f1, nullptr);
        fsys_file *f2 = ops->fsys_open(v, ("/" + r.second).c_str());
        EXPECT_EQ(f2 == nullptr, r.refused);
        ops->fsys_close(f1);
        ops->fsys_close(f2);
        EXPECT_EQ(ops->fsys_exit(v), 0);
    }
}

TEST(CliText, Sizes) {
    struct row {
        const char *text;
        std::optional<uint64_t> value;
    };
    const row rows[] = {{"4096", 4096},         {"64M", 64ULL << 20},  {"64MiB", 64ULL << 20},
                        {"64mb", 64ULL << 20},  {"2G", 2ULL << 30},    {"1T", 1ULL << 40},
                        {"512k", 512ULL << 10}, {"0", 0},              {"", std::nullopt},
                        {"M", std::nullopt},    {"1.5G", std::nullopt}, {"-1", std::nullopt},
                        {"12X", std::nullopt},  {"1GiBs", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"17179869184G", std::nullopt}};
    for (const row &r : rows) EXPECT_EQ(qcli::parse_size(r.text), r.value) << r.text;
    EXPECT_EQ(qcli::parse_epoch("1700000000"), 1700000000);
    EXPECT_EQ(qcli::parse_epoch("-5"), -5);
    EXPECT_EQ(qcli::parse_epoch("12a"), std::nullopt);
    EXPECT_EQ(qcli::parse_epoch(""), std::nullopt);
}

// A build that the library fails at any point leaves no image, unless the
// image is asked to be kept.
class CliFailures : public ::testing::Test {
protected:
    qt::TempDir tmp;
    std::string src = tmp.file("src");
    std::string img = tmp.file("out.img");

    void SetUp() override {
        ::mkdir(src.c_str(), 0777);
        ::mkdir((src + "/dir").c_str(), 0777);
        qt::write_file(src + "/dir/big.bin", std::vector<uint8_t>(3 << 20, 0x5A));
        qt::write_file(src + "/small.txt", {'h', 'i'});
        plat_seams_reset();
    }
    void TearDown() override { plat_seams_reset(); }

    // The transfers of a good build, in order: direction and length.
    struct transfer {
        bool write;
        uint32_t len;
    };
    std::vector<transfer> seen;
    static void observe(void *ctx, int is_write, uint64_t, uint32_t len) {
        static_cast<CliFailures *>(ctx)->seen.push_back({is_write != 0, len});
    }
    // Runs a good build and returns the numbers (from 1) of its first
    // transfer, its first file-data write of 1 MiB, and its last two
    // transfers (the two FAT copies written at unmount).
    std::vector<uint64_t> failure_points(const qcli::library &l) {
        seen.clear();
        plat_seams_reset();
        g_plat_seams.observer = observe;
        g_plat_seams.observer_ctx = this;
        EXPECT_EQ(qcli::run_build(options(), l), qcli::exit_ok);
        plat_seams_reset();
        uint64_t data = 0;
        for (size_t i = 0; i < seen.size() && !data; ++i)
            if (seen[i].write && seen[i].len >= (1u << 20)) data = i + 1;
        EXPECT_NE(data, 0u);
        return {1, data, seen.size() - 1, seen.size()};
    }

    // What the image's folder holds: the source and nothing a failed build
    // left, or the image as well.
    std::string leftovers() const { return qt::run("ls -A " + qt::sh_quote(tmp.path)).out; }

    qcli::build_options options() const {
        qcli::build_options o;
        o.image = img;
        o.source = src;
        o.size = 16ULL << 20;
        o.timestamp = 315532800;  // 1980-01-01 00:00:00, the first FAT date
        return o;
    }
};

TEST_F(CliFailures, TransferFailureAnywhereRemovesImage) {
    const qcli::library l = lib();
    const std::vector<uint64_t> points = failure_points(l);
    std::remove(img.c_str());
    for (uint64_t n : points) {
        SCOPED_TRACE("failing transfer " + std::to_string(n));
        plat_seams_reset();
        g_plat_seams.xfer_fail_at = n;
        EXPECT_NE(qcli::run_build(options(), l), qcli::exit_ok);
        EXPECT_EQ(leftovers(), "src\n");
        plat_seams_reset();
        g_plat_seams.xfer_short_at = n;
        EXPECT_NE(qcli::run_build(options(), l), qcli::exit_ok);
        EXPECT_EQ(leftovers(), "src\n");
    }
}

TEST_F(CliFailures, AllocationFailureRemovesImage) {
    const qcli::library l = lib();
    for (uint64_t n : {uint64_t{1}, uint64_t{3}, uint64_t{6}}) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        plat_seams_reset();
        g_plat_seams.alloc_fail_at = n;
        g_plat_seams.alloc_fail_rest = true;
        EXPECT_NE(qcli::run_build(options(), l), qcli::exit_ok);
        EXPECT_EQ(leftovers(), "src\n");
    }
}

TEST_F(CliFailures, KeepPartialKeepsImage) {
    const qcli::library l = lib();
    const uint64_t data_write = failure_points(l)[1];
    g_plat_seams.xfer_fail_at = data_write;
    qcli::build_options o = options();
    o.keep_partial = true;
    std::remove(img.c_str());
    EXPECT_EQ(qcli::run_build(o, l), qcli::exit_failed);
    EXPECT_EQ(leftovers(), "out.img\nsrc\n");
}

// An image that already exists is replaced by a good build and left as it
// was by a failed one (the volume is built in a file of its own); nothing
// else is left in the image's directory.
TEST_F(CliFailures, ExistingImageReplacedOrKept) {
    const qcli::library l = lib();
    const std::vector<uint8_t> before(1000, 1);
    qt::write_file(img, before);
    const uint64_t last = failure_points(l).back();
    EXPECT_EQ(qt::fsck(img).status, 0);
    qt::write_file(img, before);
    g_plat_seams.xfer_fail_at = last;
    EXPECT_EQ(qcli::run_build(options(), l), qcli::exit_failed);
    EXPECT_EQ(leftovers(), "out.img\nsrc\n");
    EXPECT_EQ(qt::read_file(img), before);
}

// The tree may change between the scan and the copy.  A file whose object
// was replaced (by a link leading out of the tree, a fifo, ...) or whose size
// changed stops the build before any of the new data is stored, and no image
// is left.  The change is made from the transfer observer: at the library's
// first transfer (formatting, after the scan) or at the first 1 MiB data
// write (big.bin is being copied).
struct tree_change {
    const char *what;
    bool during_copy;  // at the first data write instead of the first transfer
    void (*apply)(const std::string &top);
    const char *message;
};

struct change_trigger {
    const tree_change *change;
    std::string top;
    bool done = false;
    static void observe(void *ctx, int is_write, uint64_t, uint32_t len) {
        auto *t = static_cast<change_trigger *>(ctx);
        if (t->done || (t->change->during_copy && !(is_write && len >= (1u << 20)))) return;
        t->done = true;
        t->change->apply(t->top);
    }
};

void must(int rc) { ASSERT_EQ(rc, 0) << std::strerror(errno); }

const tree_change TREE_CHANGES[] = {
    {"file replaced by a link to a file outside", false,
     [](const std::string &top) {
         qt::write_file(top + "/secret", {'X', 'X'});
         must(std::remove((top + "/src/small.txt").c_str()));
         must(::symlink("../secret", (top + "/src/small.txt").c_str()));
     },
     "was replaced by another object after the tree was read"},
    {"directory replaced by a link to a directory outside", false,
     [](const std::string &top) {
         must(::rename((top + "/src/dir").c_str(), (top + "/moved").c_str()));
         must(::mkdir((top + "/other").c_str(), 0777));
         qt::write_file(top + "/other/big.bin", std::vector<uint8_t>(3 << 20, 0x11));
         must(::symlink("../other", (top + "/src/dir").c_str()));
     },
     "was replaced by another object after the tree was read"},
    {"file replaced by a fifo", false,
     [](const std::string &top) {
         must(std::remove((top + "/src/small.txt").c_str()));
         must(::mkfifo((top + "/src/small.txt").c_str(), 0666));
     },
     "was replaced by another object after the tree was read"},
    {"file grown before it is read", false,
     [](const std::string &top) { must(::truncate((top + "/src/small.txt").c_str(), 3)); },
     "small.txt changed while the image was built: it holds 3 bytes, not the 2 bytes"},
    // small.txt's bytes were kept by the scan: the copy still finds out.
    {"small file shrunk before it is read", false,
     [](const std::string &top) { must(::truncate((top + "/src/small.txt").c_str(), 1)); },
     "small.txt changed while the image was built: it holds 1 bytes, not the 2 bytes"},
    {"small file replaced by another of its size", false,
     [](const std::string &top) {
         qt::write_file(top + "/other.txt", {'h', 'o'});
         must(::rename((top + "/other.txt").c_str(), (top + "/src/small.txt").c_str()));
     },
     "was replaced by another object after the tree was read"},
    // The source directory itself moved away and a link put in its place,
    // to a directory whose big.bin is the same file (a hard link) and whose
    // small.txt is another of the same size: only small.txt tells.
    {"source directory replaced by a link, a small file now another", false,
     [](const std::string &top) {
         must(::rename((top + "/src").c_str(), (top + "/moved").c_str()));
         must(::mkdir((top + "/other").c_str(), 0777));
         must(::mkdir((top + "/other/dir").c_str(), 0777));
         must(::link((top + "/moved/dir/big.bin").c_str(), (top + "/other/dir/big.bin").c_str()));
         qt::write_file(top + "/other/small.txt", {'h', 'o'});
         must(::symlink("other", (top + "/src").c_str()));
     },
     "small.txt was replaced by another object after the tree was read"},
    {"file shrunk while it is read", true,
     [](const std::string &top) {
         must(::truncate((top + "/src/dir/big.bin").c_str(), (3 << 20) / 2));
     },
     "big.bin shrank while it was read (1572864 of 3145728 bytes)"},
    {"file grown while it is read", true,
     [](const std::string &top) {
         must(::truncate((top + "/src/dir/big.bin").c_str(), (3 << 20) + 1));
     },
     "big.bin grew while it was read"},
};

TEST_F(CliFailures, SourceChangedAfterTheScanStopsTheBuild) {
    const qcli::library l = lib();
    for (const tree_change &c : TREE_CHANGES) {
        SCOPED_TRACE(c.what);
        qt::run("rm -rf " + qt::sh_quote(tmp.path) + "/*");
        SetUp();
        change_trigger trigger{&c, tmp.path};
        g_plat_seams.observer = change_trigger::observe;
        g_plat_seams.observer_ctx = &trigger;
        ::testing::internal::CaptureStderr();
        const int status = qcli::run_build(options(), l);
        const std::string err = ::testing::internal::GetCapturedStderr();
        plat_seams_reset();
        EXPECT_TRUE(trigger.done);
        EXPECT_EQ(status, qcli::exit_bad_source) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(leftovers().find("out.img"), std::string::npos) << leftovers();
    }
}

// The image may be another name of a file in the tree (a hard link): the
// file is still copied, and keeps its data when the image replaces that name.
TEST_F(CliFailures, ImageHardLinkedToASourceFile) {
    const qcli::library l = lib();
    must(::link((src + "/small.txt").c_str(), img.c_str()));
    EXPECT_EQ(qcli::run_build(options(), l), qcli::exit_ok);
    EXPECT_TRUE(qt::fsck_clean(img));
    EXPECT_EQ(qt::read_file(src + "/small.txt"), (std::vector<uint8_t>{'h', 'i'}));
    const qt::CmdResult listing = qt::run("mtype -i " + qt::sh_quote(img) + " ::/small.txt");
    EXPECT_EQ(listing.out, "hi");
}

}  // namespace
