// Adding to existing images (doformat 0): volumes written by mkfs.fat,
// mformat + mcopy, genimage and this library, each holding a first tree, get
// a second tree through the slots.  fsck.fat must find nothing, mcopy and 7z
// must give back both trees byte for byte, and no old directory entry, FAT
// entry or file cluster may change: every byte that differs afterwards lies
// in a slot or cluster that was free, a FAT entry that was free or ended a
// chain, or the FSInfo counters.  Then the refusals (each with its line, the
// image unchanged), damaged images, the exit-failure sweep and a kill before
// exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/le.h"
#include "platform/seams.h"
#include "support.h"
#include "transfers.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

// The path is hashed into a 32-bit seed, and a multiply-and-add generator then turns the seed into
// bytes. The same path gives the same bytes in every run, so a test can rebuild an expected file
// from its name and size alone, and a shorter file is a prefix of a longer one with the same path.
// Size 0 gives an empty vector.
std::vector<uint8_t> content(const std::string &path, size_t size) {
    std::vector<uint8_t> d(size);
    uint32_t h = 2166136261u;
    for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    for (size_t i = 0; i < size; ++i) {
        h = h * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a generator that wraps at 2^32 repeat
        // after a few steps; the lowest one merely alternates.
        d[i] = static_cast<uint8_t>(h >> 16);
    }
    return d;
}

// The first tree, as other writers put it on the volume (mcopy -s).
const std::vector<std::pair<std::string, size_t>> kFirstTree = {
    {"readme.txt", 100},
    {"Long File Name.txt", 5000},
    {"Another Long Name.txt", 2048},
    {"empty", 0},
    {"sub/inner.bin", 70000},
    {"sub/deeper/leaf.dat", 1},
    {"sub/deeper/Long File Name.txt", 3},
    {"DOCS/x.c", 10},
};

// The second tree: the path given to the library, and where the file then
// is in the volume (existing directories matched by long or short name, any
// case).
struct Added {
    // Absolute and with a leading slash, as fsys_open takes it.
    std::string path;
    // Relative and without a leading slash, in the spelling the volume already uses for old
    // directories. It is the key in the Files maps and also the seed for content(), so a wrong
    // spelling here fails both the name and the byte comparison.
    std::string lands;
    size_t size;
};
// Several names are near twins of the first tree's: "Long File Name 2.txt" shortens to the same
// LONGFI stem and TXT extension as the old "Long File Name.txt", whose alias LONGFI~1.TXT is
// taken, so the library has to find another number both in the root and in sub/deeper.
const std::vector<Added> kSecondTree = {
    {"/new.txt", "new.txt", 1234},
    {"/Long File Name 2.txt", "Long File Name 2.txt", 10},
    {"/Long File Name.dat", "Long File Name.dat", 700},
    {"/sub/added.txt", "sub/added.txt", 50000},
    {"/SUB/DEEPER/Long File Name 2.txt", "sub/deeper/Long File Name 2.txt", 7},
    {"/sub/deeper/more/x.bin", "sub/deeper/more/x.bin", 9000},
    {"/newdir/y", "newdir/y", 1},
    {"/docs/Another Long Name 3.txt", "DOCS/Another Long Name 3.txt", 5},
};
// add_second_tree makes these before it opens a file, because sub/deeper/more/x.bin and newdir/y
// go into them. One lies inside a directory of the first tree, the other in the root.
const std::vector<std::string> kSecondDirs = {"/sub/deeper/more", "/newdir"};

// The first tree as a map from relative path to bytes. The same map is written to the source
// directory by write_tree and later serves as the expected result, so the two cannot drift apart.
// "empty" is present with an empty vector.
Files first_tree_files() {
    Files f;
    for (const auto &[p, n] : kFirstTree) f[p] = content(p, n);
    return f;
}

// The parent is created before each file. For a name without a slash, such as readme.txt, that
// parent is root itself, so callers need not create root first.
void write_tree(const std::string &root, const Files &files) {
    for (const auto &[p, d] : files) {
        fs::create_directories(fs::path(root + "/" + p).parent_path());
        qt::write_file(root + "/" + p, d);
    }
}

// Reads a directory back into the form first_tree_files produces, with paths relative to root, so
// that two trees compare with ==. Directories get no key: the comparison covers files, and an
// empty directory would go unnoticed.
Files files_under(const std::string &root) {
    Files out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        out[fs::relative(e.path(), root).string()] = qt::read_file(e.path().string());
    }
    return out;
}

// ---- The volume's layout, read by the test itself ------------------------------

struct Geo {
    // The start of the volume in bytes from the start of the image. The other positions and sizes
    // are counted in 512-byte sectors from there, apart from the counts of FATs, root entries,
    // bits and clusters.
    uint64_t offset = 0;
    uint32_t total = 0, reserved = 0, fats = 0, fat_sectors = 0, root_entries = 0, spc = 0;
    uint32_t fat_bits = 0, root_start = 0, data_start = 0, clusters = 0, fsinfo = 0;
};

// Works out the layout from the boot sector without calling the library, so that the checks do not
// depend on the code under test. For the total and for the FAT size, the 16-bit field counts when
// it is nonzero, else the 32-bit one.
Geo read_geo(const std::vector<uint8_t> &img, uint64_t offset) {
    const uint8_t *s = img.data() + offset;
    Geo g;
    g.offset = offset;
    g.total = ld16(s + bs::TOT_SEC16) ? ld16(s + bs::TOT_SEC16) : ld32(s + bs::TOT_SEC32);
    g.reserved = ld16(s + bs::RSVD_SEC_CNT);
    g.fats = s[bs::NUM_FATS];
    g.root_entries = ld16(s + bs::ROOT_ENT_CNT);
    g.fat_sectors = ld16(s + bs::FAT_SZ16) ? ld16(s + bs::FAT_SZ16) : ld32(s + bs::F32_FAT_SZ32);
    g.spc = s[bs::SEC_PER_CLUS];
    // These values are divisors here or in only_additions. Without a usable boot sector the test
    // is marked failed and total stays 0, which makes the sector loop of only_additions end at
    // once.
    if (g.spc == 0 || g.fat_sectors == 0 || g.total == 0) {
        ADD_FAILURE() << "no FAT volume at " << offset;
        g.total = 0;
        return g;
    }
    g.root_start = g.reserved + g.fats * g.fat_sectors;
    // Rounded up to whole sectors: 512 root entries take 16384 bytes, (16384 + 511) / 512 = 32
    // sectors. With no root entries, as on FAT32, 511 / 512 is 0 and the data area follows the
    // FATs directly.
    g.data_start = g.root_start + (g.root_entries * 32 + 511) / 512;
    g.clusters = (g.total - g.data_start) / g.spc;
    // A fixed root directory is taken as the sign of FAT16 and its absence as FAT32. The cluster
    // count is not consulted, so a FAT12 volume must not be passed in.
    g.fat_bits = g.root_entries ? 16 : 32;
    g.fsinfo = g.fat_bits == 32 ? ld16(s + bs::F32_FS_INFO) : 0;
    return g;
}

// Reads cluster c's entry from the first FAT copy; c is not checked against the volume. On FAT32
// the upper four bits are masked off, as they are reserved and not part of the cluster number.
uint32_t fat_entry(const std::vector<uint8_t> &img, const Geo &g, uint32_t c) {
    const uint8_t *f = img.data() + g.offset + uint64_t(g.reserved) * 512;
    return g.fat_bits == 16 ? ld16(f + 2 * c) : ld32(f + 4 * c) & 0x0FFFFFFF;
}

// Every byte that differs between before and after lies where an addition
// may go.  Returns an empty string when that holds, else where it failed.
std::string only_additions(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                           const Geo &g) {
    // The loop below reads both images at the same positions, so after must be at least as long as
    // before. A longer image is accepted here; callers that want the length unchanged compare the
    // sizes themselves.
    if (after.size() < before.size()) return "the image got shorter";
    // Entries from this value up end a chain. They may change, since a directory that grows links
    // its old last cluster to a new one.
    const uint32_t eoc_min = g.fat_bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    for (uint64_t sec = 0; sec < g.total; ++sec) {
        const uint64_t at = g.offset + sec * 512;
        if (at + 512 > before.size()) break;
        if (std::equal(before.begin() + at, before.begin() + at + 512, after.begin() + at)) continue;
        const std::string where = "sector " + std::to_string(sec) + ": ";
        if (sec < g.reserved) {
            // FAT16 has no FSInfo sector and leaves g.fsinfo at 0, which is also the number of the
            // boot sector. The second condition keeps a changed boot sector from passing as
            // FSInfo.
            if (sec != g.fsinfo || g.fsinfo == 0) return where + "a reserved sector changed";
            // The free count and the next-free hint lie side by side, so one window from
            // FREE_COUNT to the last byte of NEXT_FREE covers both.
            for (uint32_t i = 0; i < 512; ++i)
                if (before[at + i] != after[at + i] && (i < fsinfo::FREE_COUNT || i >= fsinfo::NEXT_FREE + 4))
                    return where + "FSInfo changed outside its counters";
            continue;
        }
        if (sec < g.root_start) {
            const uint32_t width = g.fat_bits / 8;
            // The modulo folds the second copy onto the first, so an error names the same entry
            // for either FAT. On FAT16, the second sector of a copy with i = 6 gives entry (1 *
            // 512 + 6) / 2 = 259.
            const uint64_t in_fat = (sec - g.reserved) % g.fat_sectors;
            for (uint32_t i = 0; i < 512; i += width) {
                uint64_t e = (in_fat * 512 + i) / width;
                uint32_t was = g.fat_bits == 16 ? ld16(&before[at + i]) : ld32(&before[at + i]) & 0x0FFFFFFF;
                uint32_t now = g.fat_bits == 16 ? ld16(&after[at + i]) : ld32(&after[at + i]) & 0x0FFFFFFF;
                // On FAT16 a change from 0x0000 or 0xFFFF to 0x0123 passes, as a new link from a
                // free entry or a chain's end. A change from 0x0005 fails, because it would cut or
                // redirect a chain that existed before.
                if (was != now && was != 0 && was < eoc_min)
                    return where + "FAT entry " + std::to_string(e) + " of a chain changed";
            }
            continue;
        }
        // Stays false in the fixed root, which lies between root_start and data_start and belongs
        // to no cluster, so its sectors go to the slot check below.
        bool in_free_cluster = false;
        if (sec >= g.data_start) {
            // Data clusters are numbered from 2. With 4 sectors per cluster, the sector 9 past
            // data_start lies in cluster 9 / 4 + 2 = 4. Whether it was free is asked of the FAT in
            // before, since in after the same cluster may already belong to a new file.
            uint32_t c = static_cast<uint32_t>((sec - g.data_start) / g.spc + 2);
            in_free_cluster = fat_entry(before, g, c) == 0;
        }
        if (in_free_cluster) continue;
        // A used cluster (or the fixed root): only slots free before may change.
        for (uint32_t i = 0; i < 512; i += 32) {
            if (std::equal(before.begin() + at + i, before.begin() + at + i + 32, after.begin() + at + i))
                continue;
            // The first byte of a directory slot tells its state: 0x00 was never used, 0xE5 is
            // deleted, and anything else is a live entry that has to stay as it was.
            uint8_t first = before[at + i];
            if (first != 0x00 && first != 0xE5)
                return where + "an old entry (or file data) at byte " + std::to_string(i) + " changed";
        }
    }
    return "";
}

