// Complete images judged by independent readers: a tree of directories and
// files of awkward sizes, written in interleaved calls whose sizes straddle
// cluster boundaries, on FAT16 and FAT32, at offset 0 and 1 MiB.  fsck.fat
// must find nothing, and mcopy and 7z must give back every file byte for byte
// under its long name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interface/slots.h"
#include "platform/seams.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
    const char *what;
    uint32_t setcnt;
    uint32_t offset;
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.what; }

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto &b : d) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return d;
}

struct Planned {
    std::string path;  // on the volume, from its root, without the leading "/"
    std::vector<uint8_t> data;
    size_t done = 0;
    size_t calls = 0;
    fsys_file *f = nullptr;
};

bool is_ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Every regular file under root, by path relative to it, with its bytes.
std::map<std::string, std::vector<uint8_t>> files_under(const std::string &root) {
    std::map<std::string, std::vector<uint8_t>> out;
    if (!fs::exists(root)) return out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = qt::read_file(e.path().string());
    return out;
}

class RoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(RoundTrip, ReadersGiveBackEveryFile) {
    const Layout layout = GetParam();
    qt::TempDir dir;
    const std::string image = dir.file("tree.img");
    plat_seams_reset();
    part_info p = qt::make_part(image, layout.setcnt, layout.offset, 0, "ROUNDTRIP");
    fsys_volume *v;
    {
        qt::LogCapture quiet;
        v = fsys_init(&p);
    }
    ASSERT_NE(v, nullptr);
    const uint32_t CL = volume_cluster_bytes(v);

