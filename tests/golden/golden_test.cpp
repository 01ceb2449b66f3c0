// Byte-for-byte guard: a fixed set of trees built through the operation table
// with a fixed clock, on FAT16 and FAT32 at offsets 0 and 1 MiB (and two
// refused descriptors), must give exactly the image bytes and the log output
// recorded in digests.txt.  Any change to what the library writes or logs
// shows up here; a deliberate one records its new digests with
//   QUORVEX_GOLDEN_UPDATE=1 ctest -R '[Gg]olden' -j1
// and says why in its commit.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quorvex.h"
#include "support.h"

namespace {

constexpr int64_t FIXED_CLOCK = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr uint32_t MIB = 1u << 20;

struct Layout {
    const char *name;
    uint32_t setcnt;
    uint32_t offset;
    uint32_t clussz;
    const char *label;
    bool mounts;  // false: fsys_init refuses the descriptor
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

const Layout LAYOUTS[] = {
    {"fat16_off0", 65536, 0, 0, "GOLDEN16", true},
    {"fat16_off1m_512", 65536, MIB, 512, "", true},
    {"fat32_off0", 1048577, 0, 0, "GOLD32", true},
    {"fat32_off1m_2048", 1048577, MIB, 2048, "VOL 2 x-_", true},
    {"refused_label", 65536, 0, 0, "BAD*LABEL", false},
    {"refused_cluster", 65536, MIB, 256, "", false},
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    uint32_t x = seed * 2654435761u + 11;
    for (auto &b : d) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return d;
}

// Writes size bytes of the seed's pattern in calls of chunk bytes.
void write_file(fsys_ops *ops, fsys_volume *v, const std::string &path, size_t size, size_t chunk,
                uint32_t seed) {
    fsys_file *f = ops->fsys_open(v, path.c_str());
    ASSERT_NE(f, nullptr) << path;
    const std::vector<uint8_t> data = pattern(size, seed);
    for (size_t done = 0; done < size;) {
        size_t n = size - done < chunk ? size - done : chunk;
        ASSERT_EQ(ops->fsys_write(data.data() + done, 1, static_cast<uint32_t>(n), f), n) << path;
        done += n;
    }
    ops->fsys_close(f);
}

// The tree: nested directories, long and non-ASCII names (one beyond U+FFFF),
// an 8.3 name, alias families that need numeric tails, a directory that
// grows past one cluster, files of awkward sizes written in awkward calls,
// two files written alternately, and refused calls whose lines are logged.
void build_tree(fsys_ops *ops, fsys_volume *v, uint32_t cl) {
    const char *dirs[] = {"/docs",     "/docs/Grüße", "/docs/Grüße/deeper", "/deep", "/deep/a",
                          "/deep/a/b", "/deep/a/b/c", "/deep/a/b/c/d",      "/many", "/EMPTY"};
    for (const char *d : dirs) ASSERT_EQ(ops->fsys_mkdir(v, d), 0) << d;

    write_file(ops, v, "/README.TXT", 100, 100, 1);
    write_file(ops, v, "/docs/Café menu.txt", cl + 1, 511, 2);
    write_file(ops, v, "/docs/A long file name of exactly sixty characters, for sure.txt",
               3 * cl + 17, 4095, 3);
    write_file(ops, v, "/docs/日本語 メモ.txt", cl - 1, 65537, 4);
    write_file(ops, v, "/docs/\xF0\x9F\x98\x80 smile.txt", 7, 1, 5);
    write_file(ops, v, "/docs/Grüße/deeper/leaf.bin", 5 * cl, cl, 6);
    write_file(ops, v, "/deep/a/b/c/d/empty.bin", 0, 1, 7);
    write_file(ops, v, "/deep/a/b/c/d/.hidden name", 33, 33, 8);
    write_file(ops, v, "\\deep\\a\\b\\back slash.txt", 1, 1, 9);
    for (int i = 0; i < 60; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/many/photo_%05d.jpeg", i);
        write_file(ops, v, name, static_cast<size_t>(i) * 37, 1000, 100 + static_cast<uint32_t>(i));
    }
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/many/a+b,c;d=e[%d].txt", i);
        write_file(ops, v, name, 10, 10, 200 + static_cast<uint32_t>(i));
    }