// ---- Images of every writer ------------------------------------------------------------

struct Maker {
    // Used for the test's name and in failure messages. Names that begin with "mkfs" also turn on
    // the attribute check in SecondTreeAddedNothingOldChanged, since mkfs_and_mcopy is what sets
    // those attributes.
    const char *name;
    // Makes IMG holding the first tree from SRC; offset of the volume.
    std::function<void(const std::string &img, const std::string &src, const std::string &scratch)> make;
    // In bytes, and it must agree with the place where make puts the volume: the row at 1 MiB
    // gives 1 << 20 to library_tree and repeats it here.
    uint64_t offset;
};

// The assertion returns from must alone. A caller carries on after a failed command, with the test
// already marked as failed and the command's output in the message.
void must(const std::string &cmd) {
    qt::CmdResult r = qt::run(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
}

void mkfs_and_mcopy(const std::string &img, const std::string &src, const std::string &args,
                    uint32_t kib) {
    must("mkfs.fat -C " + args + " " + qt::sh_quote(img) + " " + std::to_string(kib) + " >/dev/null");
    must("mcopy -s -i " + qt::sh_quote(img) + " " + qt::sh_quote(src) + "/* ::/");
    // A hidden, read-only and a system file: attributes other writers set.
    must("mattrib -i " + qt::sh_quote(img) + " +h ::/readme.txt");
    must("mattrib -i " + qt::sh_quote(img) + " +r ::/sub/inner.bin");
    must("mattrib -i " + qt::sh_quote(img) + " +s ::/empty");
}

// Formats and fills a volume with the library itself, 131072 sectors or 64 MiB long. The last
// argument of make_part asks for the format, where existing_part passes 0.
void library_tree(const std::string &img, const std::string &src, uint64_t offset) {
    part_info p = qt::make_part(img, 131072, static_cast<uint32_t>(offset), 0, "OLDTREE", 1);
    const fsys_ops *ops = GetInterface();
    qt::LogCapture quiet;
    fsys_volume *v = ops->fsys_init(&p);
    ASSERT_NE(v, nullptr);
    // The iterator visits a directory before what is inside it, so fsys_mkdir has made the parent
    // by the time a file or subdirectory needs it.
    for (const auto &e : fs::recursive_directory_iterator(src)) {
        std::string rel = "/" + fs::relative(e.path(), src).string();
        if (e.is_directory()) {
            ASSERT_EQ(ops->fsys_mkdir(v, rel.c_str()), 0) << rel;
        } else {
            fsys_file *f = ops->fsys_open(v, rel.c_str());
            ASSERT_NE(f, nullptr) << rel;
            std::vector<uint8_t> d = qt::read_file(e.path().string());
            if (!d.empty()) ASSERT_EQ(ops->fsys_write(d.data(), 1, static_cast<uint32_t>(d.size()), f), d.size());
            ops->fsys_close(f);
        }
    }
    // Directories and FATs reach the image during fsys_exit; without it the volume would still
    // lack the tree.
    ASSERT_EQ(ops->fsys_exit(v), 0);
}

// The rows vary what the library has to read from a foreign boot sector: FAT type, one or two
// FATs, the reserved sector count, cluster size, the writer and the place of the volume in the
// image. A new row needs a name that stays distinct after punctuation is replaced by underscores.
const Maker kMakers[] = {
    {"mkfs.fat FAT16", [](auto img, auto src, auto) { mkfs_and_mcopy(img, src, "-F 16", 40960); }, 0},
    {"mkfs.fat FAT16 -f 1 -R 8 -s 1",
     [](auto img, auto src, auto) { mkfs_and_mcopy(img, src, "-F 16 -f 1 -R 8 -s 1", 20480); }, 0},
    {"mkfs.fat FAT16 -s 16", [](auto img, auto src, auto) { mkfs_and_mcopy(img, src, "-F 16 -s 16", 262144); }, 0},
    {"mkfs.fat FAT32", [](auto img, auto src, auto) { mkfs_and_mcopy(img, src, "-F 32 -s 1", 40960); }, 0},
    {"mkfs.fat FAT32 -f 1 -R 8",
     [](auto img, auto src, auto) { mkfs_and_mcopy(img, src, "-F 32 -f 1 -R 8 -s 1", 40960); }, 0},
    {"mkfs.fat FAT32 -s 4", [](auto img, auto src, auto) { mkfs_and_mcopy(img, src, "-F 32 -s 4", 163840); }, 0},
    {"mformat + mcopy",
     [](auto img, auto src, auto) {
         // Here -T is the total sector count, again 40 MiB, while -h and -s are heads and sectors
         // per track; for mkfs.fat in the rows above, -s means sectors per cluster.
         must("mformat -C -i " + qt::sh_quote(img) + " -T 81920 -h 16 -s 32 ::");
         must("mcopy -s -i " + qt::sh_quote(img) + " " + qt::sh_quote(src) + "/* ::/");
     },
     0},
    {"genimage",
     [](auto img, auto src, auto scratch) {
         const std::string cfg = scratch + "/genimage.cfg";
         // The stream is a temporary, so it is flushed and closed at the end of this statement,
         // before genimage reads the file.
         std::ofstream(cfg) << "image first.vfat {\n  vfat {\n    label = \"FIRST\"\n  }\n  size = 40M\n}\n";
         must("genimage --rootpath " + qt::sh_quote(src) + " --tmppath " + qt::sh_quote(scratch + "/gtmp") +
              " --inputpath " + qt::sh_quote(scratch) + " --outputpath " + qt::sh_quote(scratch + "/gout") +
              " --config " + qt::sh_quote(cfg) + " >/dev/null 2>&1");
         // Output directory and image both lie in the test's scratch directory, so a rename is
         // enough; it would fail across file systems.
         fs::rename(scratch + "/gout/first.vfat", img);
     },
     0},
    {"this library", [](auto img, auto src, auto) { library_tree(img, src, 0); }, 0},
    {"this library at 1 MiB", [](auto img, auto src, auto) { library_tree(img, src, 1 << 20); }, 1 << 20},
};

// GoogleTest finds this overload through Maker's namespace and prints the row's name for a failing
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const Maker &m, std::ostream *os) { *os << m.name; }

// The library refuses a part whose LAB_setcnt differs from the volume's own size, so the sector
// count is taken from the boot sector at offset. On an image without a FAT volume that count is
// whatever bytes stand there, and the caller has to set its own.
part_info existing_part(const std::string &img, uint64_t offset) {
    std::vector<uint8_t> s = qt::read_at(img, offset, 512);
    uint32_t total = ld16(&s[bs::TOT_SEC16]) ? ld16(&s[bs::TOT_SEC16]) : ld32(&s[bs::TOT_SEC32]);
    return qt::make_part(img, total, static_cast<uint32_t>(offset), 0, "", 0);
}

// Adds the second tree through the slots; false at the first refusal.
::testing::AssertionResult add_second_tree(fsys_volume *v) {
    const fsys_ops *ops = GetInterface();
    // Directories come first, then the files that go into them. The first refusal ends the
    // function with a message saying which step failed, leaving the volume mounted for the caller.
    for (const std::string &d : kSecondDirs)
        if (ops->fsys_mkdir(v, d.c_str()) != 0) return ::testing::AssertionFailure() << "mkdir " << d;
    for (const Added &a : kSecondTree) {
        fsys_file *f = ops->fsys_open(v, a.path.c_str());
        if (!f) return ::testing::AssertionFailure() << "open " << a.path;
        // Seeded by the place where the file lands, not by the path given: /SUB/DEEPER/Long File
        // Name 2.txt gets the bytes of sub/deeper/Long File Name 2.txt, the key under which the
        // tests look for it.
        std::vector<uint8_t> d = content(a.lands, a.size);
        if (!d.empty() && ops->fsys_write(d.data(), 1, static_cast<uint32_t>(d.size()), f) != d.size())
            return ::testing::AssertionFailure() << "write " << a.path;
        ops->fsys_close(f);
    }
    return ::testing::AssertionSuccess();
}