    for (const char *d : {"/Big Data", "/Big Data/nested dir", "/Big Data/nested dir/deeper",
                          "/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "/many"})
        ASSERT_EQ(fsys_mkdir(v, d), 0) << d;

    std::vector<Planned> plan;
    auto add = [&](const std::string &path, size_t size) {
        Planned f;
        f.path = path;
        f.data = pattern(size, static_cast<uint32_t>(plan.size() + 1));
        plan.push_back(std::move(f));
    };
    add("zero.bin", 0);
    add("one.bin", 1);
    add("cluster minus one.bin", CL - 1);
    add("exactly one cluster.bin", CL);
    add("cluster plus one.bin", CL + 1);
    add("Big Data/several mebibytes.bin", 3 * 1024 * 1024 + 12345);
    add("Big Data/nested dir/deeper/caf\xC3\xA9 au lait.txt", CL + 1);
    add("Big Data/" + std::string(200, 'L') + ".long", 2 * CL);
    add("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.dat",
        3 * CL - 1);
    add("emoji \xF0\x9F\x98\x80.txt", 100);
    for (int i = 0; i < 40; ++i) add("many/file " + std::to_string(i) + ".txt", static_cast<size_t>(i) * 37);
    for (auto &f : plan) {
        f.f = fsys_open(v, ("/" + f.path).c_str());
        ASSERT_NE(f.f, nullptr) << f.path;
    }

    // Round robin over the files, so their chains interleave; call sizes
    // cycle through values that straddle cluster boundaries.
    const uint32_t call_sizes[] = {1, 511, 4095, 65537};
    bool late_added = false;
    for (bool busy = true; busy;) {
        busy = false;
        for (size_t i = 0; i < plan.size(); ++i) {
            Planned &f = plan[i];
            if (f.done >= f.data.size()) continue;
            busy = true;
            uint32_t len = call_sizes[(i + f.calls) % 4];
            if (len > f.data.size() - f.done) len = static_cast<uint32_t>(f.data.size() - f.done);
            const uint32_t item = len % 3 == 0 ? 3 : 1;
            ASSERT_EQ(fsys_write(f.data.data() + f.done, item, len / item, f.f), len / item)
                << f.path << " at " << f.done;
            f.done += len;
            ++f.calls;
        }
        if (!late_added && plan[5].calls == 8) {
            // A directory and a file created while others are half written.
            late_added = true;
            ASSERT_EQ(fsys_mkdir(v, "/late dir"), 0);
            add("late dir/late file.bin", 5 * CL + 3);
            plan.back().f = fsys_open(v, "/late dir/late file.bin");
            ASSERT_NE(plan.back().f, nullptr);
        }
    }
    ASSERT_TRUE(late_added);
    for (auto &f : plan) fsys_close(f.f);
    ASSERT_EQ(fsys_exit(v), 0);

    // The volume alone, for the readers that want it at the start of a file.
    std::string volume = image;
    if (layout.offset != 0) {
        volume = dir.file("volume.img");
        qt::CmdResult c = qt::run("dd if=" + qt::sh_quote(image) + " of=" + qt::sh_quote(volume) +
                                  " bs=512 skip=" + std::to_string(layout.offset / 512) +
                                  " conv=sparse status=none");
        ASSERT_EQ(c.status, 0) << c.out;
    }
    qt::CmdResult check = qt::run("fsck.fat -n " + qt::sh_quote(volume));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 2) << check.out;

    // mcopy straight from the image at its offset.
    const std::string by_mtools = dir.file("mcopy");
    fs::create_directory(by_mtools);
    qt::CmdResult m = qt::run("LC_ALL=C.UTF-8 mcopy -s -n " + qt::mtools_image(image, layout.offset) +
                              " ::/ " + qt::sh_quote(by_mtools + "/"));
    EXPECT_EQ(m.status, 0) << m.out;
    const auto mtools_files = files_under(by_mtools);
    EXPECT_EQ(mtools_files.size(), plan.size());
    for (const auto &f : plan) {
        if (!is_ascii(f.path)) continue;
        auto it = mtools_files.find(f.path);
        ASSERT_NE(it, mtools_files.end()) << f.path;
        EXPECT_TRUE(it->second == f.data) << f.path;
    }

    // 7z keeps every long name, those outside ASCII included.
    const std::string by_7z = dir.file("7z");
    qt::CmdResult x = qt::run("7z x -y -o" + qt::sh_quote(by_7z) + " " + qt::sh_quote(volume));
    EXPECT_EQ(x.status, 0) << x.out;
    const auto sevenz_files = files_under(by_7z);
    std::map<std::string, std::vector<uint8_t>> expect;
    for (const auto &f : plan) expect[f.path] = f.data;
    EXPECT_EQ(sevenz_files.size(), expect.size());
    for (const auto &[path, data] : expect) {
        auto it = sevenz_files.find(path);
        ASSERT_NE(it, sevenz_files.end()) << path;
        EXPECT_TRUE(it->second == data) << path;
    }
    EXPECT_TRUE(fs::is_directory(by_7z + "/Big Data/nested dir/deeper"));

    // sleuthkit: every file under its long name (fls), with its bytes (icat).
    const std::string tsk_at = " -o " + std::to_string(layout.offset / 512) + " ";
    qt::CmdResult listing = qt::run("fls -r -p -u" + tsk_at + qt::sh_quote(image));
    EXPECT_EQ(listing.status, 0) << listing.out;
    std::map<std::string, std::string> tsk_files;  // path -> inode
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("r/r ", 0) != 0) continue;  // files only, not directories or $ entries
        size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        tsk_files[line.substr(colon + 2)] = line.substr(4, colon - 4);
    }
    EXPECT_EQ(tsk_files.size(), expect.size()) << listing.out;
    for (const auto &[path, data] : expect) {
        // sleuthkit reads at most 15 long-name entries (195 units) of a name;
        // fsck.fat, mtools and 7z above read the whole 205-unit one.
        if (fs::path(path).filename().string().size() > 195) continue;
        auto it = tsk_files.find(path);
        ASSERT_NE(it, tsk_files.end()) << path << "\n" << listing.out;
        const std::string out = dir.file("icat.bin");
        qt::CmdResult c = qt::run("icat" + tsk_at + qt::sh_quote(image) + " " + it->second + " > " +
                                  qt::sh_quote(out));
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_TRUE(qt::read_file(out) == data) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip,
                         ::testing::Values(Layout{"FAT16 at 0", 65536, 0},
                                           Layout{"FAT16 at 1 MiB", 65536, 1u << 20},
                                           Layout{"FAT32 at 0", 1050000, 0},
                                           Layout{"FAT32 at 1 MiB", 1050000, 1u << 20}),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                             std::string n;
                             for (const char *c = info.param.what; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

}  // namespace