    // Two files filled alternately, so their chains interleave.
    fsys_file *x = ops->fsys_open(v, "/many/interleaved one.bin");
    fsys_file *y = ops->fsys_open(v, "/many/interleaved two.bin");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    const std::vector<uint8_t> data = pattern(4 * cl + 300, 300);
    for (size_t done = 0; done < data.size(); done += 700) {
        uint32_t n = static_cast<uint32_t>(data.size() - done < 700 ? data.size() - done : 700);
        ASSERT_EQ(ops->fsys_write(data.data() + done, 1, n, x), n);
        ASSERT_EQ(ops->fsys_write(data.data() + done, n, 1, y), 1u);
    }
    ops->fsys_close(x);
    ops->fsys_close(y);

    // Refused calls: their lines are part of the log under guard.
    EXPECT_EQ(ops->fsys_open(v, "/docs/Café menu.txt"), nullptr);
    EXPECT_NE(ops->fsys_mkdir(v, "no separator"), 0);
    EXPECT_NE(ops->fsys_mkdir(v, ("/docs/" + std::string(256, 'n')).c_str()), 0);
    EXPECT_NE(ops->fsys_mkdir(v, "/docs/bad:name"), 0);
    EXPECT_EQ(ops->fsys_write(nullptr, 1, 1, nullptr), 0u);
}

std::string sha256_of_file(const std::string &path) {
    qt::CmdResult r = qt::run("sha256sum " + qt::sh_quote(path));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, 64);
}

std::string digests_path() { return std::string(QUORVEX_GOLDEN_DIR) + "/digests.txt"; }

// "name kind digest" lines of the committed file.
std::map<std::string, std::string> committed() {
    std::map<std::string, std::string> out;
    std::ifstream in(digests_path());
    std::string name, kind, digest;
    while (in >> name >> kind >> digest) out[name + " " + kind] = digest;
    return out;
}

void record(const std::string &key, const std::string &digest) {
    std::map<std::string, std::string> all = committed();
    all[key] = digest;
    std::ofstream out(digests_path(), std::ios::trunc);
    for (const auto &[k, d] : all) out << k << " " << d << "\n";
}

class Golden : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override { quorvex_clock_fixed(FIXED_CLOCK); }
    void TearDown() override { quorvex_clock_local(); }
};

TEST_P(Golden, ImageAndLogMatchCommittedDigests) {
    const Layout l = GetParam();
    qt::TempDir dir;
    const std::string image = dir.file("golden.img");
    part_info p = qt::make_part(image, l.setcnt, l.offset, l.clussz, l.label);
    fsys_ops *ops = GetInterface();
    std::string log;
    {
        qt::LogCapture capture;
        fsys_volume *v = ops->fsys_init(&p);
        ASSERT_EQ(v != nullptr, l.mounts);
        if (v) {
            const uint32_t cl = l.clussz ? l.clussz : (l.setcnt > 1048576 ? 4096u : 2048u);
            build_tree(ops, v, cl);
            EXPECT_EQ(ops->fsys_exit(v), 0);
        }
        log = capture.joined();
    }
    if (l.mounts) EXPECT_TRUE(qt::fsck_clean(image, l.offset));

    const std::string log_file = dir.file("golden.log");
    std::ofstream(log_file, std::ios::binary) << log;
    const std::string image_digest = sha256_of_file(image);
    const std::string log_digest = sha256_of_file(log_file);

    const std::string name = l.name;
    if (std::getenv("QUORVEX_GOLDEN_UPDATE")) {
        record(name + " image", image_digest);
        record(name + " log", log_digest);
        return;
    }
    std::map<std::string, std::string> want = committed();
    EXPECT_EQ(image_digest, want[name + " image"]) << "image bytes of " << name << " changed";
    EXPECT_EQ(log_digest, want[name + " log"]) << "log of " << name << " changed:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Trees, Golden, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