// Gives a file whose byte 0 is the boot sector, for a reader that is told no offset. At offset 0
// the image itself is returned and nothing is copied; otherwise offset must be a multiple of 512,
// because dd skips whole sectors.
std::string volume_alone(const std::string &img, uint64_t offset, const std::string &out) {
    if (offset == 0) return img;
    must("dd if=" + qt::sh_quote(img) + " of=" + qt::sh_quote(out) + " bs=512 skip=" +
         std::to_string(offset / 512) + " conv=sparse status=none");
    return out;
}

// mcopy and 7z give back exactly these files.
void readers_give_back(const std::string &img, uint64_t offset, const Files &expect, const qt::TempDir &dir,
                       const std::string &tag) {
    // The tag names the output directories, so a second call in the same dir needs another tag, or
    // files left from the first would be compared as well. Both readers are checked with EXPECT,
    // so a fault seen by mcopy does not hide what 7z says.
    const std::string by_mtools = dir.file("mcopy-" + tag);
    fs::create_directory(by_mtools);
    qt::CmdResult m = qt::run("mcopy -s -n " + qt::mtools_image(img, offset) + " ::/ " +
                              qt::sh_quote(by_mtools + "/"));
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_TRUE(files_under(by_mtools) == expect) << "mcopy";
    const std::string vol = volume_alone(img, offset, dir.file("vol-" + tag + ".img"));
    const std::string by_7z = dir.file("7z-" + tag);
    qt::CmdResult x = qt::run("7z x -y -o" + qt::sh_quote(by_7z) + " " + qt::sh_quote(vol));
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(files_under(by_7z) == expect) << "7z";
}

class Existing : public ::testing::TestWithParam<Maker> {};

// The image is checked by fsck.fat and only then copied to before, so a complaint after the
// additions cannot stem from the writer that made it. The second copy is read after fsys_exit,
// when directories and FATs have been written, and is compared using the geometry read from
// before.
TEST_P(Existing, SecondTreeAddedNothingOldChanged) {
    const Maker &mk = GetParam();
    qt::TempDir dir;
    const std::string src = dir.file("first");
    const Files first = first_tree_files();
    write_tree(src, first);
    const std::string img = dir.file("disk.img");
    mk.make(img, src, dir.path);
    ASSERT_TRUE(qt::fsck_clean(img, mk.offset));
    const std::vector<uint8_t> before = qt::read_file(img);

    part_info p = existing_part(img, mk.offset);
    qt::LogCapture log;
    fsys_volume *v = GetInterface()->fsys_init(&p);
    ASSERT_NE(v, nullptr) << log.joined();
    EXPECT_TRUE(add_second_tree(v)) << log.joined();
    // Names that exist, in any case and by their short names, are refused.
    for (const char *dup : {"/README.TXT", "/long file name.txt", "/LONGFI~1.TXT", "/sub/INNER.BIN",
                            "/docs", "/Empty", "/sub/deeper"}) {
        // fsys_open makes new files, so a name that is taken gives null, whether it belongs to a
        // file or, like /docs and /sub/deeper, to a directory. These refusals must leave no trace
        // either, as only_additions and fsck.fat look at the image afterwards.
        EXPECT_EQ(GetInterface()->fsys_open(v, dup), nullptr) << dup;
    }
    EXPECT_NE(GetInterface()->fsys_mkdir(v, "/SUB"), 0);
    ASSERT_EQ(GetInterface()->fsys_exit(v), 0) << log.joined();

    const std::vector<uint8_t> after = qt::read_file(img);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(only_additions(before, after, read_geo(before, mk.offset)), "");
    EXPECT_TRUE(qt::fsck_clean(img, mk.offset));
    // None of the second tree's keys repeats one of the first, so the map grows from 8 to 16 files
    // and a reader has to return exactly those.
    Files expect = first;
    for (const Added &a : kSecondTree) expect[a.lands] = content(a.lands, a.size);
    readers_give_back(img, mk.offset, expect, dir, "both");
    // The attributes other writers set are still there.
    if (std::string(mk.name).rfind("mkfs", 0) == 0) {
        // No offset is passed to mtools_image because the rows made by mkfs.fat have their volume
        // at byte 0.
        qt::CmdResult a = qt::run("mattrib " + qt::mtools_image(img) + " ::/readme.txt ::/sub/inner.bin ::/empty");
        EXPECT_NE(a.out.find("H"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("R"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("S"), std::string::npos) << a.out;
    }
}

// The last argument turns a row's name into a test name, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Writers, Existing, ::testing::ValuesIn(kMakers),
                         [](const ::testing::TestParamInfo<Maker> &i) {
                             std::string n;
                             // Other characters become underscores: "mkfs.fat FAT16 -s 16" turns
                             // into mkfs_fat_FAT16__s_16. Two rows that differ in punctuation
                             // alone would get the same name, which GoogleTest rejects.
                             for (const char *c = i.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

}  // namespace

namespace {

// ---- Refusals: each with its line, the image byte for byte as it was --------------------

void patch(const std::string &img, uint64_t pos, std::vector<uint8_t> bytes) {
    // Opening for input and output keeps the rest of the file, where output alone would truncate
    // it. The stream is closed on return, so a following read_file sees the new bytes.
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One image the library must not mount: make builds it at the given path, and line is what the log
// has to say about it.
struct Refusal {
    const char *what;
    std::function<void(const std::string &img)> make;
    // A prefix is enough where the rest of the line holds counts that depend on what mkfs.fat
    // chose.
    std::string line;  // logged (prefix)
    // Added to the sector count read from the boot sector. With -1, a volume of 81920 sectors is
    // announced as 81919.
    int64_t setcnt_delta = 0;
};

// Makes an empty volume. Unlike in mkfs_and_mcopy, the error stream is dropped too, so a failure
// shows the command and its status but no message from mkfs.fat.
void mkfs(const std::string &img, const std::string &args, uint32_t kib) {
    must("mkfs.fat -C " + args + " " + qt::sh_quote(img) + " " + std::to_string(kib) + " >/dev/null 2>&1");
}

TEST(ExistingRefused, EachWithItsLineImageUnchanged) {
    const Refusal rows[] = {
        {"not a FAT volume", [](auto img) { qt::write_file(img, content("noise", 1 << 20)); },
         "part is invalid type filesystem!\n"},
        {"FAT12", [](auto img) { mkfs(img, "-F 12", 4000); }, "a FAT12 volume ("},
        {"4096-byte sectors", [](auto img) { mkfs(img, "-F 16 -S 4096", 100000); },
         "a volume of 4096-byte sectors cannot be extended, only one of 512-byte sectors!\n"},
        {"volume beyond the file",
         [](auto img) {
             mkfs(img, "-F 16", 40960);
             // The boot sector still claims 40960 KiB = 41943040 bytes, while the file now ends at
             // 20 * 1048576 = 20971520. Both numbers appear in the expected line.
             fs::resize_file(img, 20 << 20);
         },
         "the volume ends at byte 41943040, beyond the end of the image file at byte 20971520!\n"},
        {"LAB_setcnt differs", [](auto img) { mkfs(img, "-F 16", 40960); },
         "the volume holds 81920 sectors, but LAB_setcnt is 81919!\n", -1},
        {"three FATs", [](auto img) { mkfs(img, "-F 16 -f 3", 40960); },
         "a volume with 3 FATs cannot be extended, only one with 1 or 2!\n"},
        {"FAT32 mirroring off",
         [](auto img) {
             mkfs(img, "-F 32 -s 1", 40960);
             // Stored low byte first, so this is 0x0081: bit 7 switches mirroring off and the low
             // bits name the active FAT.
             patch(img, bs::F32_EXT_FLAGS, {0x81, 0x00});
         },
         "a FAT32 volume with FAT mirroring switched off (extended flags 0x0081) cannot be extended!\n"},
        {"FAT32 version 1.0",
         [](auto img) {
             mkfs(img, "-F 32 -s 1", 40960);
             // The low byte is the minor version and the high byte the major one, hence 1.0.
             patch(img, bs::F32_FS_VER, {0x00, 0x01});
         },
         "a FAT32 volume of version 1.0 cannot be extended, only version 0.0!\n"},
        {"FAT32 root cluster outside",
         [](auto img) {
             mkfs(img, "-F 32 -s 1", 40960);
             // Little-endian 0x01000000 = 16777216, far more clusters than 40 MiB in one-sector
             // clusters can have.
             patch(img, bs::F32_ROOT_CLUS, {0x00, 0x00, 0x00, 0x01});
         },
         "the FAT32 root cluster 16777216 lies outside the volume's clusters 2 to "},
        {"FAT32 sector with a 16-bit FAT size",
         [](auto img) {
             mkfs(img, "-F 32 -s 1", 40960);
             // On FAT32 this field is 0 and the size is in the 32-bit field. Any other value
             // contradicts the rest of the sector, so the volume is not accepted as either type.
             patch(img, bs::FAT_SZ16, {0x10, 0x00});
         },
         "part is invalid type filesystem!\n"},
        {"FAT shorter than the clusters",
         [](auto img) {
             mkfs(img, "-F 16 -s 1", 20480);
             // Four sectors hold 4 * 512 / 2 = 1024 entries of 16 bits, while 20480 KiB in
             // one-sector clusters needs roughly forty times as many.
             patch(img, bs::FAT_SZ16, {0x04, 0x00});
         },
         "the FAT of 4 sectors is too short for the volume's "},
        {"FAT copies differ",
         [](auto img) {
             mkfs(img, "-F 16 -s 1", 20480);
             std::vector<uint8_t> s = qt::read_at(img, 0, 512);
             // The second FAT starts right after the reserved sectors and the first FAT. Entry 100
             // is two bytes wide and so stands at byte 200, the position the expected line names.
             uint64_t fat2 = (uint64_t(ld16(&s[bs::RSVD_SEC_CNT])) + ld16(&s[bs::FAT_SZ16])) * 512;
             patch(img, fat2 + 2 * 100, {0x65, 0x00});  // cluster 100 in use in FAT 2 only
         },
         "the two FATs differ (first at byte 200 of the FAT): the volume needs a check before anything is added!\n"},
        {"looping FAT32 root chain",
         [](auto img) {
             mkfs(img, "-F 32 -s 1", 40960);
             std::vector<uint8_t> s = qt::read_at(img, 0, 512);
             uint64_t fat = uint64_t(ld16(&s[bs::RSVD_SEC_CNT])) * 512;
             uint64_t fat_bytes = uint64_t(ld32(&s[bs::F32_FAT_SZ32])) * 512;
             // The link goes into each copy of the FAT, since two copies that differ are a reason
             // for refusal of their own. An entry takes 4 bytes, so that of cluster 2 is at byte
             // 8.
             for (uint64_t copy = 0; copy < s[bs::NUM_FATS]; ++copy)  // root cluster 2 links to itself
                 patch(img, fat + copy * fat_bytes + 4 * 2, {0x02, 0x00, 0x00, 0x00});
         },
         "the root directory's cluster chain (from cluster 2) is damaged!\n"},
    };
    for (const Refusal &r : rows) {
        SCOPED_TRACE(r.what);
        qt::TempDir dir;
        const std::string img = dir.file("x.img");
        r.make(img);
        const std::vector<uint8_t> before = qt::read_file(img);
        part_info p = existing_part(img, 0);
        p.LAB_setcnt = static_cast<uint32_t>(p.LAB_setcnt + r.setcnt_delta);
        // The noise has no sector count to read, so the true size is given: 1 MiB / 512 = 2048
        // sectors.
        if (std::string(r.what) == "not a FAT volume") p.LAB_setcnt = 2048;
        // Installed after the image is built and before fsys_init, so writes() counts what the
        // library does. A count of zero is stricter than equal bytes, since it also rules out a
        // sector rewritten with its old contents.
        qt::Seams seams;
        qt::LogCapture log;
        EXPECT_EQ(GetInterface()->fsys_init(&p), nullptr);
        bool found = false;
        for (const std::string &l : log.lines) found = found || l.rfind(r.line, 0) == 0;
        EXPECT_TRUE(found) << log.joined();
        EXPECT_EQ(seams.writes(), 0u);
        EXPECT_TRUE(qt::read_file(img) == before);
    }
}

// ---- Damaged images: the single operation refused, nothing made worse ----------------

struct Image16 {
    // A volume made by mkfs.fat with the first tree on it, FAT16 or FAT32 according to args,
    // together with its layout and a copy of its bytes. dir has to stay declared ahead of img,
    // whose initializer calls it. The scratch directory goes away with the object, so results must
    // be read before that.
    qt::TempDir dir;
    std::string img = dir.file("d.img");
    Geo g;
    std::vector<uint8_t> bytes;
    // The defaults give 20 MiB of one-sector clusters. FAT32 callers pass 40960 KiB, because a
    // FAT32 volume needs at least 65525 clusters and 20480 KiB has just 40960 sectors.
    Image16(const std::string &args = "-F 16 -s 1", uint32_t kib = 20480) {
        const std::string src = dir.file("first");
        write_tree(src, first_tree_files());
        mkfs_and_mcopy(img, src, args, kib);
        reread();
    }
    // bytes and g are a snapshot, not a view of the file. After patch or an outside tool has
    // changed the image, this must run before entry, cluster_of or a comparison relies on them.
    void reread() {
        bytes = qt::read_file(img);
        g = read_geo(bytes, 0);
    }
    // c must be 2 or more, else the unsigned subtraction wraps. With data_start 200 and one sector
    // per cluster, cluster 5 starts at (200 + 3) * 512 = 103936.
    uint64_t cluster_pos(uint32_t c) const { return (uint64_t(g.data_start) + uint64_t(c - 2) * g.spc) * 512; }
    // Byte position of the short entry name11 in the directory at cluster c
    // (0: the root), searched in its first cluster.
    uint64_t entry(uint32_t c, const char *name11) const {
        // The fixed FAT16 root is searched over its whole length, any other directory over one
        // cluster. name11 is the stored form, 8 characters padded with spaces and 3 of extension
        // without a dot, as in "LONGFI~1TXT".
        uint64_t start = c == 0 ? (g.fat_bits == 16 ? uint64_t(g.root_start) * 512 : cluster_pos(root_cluster()))
                                : cluster_pos(c);
        uint64_t len = c == 0 && g.fat_bits == 16 ? uint64_t(g.root_entries) * 32 : uint64_t(g.spc) * 512;
        for (uint64_t at = start; at < start + len; at += 32)
            if (std::memcmp(&bytes[at], name11, 11) == 0) return at;
        // The 0 returned after this is a usable position, that of the boot sector, so callers run
        // on with a meaningless place; the failure recorded here is the one to look at first.
        ADD_FAILURE() << "no entry " << name11;
        return 0;
    }
    // Meaningful on FAT32 alone; on FAT16 the bytes at this place belong to other fields.
    uint32_t root_cluster() const { return ld32(&bytes[bs::F32_ROOT_CLUS]); }
    // The first cluster is split over two 16-bit fields, and the high half counts on FAT32 only:
    // high 1 and low 2 give cluster 65538.
    uint32_t cluster_of(uint64_t entry_at) const {
        return ld16(&bytes[entry_at + dir_entry::CLUSTER_LO]) | (g.fat_bits == 32 ? uint32_t(ld16(&bytes[entry_at + dir_entry::CLUSTER_HI])) << 16 : 0);
    }
    // The place in the first FAT copy; set_fat adds the distance to the others.
    uint64_t fat_pos(uint32_t c) const { return uint64_t(g.reserved) * 512 + c * (g.fat_bits / 8); }
    // Every copy gets the value, because a difference between the two FATs would make fsys_init
    // refuse the volume before the damage under test is reached. The snapshot is then renewed, so
    // damage made through set_fat needs no reread of its own.
    void set_fat(uint32_t c, uint32_t value) {
        for (uint32_t k = 0; k < g.fats; ++k) {
            uint64_t at = fat_pos(c) + uint64_t(k) * g.fat_sectors * 512;
            if (g.fat_bits == 16)
                patch(img, at, {uint8_t(value), uint8_t(value >> 8)});
            else
                patch(img, at, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
        }
        reread();
    }
};

// Each row damages one thing and tries an fsys_open that runs into it. The mount must succeed,
// that one call must fail with its line, and a file in the root must still be written and read
// back, with nothing old changed relative to the damaged image.
TEST(ExistingDamaged, OperationRefusedNothingMadeWorse) {
    struct Row {
        const char *what;
        const char *fat;  // mkfs.fat options
        // Has to leave im.bytes equal to the file: the copy taken from it right afterwards is what
        // only_additions compares against. A change made through patch therefore ends with reread.
        std::function<void(Image16 &)> damage;
        std::string path;   // the operation (fsys_open) that must be refused
        std::string line;   // its line (prefix)
    };
    const Row rows[] = {
        {"directory chain crossed by a file's", "-F 16 -s 1",
         [](Image16 &im) {
             uint32_t sub = im.cluster_of(im.entry(0, "SUB        "));
             uint32_t file = im.cluster_of(im.entry(0, "LONGFI~1TXT"));
             // Follows the 5000-byte file to its last cluster and links that to the directory's
             // first one. The cluster of sub then has two predecessors, its directory entry and
             // the file's chain.
             uint32_t last = file;
             while (fat_entry(im.bytes, im.g, last) < 0xFFF8) last = fat_entry(im.bytes, im.g, last);
             im.set_fat(last, sub);
         },
         "/sub/new.txt", "directory sub has a damaged cluster chain (from cluster "},
        {"looping directory chain", "-F 32 -s 1",
         [](Image16 &im) {
             uint32_t sub = im.cluster_of(im.entry(0, "SUB        "));
             // The cluster names itself as its successor, so a walk that does not watch for
             // repeats would never end.
             im.set_fat(sub, sub);
         },
         "/sub/new.txt", "directory sub has a damaged cluster chain (from cluster "},
        {"directory that contains its parent", "-F 16 -s 1",
         [](Image16 &im) {
             uint64_t sub_at = im.entry(0, "SUB        ");
             uint32_t sub = im.cluster_of(sub_at);
             uint64_t deeper = im.entry(sub, "DEEPER     ");
             // The entry of deeper now points at the cluster of sub, its own parent, so descending
             // would lead round in a circle. FAT16 has no high half to change.
             patch(im.img, deeper + dir_entry::CLUSTER_LO, {uint8_t(sub), uint8_t(sub >> 8)});
             im.reread();
         },
         "/sub/deeper/new.txt", "directory deeper (cluster "},
        {"FAT32 directory that contains the root", "-F 32 -s 1",
         [](Image16 &im) {
             uint64_t sub_at = im.entry(0, "SUB        ");
             uint32_t root = im.root_cluster();
             // Both halves are replaced, since the old cluster number of sub could otherwise leave
             // bits behind in the high one.
             patch(im.img, sub_at + dir_entry::CLUSTER_LO, {uint8_t(root), uint8_t(root >> 8)});
             patch(im.img, sub_at + dir_entry::CLUSTER_HI, {uint8_t(root >> 16), uint8_t(root >> 24)});
             im.reread();
         },
         "/sub/new.txt", "directory sub (cluster "},
        {"directory cluster out of range", "-F 16 -s 1",
         [](Image16 &im) {
             uint64_t sub_at = im.entry(0, "SUB        ");
             // Low byte first this is 0xFFF0 = 65520, more than a 20 MiB volume has clusters.
             patch(im.img, sub_at + dir_entry::CLUSTER_LO, {0xF0, 0xFF});
             im.reread();
         },
         "/sub/new.txt", "directory sub starts at cluster 65520, outside the volume!\n"},
        {"a file where a directory is walked", "-F 16 -s 1", [](Image16 &) {},
         "/readme.txt/new.txt", "path component readme.txt is a file, not a directory!\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Image16 im(r.fat, std::string(r.fat).find("32") != std::string::npos ? 40960 : 20480);
        r.damage(im);
        const std::vector<uint8_t> before = im.bytes;
        part_info p = existing_part(im.img, 0);
        qt::Seams seams;
        qt::LogCapture log;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr) << log.joined();
        // Lines from the mount are dropped, so a match below comes from the refused call itself.
        log.clear();
        EXPECT_EQ(GetInterface()->fsys_open(v, r.path.c_str()), nullptr);
        bool found = false;
        for (const std::string &l : log.lines) found = found || l.rfind(r.line, 0) == 0;
        EXPECT_TRUE(found) << log.joined();
        // The rest of the volume still takes additions.
        fsys_file *f = GetInterface()->fsys_open(v, "/still fine.txt");
        ASSERT_NE(f, nullptr) << log.joined();
        EXPECT_EQ(GetInterface()->fsys_write("abc", 1, 3, f), 3u);
        GetInterface()->fsys_close(f);
        EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
        // The volume begins at byte 0 of the image, so no transfer, read or write, may end past
        // its total sector count. A bad cluster number that was used after all would show up here.
        for (const qt::Xfer &x : seams.xfers) {
            EXPECT_LE(x.pos + x.len, uint64_t(im.g.total) * 512);
        }
        EXPECT_EQ(only_additions(before, qt::read_file(im.img), im.g), "");
        qt::CmdResult m = qt::run("mtype " + qt::mtools_image(im.img) + " '::/still fine.txt'");
        EXPECT_EQ(m.out, "abc");
    }
}

// A long-name set whose ordinals are broken: the name is no longer found,
// its alias still blocks, and the old entries stay as they were.
TEST(ExistingDamaged, BrokenLongNameSet) {
    Image16 im;
    // "Long File Name.txt" has 18 characters and a long-name slot holds 13, so the set has two
    // such slots and begins 2 * 32 = 64 bytes before the short entry.
    uint64_t alias = im.entry(0, "LONGFI~1TXT");
    patch(im.img, alias - 64, {0x07});  // the set's first slot: ordinal 7 without the last flag
    im.reread();
    const std::vector<uint8_t> before = im.bytes;
    part_info p = existing_part(im.img, 0);
    qt::LogCapture log;
    fsys_volume *v = GetInterface()->fsys_init(&p);
    ASSERT_NE(v, nullptr) << log.joined();
    // This name was taken until its long-name set was broken. The open now succeeds because the
    // long form no longer matches, and the new file needs an alias other than LONGFI~1.TXT, which
    // the old short entry still occupies.
    fsys_file *f = GetInterface()->fsys_open(v, "/Long File Name.txt");
    ASSERT_NE(f, nullptr) << log.joined();
    GetInterface()->fsys_close(f);
    EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
    const std::vector<uint8_t> after = qt::read_file(im.img);
    EXPECT_EQ(only_additions(before, after, im.g), "");
    qt::CmdResult d = qt::run("mdir -a " + qt::mtools_image(im.img) + " ::/");
    // The old entry keeps its alias and size; the new one gets another alias.
    EXPECT_NE(d.out.find("LONGFI~1 TXT      5000"), std::string::npos) << d.out;
    // The new file was closed without a write, so the listing has to show an entry of size 0 next
    // to the old one of 5000 bytes.
    EXPECT_NE(d.out.find(" 0 "), std::string::npos) << d.out;
    EXPECT_EQ(d.out.find("LONGFI~1 TXT         0"), std::string::npos) << d.out;
}

// ---- Failures during exit, and a stop before it ------------------------------------------

// Every exit transfer failed in turn: whatever was written before it, every
// old file reads back byte for byte and no old entry or chain changed.
TEST(ExistingExit, EachFailedTransferLosesNoOldFile) {
    // The FAT32 row has a single FAT, so there is no second copy to fall back on when a FAT write
    // fails.
    for (const char *fat : {"-F 16 -s 1", "-F 32 -s 1 -f 1"}) {
        SCOPED_TRACE(fat);
        // Character 3 is the first digit of the type: '1' for "-F 16" and '3' for "-F 32".
        Image16 im(fat, fat[3] == '1' ? 20480 : 40960);
        const std::vector<uint8_t> base = im.bytes;
        const Files first = first_tree_files();
        // k == 0 runs without a failure and counts the exit's transfers.
        size_t exit_transfers = 0;
        // The bound is unknown until round 0 has measured it, hence the separate test for k == 0;
        // with the bound alone the failing rounds would depend on a count still at zero.
        for (size_t k = 0; k == 0 || k <= exit_transfers; ++k) {
            SCOPED_TRACE(k);
            // Every round starts from the same bytes, so the exit makes the same transfers and
            // number k means the same one as in the counting round.
            qt::write_file(im.img, base);
            part_info p = existing_part(im.img, 0);
            qt::LogCapture log;
            qt::Seams seams;
            fsys_volume *v = GetInterface()->fsys_init(&p);
            ASSERT_NE(v, nullptr) << log.joined();
            ASSERT_TRUE(add_second_tree(v)) << log.joined();
            const size_t before_exit = seams.xfers.size();
            // The seam counts transfers from the time it was set up, including those made while
            // adding. The count so far plus k picks the k-th transfer of the exit.
            if (k > 0) g_plat_seams.xfer_fail_at = g_plat_seams.xfer_count + k;
            int r = GetInterface()->fsys_exit(v);
            if (k == 0) {
                EXPECT_EQ(r, 0);
                exit_transfers = seams.xfers.size() - before_exit;
                EXPECT_TRUE(qt::fsck_clean(im.img));
                continue;
            }
            EXPECT_NE(r, 0);
            const std::vector<uint8_t> after = qt::read_file(im.img);
            EXPECT_EQ(only_additions(base, after, im.g), "");
            for (const auto &[path, data] : first) {
                const std::string out = im.dir.file("back");
                // The status of mcopy is not checked, so a file left over from the previous path
                // or round must not be there to be read in place of a failed copy.
                fs::remove(out);
                qt::run("mcopy -n " + qt::mtools_image(im.img) + " " + qt::sh_quote("::/" + path) + " " +
                        qt::sh_quote(out));
                EXPECT_TRUE(qt::read_file(out) == data) << path;
            }
        }
        // Guards the sweep itself: if the exit made hardly any transfers, the rounds above would
        // have tested almost nothing.
        EXPECT_GE(exit_transfers, 4u);
    }
}

// A host that stops before fsys_exit leaves every FAT and directory sector
// as it was: only free clusters received data.
TEST(ExistingExit, StopBeforeExitLeavesTheVolumeAsItWas) {
    for (const char *fat : {"-F 16 -s 1", "-F 32 -s 1"}) {
        SCOPED_TRACE(fat);
        Image16 im(fat, fat[3] == '1' ? 20480 : 40960);
        const std::vector<uint8_t> before = im.bytes;
        // The additions run in a child process, so that ending it discards the library's buffers
        // in memory just as a kill would.
        pid_t pid = fork();
        if (pid == 0) {
            part_info p = existing_part(im.img, 0);
            fsys_volume *v = GetInterface()->fsys_init(&p);
            // The exit status is the way to tell the parent of a failure, as assertions made in
            // the child would not reach it. _exit also skips destructors; an ordinary return would
            // remove the scratch directory while the parent still needs the image.
            if (!v || !add_second_tree(v)) _exit(1);
            _exit(0);  // as though killed: no fsys_exit
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::vector<uint8_t> after = qt::read_file(im.img);
        ASSERT_EQ(after.size(), before.size());
        size_t data_written = 0;
        for (uint64_t sec = 0; sec < im.g.total; ++sec) {
            const uint64_t at = sec * 512;
            if (std::equal(before.begin() + at, before.begin() + at + 512, after.begin() + at)) continue;
            // Below data_start lie the reserved sectors, the FATs and the FAT16 root. The FAT32
            // root is in a cluster in use and is caught by the entry check that follows.
            ASSERT_GE(sec, im.g.data_start) << sec;
            uint32_t c = static_cast<uint32_t>((sec - im.g.data_start) / im.g.spc + 2);
            ASSERT_EQ(fat_entry(before, im.g, c), 0u) << "cluster " << c << " was in use";
            ++data_written;
        }
        // Shows that file data does go to the image before the exit. If nothing had been written,
        // the checks in the loop would have passed without looking at a single changed sector.
        EXPECT_GT(data_written, 0u);
        EXPECT_TRUE(qt::fsck_clean(im.img));
    }
}

}  // namespace

namespace {

// ---- The exports for hosts that add to existing images --------------------------------

TEST(ExistingExports, VolumeSectorsEntryKindFreeClusters) {
    Image16 im("-F 16 -s 1", 20480);
    uint32_t sectors = 0;
    EXPECT_EQ(quorvex_volume_sectors(im.img.c_str(), 0, &sectors), 0);
    EXPECT_EQ(sectors, im.g.total);
    // Nothing there, or not a FAT volume: refused, and nothing made.
    const std::string absent = im.dir.file("absent.img");
    // file_size gives -1 for a file that is not there, so the next check proves that the query did
    // not create one.
    EXPECT_EQ(quorvex_volume_sectors(absent.c_str(), 0, &sectors), FSYS_ERR_IO);
    EXPECT_EQ(qt::file_size(absent), -1);
    // Sector 1 exists but holds no boot sector, which gives BADFS. The offset in the next call
    // lies beyond the 20 MiB file, so the read itself fails and gives IO.
    EXPECT_EQ(quorvex_volume_sectors(im.img.c_str(), 512, &sectors), FSYS_ERR_BADFS);
    EXPECT_EQ(quorvex_volume_sectors(im.img.c_str(), 0x7FFFFFFF, &sectors), FSYS_ERR_IO);

    part_info p = existing_part(im.img, 0);
    qt::LogCapture log;
    qt::Seams seams;
    fsys_volume *v = GetInterface()->fsys_init(&p);
    ASSERT_NE(v, nullptr) << log.joined();
    // 2 stands for a directory, 1 for a file and 0 for nothing there. A path that runs through a
    // missing directory or through a file also counts as nothing, and case, aliases, a trailing
    // slash and backslashes are accepted.
    const std::pair<const char *, int> kinds[] = {
        {"/", 2}, {"/sub", 2}, {"/SUB/DEEPER", 2}, {"/sub/deeper/", 2}, {"/readme.txt", 1},
        {"/README.TXT", 1}, {"/Long File Name.txt", 1}, {"/LONGFI~1.TXT", 1}, {"/docs/X.C", 1},
        {"/nope", 0}, {"/sub/nope/x", 0}, {"/readme.txt/x", 0}, {"\\sub\\inner.bin", 1},
    };
    for (const auto &[path, kind] : kinds) EXPECT_EQ(quorvex_entry_kind(v, path), kind) << path;
    uint32_t cluster = 0;
    // The second argument receives the cluster size in bytes; later it is null, which is allowed
    // when the size is not wanted.
    const uint32_t free_before = quorvex_free_clusters(v, &cluster);
    EXPECT_EQ(cluster, 512u);
    ASSERT_EQ(GetInterface()->fsys_mkdir(v, "/sub/made"), 0);
    EXPECT_EQ(quorvex_entry_kind(v, "/SUB/MADE"), 2);
    fsys_file *f = GetInterface()->fsys_open(v, "/sub/made/five.bin");
    ASSERT_NE(f, nullptr);
    // 2560 bytes fill exactly 5 clusters of 512. With one cluster for the new directory that makes
    // the 6 subtracted below; sub itself still has room in its cluster for the new entry.
    std::vector<uint8_t> d(5 * 512, 7);
    EXPECT_EQ(GetInterface()->fsys_write(d.data(), 1, static_cast<uint32_t>(d.size()), f), d.size());
    GetInterface()->fsys_close(f);
    EXPECT_EQ(quorvex_entry_kind(v, "/sub/made/five.bin"), 1);
    EXPECT_EQ(quorvex_free_clusters(v, nullptr), free_before - 6);  // the directory and the file
    // Errors come back negated, since the values from 0 up are kinds.
    EXPECT_EQ(quorvex_entry_kind(nullptr, "/"), -FSYS_ERR_HANDLE);
    EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
    EXPECT_TRUE(qt::fsck_clean(im.img));
    // fsck.fat's count of used clusters agrees with what the library left free.
    qt::CmdResult r = qt::fsck(im.img);
    // fsck.fat ends with a line like "12 files, 345/40000 clusters", used before total. "files, "
    // is 7 characters long, and stoul stops at the slash by itself.
    const size_t slash = r.out.find('/', r.out.find("files, "));
    ASSERT_NE(slash, std::string::npos) << r.out;
    const uint32_t used = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("files, ") + 7)));
    const uint32_t total = static_cast<uint32_t>(std::stoul(r.out.substr(slash + 1)));
    EXPECT_LE(free_before - 6, total - used);
    EXPECT_GE(free_before - 6 + 2, total - used);  // the library leaves the last two alone
}

}  // namespace

namespace {

// ---- The undo record: the image put back byte for byte ---------------------------------

// Free clusters that hold old bytes, as on a volume in use: two files
// deleted with mdel (their clusters keep their data) and junk in every third
// free cluster.
void make_free_space_stale(Image16 &im) {
    // Stale bytes matter to the undo tests because sectors that held only zeros are recorded
    // without their bytes; without junk, a lost or misplaced saved sector could go unnoticed. The
    // two names deleted here must match those erased in stale_first_tree.
    must("mdel " + qt::mtools_image(im.img) + " ::/sub/inner.bin '::/Long File Name.txt'");
    // mdel changed the file from outside, so the FAT has to be read again before it can say which
    // clusters are free.
    im.reread();
    const uint32_t cluster_bytes = im.g.spc * 512;
    // Clusters run from 2 to clusters + 1. Starting at 2 in steps of 3, those in use are passed
    // over, so no file or directory is touched.
    for (uint32_t c = 2; c < im.g.clusters + 2; c += 3) {
        if (fat_entry(im.bytes, im.g, c) != 0) continue;
        // The cluster number is part of the seed, so every junk cluster differs from the others
        // and a sector put back in the wrong cluster is noticed.
        const std::vector<uint8_t> junk = content("junk" + std::to_string(c), cluster_bytes);
        std::copy(junk.begin(), junk.end(), im.bytes.begin() + static_cast<std::ptrdiff_t>(im.cluster_pos(c)));
    }
    // Here the snapshot is changed first and the file follows, so im.bytes is up to date on return
    // and can serve as the state to restore.
    qt::write_file(im.img, im.bytes);
}

// What is left of the first tree after make_free_space_stale.
Files stale_first_tree() {
    Files f = first_tree_files();
    f.erase("sub/inner.bin");
    f.erase("Long File Name.txt");
    return f;
}

// Appends size bytes of a source file to a new file at path through
// quorvex_write_fd.
::testing::AssertionResult write_fd_file(fsys_volume *v, const std::string &path, size_t size,
                                         const qt::TempDir &dir) {
    // The source file is rewritten on each call, so one name in dir serves for every size.
    const std::string src = dir.file("source.bin");
    qt::write_file(src, content(path, size));
    fsys_file *f = GetInterface()->fsys_open(v, path.c_str());
    if (!f) return ::testing::AssertionFailure() << "open " << path;
    const int fd = ::open(src.c_str(), O_RDONLY);
    const uint32_t moved = quorvex_write_fd(f, fd, size);
    ::close(fd);
    GetInterface()->fsys_close(f);
    if (moved != size) return ::testing::AssertionFailure() << "write_fd " << path << ": " << moved;
    return ::testing::AssertionSuccess();
}

// Files that end in a partial cluster, fill whole clusters, hold nothing or
// span many, through fsys_write and through quorvex_write_fd (copied in the
// kernel, and by read + write), then the second tree.
::testing::AssertionResult add_undo_files(fsys_volume *v, uint32_t cluster_bytes, const qt::TempDir &dir) {
    // With clusters of 512 bytes the sizes below are 0, 1, 511, 512, 513 and 3684. They differ for
    // each cluster size used here, which matters because the size is also the file's name.
    const fsys_ops *ops = GetInterface();
    if (ops->fsys_mkdir(v, "/undone") != 0) return ::testing::AssertionFailure() << "mkdir /undone";
    const size_t sizes[] = {0, 1, cluster_bytes - 1, cluster_bytes, cluster_bytes + 1, 7 * size_t(cluster_bytes) + 100};
    for (size_t size : sizes) {
        const std::string path = "/undone/f" + std::to_string(size);
        fsys_file *f = ops->fsys_open(v, path.c_str());
        if (!f) return ::testing::AssertionFailure() << "open " << path;
        std::vector<uint8_t> d = content(path, size);
        if (size && ops->fsys_write(d.data(), 1, static_cast<uint32_t>(size), f) != size)
            return ::testing::AssertionFailure() << "write " << path;
        ops->fsys_close(f);
    }
    // Appended in pieces: each one writes the last cluster of the one before again.
    fsys_file *pieces = ops->fsys_open(v, "/undone/in pieces.txt");
    if (!pieces) return ::testing::AssertionFailure() << "open in pieces";
    // At 512 bytes per cluster a piece is 356 bytes long, and the file's end falls at 356, 712,
    // 1068, 1424 and 1780, never on a cluster boundary. Each later piece thus starts in a cluster
    // this mount has already written, whose old bytes must have been saved the first time.
    const std::vector<uint8_t> piece = content("piece", cluster_bytes / 2 + 100);
    for (int i = 0; i < 5; ++i)
        if (ops->fsys_write(piece.data(), 1, static_cast<uint32_t>(piece.size()), pieces) != piece.size())
            return ::testing::AssertionFailure() << "write piece " << i;
    ops->fsys_close(pieces);
    ::testing::AssertionResult fd = write_fd_file(v, "/sub/by fd.bin", 3 * size_t(cluster_bytes) + 17, dir);
    if (!fd) return fd;
    // Refusing the copy in the kernel forces quorvex_write_fd onto its read and write path. The
    // switch is turned back before the result is looked at, so an early return does not leave it
    // on for later calls.
    g_plat_seams.src_refuse_copy = true;
    fd = write_fd_file(v, "/undone/by read and write.bin", 2 * size_t(cluster_bytes) + 5, dir);
    g_plat_seams.src_refuse_copy = false;
    if (!fd) return fd;
    return add_second_tree(v);
}

// Mounts the image and starts the undo record before anything is added. Null means that one of the
// two failed; if it was the record, the volume is discarded here, so the caller never has one to
// release.
fsys_volume *open_with_undo(const std::string &img, const std::string &journal) {
    part_info p = existing_part(img, 0);
    fsys_volume *v = GetInterface()->fsys_init(&p);
    if (v && quorvex_keep_undo(v, journal.c_str()) != 0) {
        ADD_FAILURE() << "quorvex_keep_undo refused " << journal;
        quorvex_discard(v);
        return nullptr;
    }
    return v;
}

// quorvex_discard takes the place of fsys_exit: it ends the mount, restores the bytes and removes
// the journal.
TEST(UndoRecord, DiscardPutsEveryByteBack) {
    struct Row {
        const char *fat;
        uint32_t kib;
        bool stale;  // else the free clusters hold zeros, as mkfs.fat left them
    };
    const Row rows[] = {
        {"-F 16 -s 1", 20480, true},
        {"-F 32 -s 1", 40960, true},
        {"-F 16 -s 4", 40960, true},
        {"-F 32 -s 1 -f 1", 40960, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.fat) + (row.stale ? " stale" : " zeros"));
        Image16 im(row.fat, row.kib);
        if (row.stale) make_free_space_stale(im);
        const std::vector<uint8_t> before = qt::read_file(im.img);
        const std::string journal = im.dir.file("undo journal");
        qt::LogCapture log;
        qt::Seams seams;
        fsys_volume *v = open_with_undo(im.img, journal);
        ASSERT_NE(v, nullptr) << log.joined();
        ASSERT_TRUE(add_undo_files(v, im.g.spc * 512, im.dir)) << log.joined();
        // The data is in the image already, its old bytes in the journal.
        EXPECT_FALSE(qt::read_file(im.img) == before);
        // Must be read before the discard, which deletes the file. With stale clusters the journal
        // holds whole sectors, more than four clusters' worth; on a fresh volume it needs little
        // beyond its records.
        const int64_t journal_bytes = qt::file_size(journal);
        if (row.stale)
            EXPECT_GT(journal_bytes, int64_t(im.g.spc) * 512 * 4);
        else  // only zeros were overwritten: records without bytes
            EXPECT_LT(journal_bytes, 4096);
        EXPECT_EQ(quorvex_discard(v), 0) << log.joined();
        EXPECT_TRUE(qt::read_file(im.img) == before);
        EXPECT_EQ(qt::file_size(journal), -1);
    }
}

TEST(UndoRecord, ExitKeepsTheAdditionsAndRemovesTheJournal) {
    Image16 im("-F 32 -s 1", 40960);
    make_free_space_stale(im);
    const std::vector<uint8_t> before = im.bytes;
    const std::string journal = im.dir.file("undo.jnl");
    qt::LogCapture log;
    fsys_volume *v = open_with_undo(im.img, journal);
    ASSERT_NE(v, nullptr) << log.joined();
    ASSERT_TRUE(add_second_tree(v)) << log.joined();
    // It may hold bytes of deleted files: for its owner only.
    struct stat st{};
    // The journal exists while the volume is mounted, so its mode is checked here, ahead of the
    // exit that removes it.
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(GetInterface()->fsys_exit(v), 0) << log.joined();
    EXPECT_EQ(qt::file_size(journal), -1);
    EXPECT_EQ(only_additions(before, qt::read_file(im.img), im.g), "");
    EXPECT_TRUE(qt::fsck_clean(im.img));
    // The two files deleted by make_free_space_stale must not reappear, so the expected tree
    // starts from what was left.
    Files expect = stale_first_tree();
    for (const Added &a : kSecondTree) expect[a.lands] = content(a.lands, a.size);
    readers_give_back(im.img, 0, expect, im.dir, "undo");
}

// Every way fsys_exit can fail with the undo record on, in turn: each image
// transfer (the reads that save old sectors among them), each journal
// transfer, the image's close.  The image is then byte for byte what it was,
// and the journal gone.
TEST(UndoRecord, EachFailedExitLeavesTheImageAsItWas) {
    // The values index the arrays counted and now, which hold the transfer, journal and close
    // counters in this order. A new fault needs a place in both.
    enum Fault { IMAGE_TRANSFER, JOURNAL_TRANSFER, IMAGE_CLOSE };
    for (const char *fat : {"-F 16 -s 1", "-F 32 -s 1 -f 1"}) {
        Image16 im(fat, fat[3] == '1' ? 20480 : 40960);
        make_free_space_stale(im);
        const std::vector<uint8_t> base = im.bytes;
        const std::string journal = im.dir.file("undo.jnl");
        for (Fault fault : {IMAGE_TRANSFER, JOURNAL_TRANSFER, IMAGE_CLOSE}) {
            // k == 0 runs without a failure and counts the exit's transfers.
            uint64_t exit_count = 0;
            // As in the sweep without an undo record, round 0 succeeds and sets the bound, counted
            // separately for each kind of fault.
            for (uint64_t k = 0; k == 0 || k <= exit_count; ++k) {
                SCOPED_TRACE(std::string(fat) + " fault " + std::to_string(fault) + " at " + std::to_string(k));
                qt::write_file(im.img, base);
                qt::LogCapture log;
                qt::Seams seams;
                fsys_volume *v = open_with_undo(im.img, journal);
                ASSERT_NE(v, nullptr) << log.joined();
                ASSERT_TRUE(add_second_tree(v)) << log.joined();
                // Taken after the additions, so counted[fault] + k is the k-th event of that kind
                // within the exit.
                const uint64_t counted[] = {g_plat_seams.xfer_count, g_plat_seams.side_count, g_plat_seams.close_count};
                if (k > 0 && fault == IMAGE_TRANSFER) g_plat_seams.xfer_fail_at = counted[fault] + k;
                if (k > 0 && fault == JOURNAL_TRANSFER) g_plat_seams.side_fail_at = counted[fault] + k;
                if (k > 0 && fault == IMAGE_CLOSE) g_plat_seams.close_fail_at = counted[fault] + k;
                const int r = GetInterface()->fsys_exit(v);
                // Holds for both outcomes: a successful exit no longer needs the journal, and a
                // failed one has used it to put the image back.
                EXPECT_EQ(qt::file_size(journal), -1) << log.joined();
                if (k == 0) {
                    ASSERT_EQ(r, 0) << log.joined();
                    const uint64_t now[] = {g_plat_seams.xfer_count, g_plat_seams.side_count, g_plat_seams.close_count};
                    exit_count = now[fault] - counted[fault];
                    continue;
                }
                EXPECT_NE(r, 0);
                // Stricter than in EachFailedTransferLosesNoOldFile, where new data and entries
                // may remain: with the record on, the file must equal base in every byte.
                EXPECT_TRUE(qt::read_file(im.img) == base) << log.joined();
            }
            EXPECT_GE(exit_count, fault == IMAGE_CLOSE ? 1u : 4u);
        }
        // The last round left the file equal to base, so this shows that the state being restored
        // is itself a sound volume.
        EXPECT_TRUE(qt::fsck_clean(im.img));
    }
}

// Applies a kept journal to the image as include/quorvex.h describes it.
void replay_journal(const std::string &journal, const std::string &img) {
    // Uses nothing but the journal file and the image, without a call into the library, so it
    // proves that the journal is enough by itself. The header comes first, then records of a first
    // sector, a count and flags, followed by the old bytes where there are any.
    const std::vector<uint8_t> j = qt::read_file(journal);
    ASSERT_GE(j.size(), undo_journal::SIZE);
    EXPECT_EQ(std::string(j.begin(), j.begin() + undo_journal::MAGIC_LEN), "QVXUNDO1");
    EXPECT_EQ(ld32(&j[undo_journal::SECTOR_BYTES]), 512u);
    std::vector<uint8_t> image = qt::read_file(img);
    EXPECT_EQ(ld64(&j[undo_journal::IMAGE_LENGTH]), image.size());
    const uint64_t offset = ld32(&j[undo_journal::VOLUME_OFFSET]);
    for (size_t at = undo_journal::SIZE; at < j.size();) {
        ASSERT_LE(at + undo_record::SIZE, j.size());
        // Sectors count from the start of the volume, so the header's offset is added. At offset
        // 0, a record with first sector 300 and count 2 restores 1024 bytes from byte 153600.
        const uint64_t first = ld32(&j[at + undo_record::FIRST_SECTOR]);
        const uint64_t bytes = uint64_t(ld32(&j[at + undo_record::COUNT])) * 512;
        const bool zeros = ld32(&j[at + undo_record::FLAGS]) & undo_record::ZEROS;
        at += undo_record::SIZE;
        ASSERT_LE(offset + first * 512 + bytes, image.size());
        if (zeros) {
            // A record marked ZEROS stands for sectors that held nothing but zeros. No bytes
            // follow it, so the next record begins right here and the position is not moved
            // further.
            std::fill_n(image.begin() + std::ptrdiff_t(offset + first * 512), bytes, 0);
            continue;
        }
        ASSERT_LE(at + bytes, j.size());
        std::copy_n(j.begin() + std::ptrdiff_t(at), bytes, image.begin() + std::ptrdiff_t(offset + first * 512));
        at += bytes;
    }
    qt::write_file(img, image);
}

// Putting back fails: the discard says so, the journal stays with a line
// naming it, and what it holds puts the image back.
TEST(UndoRecord, FailedPutBackKeepsTheJournal) {
    Image16 im("-F 16 -s 1", 20480);
    make_free_space_stale(im);
    const std::string journal = im.dir.file("kept.jnl");
    qt::LogCapture log;
    qt::Seams seams;
    fsys_volume *v = open_with_undo(im.img, journal);
    ASSERT_NE(v, nullptr) << log.joined();
    ASSERT_TRUE(add_undo_files(v, im.g.spc * 512, im.dir)) << log.joined();
    // The counter already includes the transfers made while adding, so the next one to the image
    // is the first of the discard.
    g_plat_seams.xfer_fail_at = g_plat_seams.xfer_count + 1;  // the first sector put back
    EXPECT_EQ(quorvex_discard(v), FSYS_ERR_IO);
    EXPECT_TRUE(log.contains("the image could not be put back as it was: what its sectors held stays in " +
                             journal + "!\n"))
        << log.joined();
    ASSERT_GT(qt::file_size(journal), 0);
    // Confirms that additions are still in the image; otherwise the replay below would have
    // nothing to prove.
    EXPECT_FALSE(qt::read_file(im.img) == im.bytes);
    replay_journal(journal, im.img);
    EXPECT_TRUE(qt::read_file(im.img) == im.bytes);
}

// The journal fails while an addition needs it: the addition fails as it
// does when the image cannot be written, with a line, and nothing of the
// image was overwritten.  The volume still takes additions and the discard
// puts everything back.
TEST(UndoRecord, SaveFailsNothingOverwritten) {
    struct Row {
        const char *what;
        bool journal_write;  // else the read of the old sectors fails
        int how;             // 0 fsys_write, 1 quorvex_write_fd, 2 the same by read + write
    };
    const Row rows[] = {
        {"journal write, fsys_write", true, 0},   {"old sectors read, fsys_write", false, 0},
        {"journal write, write_fd", true, 1},     {"old sectors read, write_fd", false, 1},
        {"journal write, read + write", true, 2}, {"old sectors read, read + write", false, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Image16 im("-F 32 -s 1", 40960);
        make_free_space_stale(im);
        const std::string journal = im.dir.file("undo.jnl");
        const std::string src = im.dir.file("src.bin");
        const std::vector<uint8_t> data = content("data", 5000);
        qt::write_file(src, data);
        qt::LogCapture log;
        qt::Seams seams;
        fsys_volume *v = open_with_undo(im.img, journal);
        ASSERT_NE(v, nullptr) << log.joined();
        // The file is opened before the fault is set, so that the fault strikes the write and not
        // the open.
        fsys_file *f = GetInterface()->fsys_open(v, "/failed.bin");
        ASSERT_NE(f, nullptr);
        if (row.journal_write)
            g_plat_seams.side_fail_at = g_plat_seams.side_count + 1;
        else
            g_plat_seams.xfer_fail_at = g_plat_seams.xfer_count + 1;
        g_plat_seams.src_refuse_copy = row.how == 2;
        // The baseline for the check below. Old sectors are saved before they are overwritten, so
        // a failed save has to leave the number of image writes where it was.
        const size_t image_writes = seams.writes();
        uint32_t moved = 0;
        if (row.how == 0) {
            moved = GetInterface()->fsys_write(data.data(), 1, static_cast<uint32_t>(data.size()), f);
        } else {
            const int fd = ::open(src.c_str(), O_RDONLY);
            moved = quorvex_write_fd(f, fd, data.size());
            ::close(fd);
        }
        GetInterface()->fsys_close(f);
        EXPECT_EQ(moved, 0u);
        bool said = false;
        for (const std::string &l : log.lines)
            said = said || l.find("could not be saved in the undo journal, so they are not written!\n") != std::string::npos;
        EXPECT_TRUE(said) << log.joined();
        EXPECT_EQ(seams.writes(), image_writes);
        EXPECT_TRUE(qt::read_file(im.img) == im.bytes);
        g_plat_seams.src_refuse_copy = false;
        // The fault hit a single transfer and is past, and the copy switch is off again. The same
        // mount and the same record must therefore still take a file and be able to undo it.
        ASSERT_TRUE(write_fd_file(v, "/after.bin", 3000, im.dir)) << log.joined();
        EXPECT_EQ(quorvex_discard(v), 0) << log.joined();
        EXPECT_TRUE(qt::read_file(im.img) == im.bytes);
        EXPECT_EQ(qt::file_size(journal), -1);
    }
}

// What quorvex_keep_undo refuses, each with its result; nothing of the
// user's is touched, no journal is left behind, and the volume goes on.
TEST(UndoRecord, RefusalsLeaveNothingBehind) {
    Image16 im("-F 16 -s 1", 20480);
    const std::string journal = im.dir.file("undo.jnl");
    const std::string theirs = im.dir.file("theirs.txt");
    qt::write_file(theirs, {'k', 'e', 'e', 'p'});
    // Creating the journal through this link would make a file named "target". The loop below
    // checks that none appears.
    ASSERT_EQ(::symlink(im.dir.file("target").c_str(), im.dir.file("dangling").c_str()), 0);

    EXPECT_EQ(quorvex_keep_undo(nullptr, journal.c_str()), FSYS_ERR_HANDLE);
    {
        qt::TempDir fresh;
        part_info p = qt::make_part(fresh.file("new.img"), 40960, 0, 0, "", 1);
        qt::LogCapture log;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(quorvex_keep_undo(v, journal.c_str()), FSYS_ERR_HANDLE);
        EXPECT_TRUE(log.contains("a volume formatted by this library keeps no undo record!\n")) << log.joined();
        EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
    }
    struct Row {
        const char *what;
        // Left empty in the first row, where the loop passes a null pointer instead.
        std::string path;
        // Runs after fsys_init, so the counts it adds to are those reached by then and the fault
        // falls inside quorvex_keep_undo.
        std::function<void()> fault;
        int result;
    };
    // The rows with a fault reach further than the others: by the time the header write fails, the
    // journal file has been created and must be removed again, which the loop checks through its
    // size of -1.
    const Row rows[] = {
        {"null path", "", [] {}, FSYS_ERR_HANDLE},
        {"a file that exists", theirs, [] {}, FSYS_ERR_IO},
        {"a dangling symbolic link", im.dir.file("dangling"), [] {}, FSYS_ERR_IO},
        {"a missing folder", im.dir.file("nowhere/undo.jnl"), [] {}, FSYS_ERR_IO},
        {"the image itself", im.img, [] {}, FSYS_ERR_IO},
        {"invalid UTF-8", im.dir.file("bad \xFF.jnl"), [] {}, FSYS_ERR_IO},
        {"the header write fails", journal, [] { g_plat_seams.side_fail_at = g_plat_seams.side_count + 1; },
         FSYS_ERR_IO},
        {"first allocation", journal, [] { g_plat_seams.alloc_fail_at = g_plat_seams.alloc_count + 1; },
         FSYS_ERR_NOMEM},
        {"second allocation", journal, [] { g_plat_seams.alloc_fail_at = g_plat_seams.alloc_count + 2; },
         FSYS_ERR_NOMEM},
        {"third allocation", journal, [] { g_plat_seams.alloc_fail_at = g_plat_seams.alloc_count + 3; },
         FSYS_ERR_NOMEM},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        qt::write_file(im.img, im.bytes);
        part_info p = existing_part(im.img, 0);
        qt::LogCapture log;
        qt::Seams seams;
        fsys_volume *v = GetInterface()->fsys_init(&p);
        ASSERT_NE(v, nullptr);
        row.fault();
        EXPECT_EQ(quorvex_keep_undo(v, row.path.empty() ? nullptr : row.path.c_str()), row.result) << log.joined();
        // Clears the fault, whether or not it was reached, so that it cannot strike in the
        // fsys_exit that follows.
        plat_seams_reset();
        EXPECT_EQ(qt::file_size(journal), -1);
        EXPECT_EQ(qt::file_size(im.dir.file("target")), -1);
        EXPECT_TRUE(qt::read_file(theirs) == std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
        if (row.result == FSYS_ERR_IO) EXPECT_NE(log.joined().find("the undo journal "), std::string::npos) << log.joined();
        EXPECT_EQ(GetInterface()->fsys_exit(v), 0);
        // The image was rewritten from im.bytes at the start of the round, so equality here also
        // shows that a refusal followed by a plain exit changes nothing, even when the journal
        // path named the image itself.
        EXPECT_TRUE(qt::read_file(im.img) == im.bytes);  // nothing was added
    }
    // One record per volume: a second call is refused and the first goes on.
    qt::LogCapture log;
    fsys_volume *v = open_with_undo(im.img, journal);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(quorvex_keep_undo(v, im.dir.file("second.jnl").c_str()), FSYS_ERR_HANDLE);
    EXPECT_TRUE(log.contains("an undo record is kept already, in " + journal + "!\n")) << log.joined();
    EXPECT_EQ(qt::file_size(im.dir.file("second.jnl")), -1);
    // After the refused second call the first journal still has to record, so a file is added and
    // the discard must take it back.
    ASSERT_TRUE(write_fd_file(v, "/x.bin", 2000, im.dir));
    EXPECT_EQ(quorvex_discard(v), 0);
    EXPECT_TRUE(qt::read_file(im.img) == im.bytes);
}

}  // namespace
