// Entry creation: where the path walk puts a new entry, every refusal with its
// log lines and code, "." and "..", the order of child directories, slot
// counts by name length, handles whose parent grows later, duplicate names,
// and what a failed directory set-up leaves behind.  Every image is checked
// with fsck.fat and read back with mtools or 7z.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/le.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "file/file.h"
#include "format/boot.h"
#include "interface/slots.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support.h"

namespace {

// Fixture for one formatted and mounted image in its own temporary directory. The member order
// matters: image is built from dir, so dir must be declared, and hence constructed, before it. The
// volume offset is kept because mtools and fsck need it again after the unmount.
struct Volume {
    qt::TempDir dir;
    std::string image;
    uint32_t offset;
    // Null when fsys_init gave no volume and again after unmount(). The constructor cannot report
    // a failed mount, so tests assert on this pointer before they use it.
    fsys_volume *v = nullptr;

    Volume(uint32_t setcnt, uint32_t clussz = 0, uint32_t off = 0)
        : image(dir.file("vol.img")), offset(off) {
        // Allocation failures armed by an earlier test must be gone before the image is formatted
        // and mounted.
        plat_seams_reset();
        part_info p = qt::make_part(image, setcnt, off, clussz);
        qt::LogCapture quiet;  // the descriptor and format progress lines
        v = fsys_init(&p);
    }
    ~Volume() {
        // A test that stops at a failed assertion can leave a failure seam armed or the clock
        // fixed. Both are put back before fsys_exit, so that the unmount and the following tests
        // run under normal conditions.
        plat_seams_reset();
        plat_clock_local();
        if (v) fsys_exit(v);
    }
    // Tests call this to see the result of the unmount and then inspect the image with outside
    // tools. Clearing v keeps the destructor from exiting the same volume twice; whatever a test
    // still needs from v has to be read before this call.
    int unmount() {
        int r = fsys_exit(v);
        v = nullptr;
        return r;
    }
    dir_node *root() const { return v->root->node; }
    std::string mtools() const { return qt::mtools_image(image, offset); }
};

::testing::AssertionResult fsck_clean(const Volume &vol) {
    return qt::fsck_clean(vol.image, vol.offset);
}

// Splits at newlines and drops them. A last line without a newline is kept, an empty line in the
// middle gives an empty string, and a final newline adds nothing: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Recursive bare listing by mtools, in directory order.
std::vector<std::string> mdir_paths(const Volume &vol, const std::string &where = "::/") {
    // The UTF-8 locale lets names with non-ASCII letters come through as UTF-8. The prefix test
    // below keeps just the path lines, which in bare mode start with "::/"; directories also end
    // in a slash.
    qt::CmdResult r = qt::run("LC_ALL=C.UTF-8 mdir -/ -b " + vol.mtools() + " " + qt::sh_quote(where));
    std::vector<std::string> out;
    for (const auto &line : lines_of(r.out))
        if (line.rfind("::/", 0) == 0) out.push_back(line);  // an empty directory is reported on stderr
    return out;
}

// Every path 7z lists in the volume; 7z keeps names outside the BMP.
std::set<std::string> sevenz_paths(const Volume &vol) {
    // No offset is passed to 7z, so this helper suits volumes that start at byte 0 of the image.
    qt::CmdResult r = qt::run("7z l -slt " + qt::sh_quote(vol.image));
    std::set<std::string> out;
    bool listing = false;
    for (const auto &line : lines_of(r.out)) {
        // 7z prints a "Path = " line for the archive itself ahead of the dashed line. Collecting
        // starts after the dashes, otherwise the image's own path would join the set. The 7 below
        // is the length of "Path = ".
        if (line.rfind("----------", 0) == 0) listing = true;
        if (listing && line.rfind("Path = ", 0) == 0) out.insert(line.substr(7));
    }
    return out;
}

std::vector<uint8_t> mcopy_file(const Volume &vol, const std::string &path) {
    std::string dst = vol.dir.file("copied.bin");
    // Several calls in one test share this destination. Removing it first means that a failed
    // mcopy cannot hand back the bytes of the file copied before.
    std::remove(dst.c_str());
    qt::run("mcopy -n " + vol.mtools() + " " + qt::sh_quote(path) + " " + qt::sh_quote(dst));
    return qt::read_file(dst);
}

std::vector<uint8_t> read_range(const std::string &path, uint64_t pos, size_t len) {
    std::vector<uint8_t> out(len, 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
    // A short read shrinks the result, so an image that ends early differs in size from the
    // expected bytes instead of being padded with zeros that might match.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Compares names exactly, case included, and walks the sibling list itself, so the tests do not
// depend on the library's own lookup to find a node. Gives null when no direct child has the name.
dir_node *child_named(dir_node *parent, const std::string &name) {
    for (dir_node *n = parent->child; n; n = n->next)
        if (name == n->name) return n;
    return nullptr;
}

// Copies the whole in-memory table, so a before and after comparison shows a cluster that was
// taken and not given back. The cast widens the product before the multiplication.
std::vector<uint8_t> fat_snapshot(fsys_volume *v) {
    const uint8_t *t = v->fat->table;
    return std::vector<uint8_t>(t, t + static_cast<size_t>(v->fat_sectors) * v->bytes_per_sector);
}

// Takes the full buffer, free slots included. Comparing two copies therefore also catches bytes
// left behind past the last used slot.
std::vector<uint8_t> buffer_of(const dir_node *n) {
    return std::vector<uint8_t>(n->data->buf, n->data->buf + n->data->size);
}

// ---- where the walk puts a new entry ----------------------------------------------

TEST(DirCreatePath, EntryLandsInTheDeepestDirectoryReached) {
    // The expected places show the walk's rules. Text before the first separator is skipped, so
    // "docs/a.txt" behaves like "x:/a.txt" and lands in the root. A missing or empty component
    // ends the descent, and the last name is created in the directory reached so far:
    // "/docs/none/a.txt" becomes a.txt in docs. A trailing separator does not change the name.
    struct Row {
        const char *path;
        const char *lands_at;  // mtools path of the new file
    } rows[] = {
        {"/docs/a.txt", "::/docs/a.txt"},     {"\\docs\\a.txt", "::/docs/a.txt"},
        {"x:\\docs\\a.txt", "::/docs/a.txt"}, {"/DOCS/a.txt", "::/docs/a.txt"},
        {"docs/a.txt", "::/a.txt"},           {"/none/a.txt", "::/a.txt"},
        {"/docs/none/a.txt", "::/docs/a.txt"}, {"//docs/a.txt", "::/a.txt"},
        {"/docs/a.txt/", "::/docs/a.txt"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // Each row gets a fresh volume, since most rows create the same name and would otherwise
        // be refused as duplicates.
        Volume vol(65536);
        ASSERT_NE(vol.v, nullptr);
        ASSERT_EQ(fsys_mkdir(vol.v, "/docs"), 0);
        dir_node *docs = child_named(vol.root(), "docs");
        const bool in_docs = std::string(row.lands_at) == "::/docs/a.txt";
        const dir_data *parent_data = (in_docs ? docs : vol.root())->data;
        // Read before the open, because creating the entry moves free_start on. The old value is
        // the byte offset at which the new set has to begin.
        const uint32_t first_free = parent_data->index.free_start;

        fsys_file *f = fsys_open(vol.v, row.path);
        ASSERT_NE(f, nullptr);
        // In memory: the entry set sits in the expected parent's buffer.
        EXPECT_EQ(f->parent, in_docs ? docs : vol.root());
        EXPECT_EQ(f->first_slot, parent_data->buf + first_free);
        const std::string text = std::string("written through ") + row.path;
        // The text contains the row's path, so the copy read back later can only match if it came
        // from this row's file.
        EXPECT_EQ(fsys_write(text.data(), 1, static_cast<uint32_t>(text.size()), f), text.size());
        fsys_close(f);
        EXPECT_EQ(docs->child, nullptr);  // a file never becomes a node

        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_EQ(mdir_paths(vol), (std::vector<std::string>{"::/docs/", row.lands_at}));
        EXPECT_EQ(mcopy_file(vol, row.lands_at), bytes_of(text));
    }
}

// With the trailing separator dropped, "/docs/" names docs in the root and not something inside
// docs. The request is thus a duplicate and must change neither the buffer nor the child list.
TEST(DirCreatePath, TrailingSeparatorNamesTheExistingDirectoryAgain) {
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    ASSERT_EQ(fsys_mkdir(vol.v, "/docs"), 0);
    const std::vector<uint8_t> root_before = buffer_of(vol.root());
    {
        qt::LogCapture log;
        EXPECT_EQ(fsys_mkdir(vol.v, "/docs/"), FSYS_ERR_NAME);
        // The logged name is the 11-byte short form: "docs" plus seven spaces of padding, then one
        // more space before the next word.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"the file docs        exit!!\n",
                                                       "create short name failed!\n",
                                                       "build log filename:docs failed!\n"}));
    }
    EXPECT_EQ(buffer_of(vol.root()), root_before);
    EXPECT_EQ(vol.root()->child->next, nullptr);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mdir_paths(vol), std::vector<std::string>{"::/docs/"});
}

// ---- refusals ----------------------------------------------------------------------------

TEST(DirCreateRefusal, EachRowLogsItsLineAndCode) {
    // All rows share one volume and each path is tried as a directory and then as a file. Since
    // each refusal must leave nothing behind, one pair of snapshots around the whole loop is
    // enough.
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    const std::string c256(256, 'n');
    std::string p1024 = "/";
    while (p1024.size() < 1024) p1024 += "d/";
    // The loop stops at 1025 bytes, as it grows by two from one, and this cuts the last slash off.
    // The path is then exactly 1024 bytes with one-letter components, so the total length is the
    // sole reason for refusal.
    p1024.resize(1024, 'x');

    struct Row {
        const char *what;
        fsys_volume *volume;
        const char *path;
        int code;
        std::vector<std::string> lines;
    };
    // The row below stores a plain pointer into this string, so it needs a name and a lifetime
    // that covers the loop. A temporary would leave the pointer dangling.
    const std::string c256_path = "/" + c256;
    const Row rows[] = {
        {"no volume", nullptr, "/a", FSYS_ERR_HANDLE, {"fs handle is invalide!\n"}},
        {"no path", v, nullptr, FSYS_ERR_NAME, {"path is NULL!\n"}},
        {"invalid UTF-8", v, "/bad\xff.txt", FSYS_ERR_NOSPACE, {"there is no free space!\n"}},
        {"forbidden character", v, "/a*b", FSYS_ERR_NAME, {"build log filename:a*b failed!\n"}},
        {"trailing space", v, "/ab ", FSYS_ERR_NAME, {"build log filename:ab  failed!\n"}},
        {"only a separator", v, "/", FSYS_ERR_NAME, {"build log filename:/ failed!\n"}},
        {"only dots", v, "/...", FSYS_ERR_NAME,
         {"create short name failed!\n", "build log filename:... failed!\n"}},
        {"component over 255 bytes", v, c256_path.c_str(), FSYS_ERR_NAME,
         {"path " + c256_path + " has a component of more than 255 bytes!\n"}},
        {"path of 1024 bytes", v, p1024.c_str(), FSYS_ERR_NAME,
         {"path is too long (1024 bytes, at most 1023)!\n"}},
        {"no separator", v, "plain.txt", FSYS_ERR_NAME,
         {"path plain.txt has no separator, it names no entry!\n"}},
        {"empty path", v, "", FSYS_ERR_NAME, {"path  has no separator, it names no entry!\n"}},
    };
    const std::vector<uint8_t> root_before = buffer_of(vol.root());
    const std::vector<uint8_t> fat_before = fat_snapshot(v);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // fsys_open reports failure only as null, so the code is checked through fsys_mkdir and
        // the log lines through both. Equal lines for both calls show that directories and files
        // are refused on the same grounds.
        for (int is_dir : {1, 0}) {
            qt::LogCapture log;
            if (is_dir) {
                EXPECT_EQ(fsys_mkdir(row.volume, row.path), row.code);
            } else {
                EXPECT_EQ(fsys_open(row.volume, row.path), nullptr);
            }
            EXPECT_EQ(log.lines, row.lines);
        }
    }
    EXPECT_EQ(buffer_of(vol.root()), root_before);
    EXPECT_TRUE(fat_snapshot(v) == fat_before);
    EXPECT_EQ(vol.root()->child, nullptr);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_TRUE(mdir_paths(vol).empty());
}

// Counterpart of the two length refusals: 255 bytes for a component and 1023 for a path still
// work.
TEST(DirCreateRefusal, LimitsThemselvesAreAccepted) {
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    const std::string c255(255, 'k');
    // 1023 bytes: four missing 250-byte directories, then the name in the root.
    std::string p1023 = "/";
    for (int i = 0; i < 4; ++i) p1023 += std::string(250, 'm') + "/";
    // The tail fills the path up to the limit: one slash plus four times 251 bytes is 1005, which
    // leaves 18 letters for the file name.
    const std::string tail_name(1023 - p1023.size(), 't');
    p1023 += tail_name;
    ASSERT_EQ(p1023.size(), 1023u);
    ASSERT_EQ(fsys_mkdir(vol.v, ("/" + c255).c_str()), 0);
    fsys_file *f = fsys_open(vol.v, p1023.c_str());
    ASSERT_NE(f, nullptr);
    fsys_close(f);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mdir_paths(vol), (std::vector<std::string>{"::/" + c255 + "/", "::/" + tail_name}));
}

// A FAT16 volume of 512-byte clusters just above the smallest FAT16 cluster
// count, with every cluster taken by one file.
struct FullVolume : Volume {
    std::vector<uint8_t> filler;
    // The 512-byte cluster size makes one written item equal one cluster in the code below.
    FullVolume() : Volume(4200, 512) {
        if (!v) return;
        // cluster_count includes the two reserved numbers 0 and 1, as data clusters are numbered
        // from 2, so two less is the number of clusters a file can occupy.
        filler.resize(static_cast<size_t>(v->cluster_count - 2) * 512);
        // i * 7 alone repeats every 256 bytes and would make all clusters alike. Adding the
        // cluster index shifts each one: the first starts 0, 7, 14 and the second 1, 8, 15, so
        // swapped neighbours show up in the comparison.
        for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        fsys_file *f = fsys_open(v, "/filler.bin");
        // The write counts items, here whole clusters. A short count empties filler, and the test
        // asserts that filler is not empty before it relies on a full volume.
        if (f && fsys_write(filler.data(), 512, v->cluster_count - 2, f) != v->cluster_count - 2)
            filler.clear();
        fsys_close(f);
    }
};

// The entry set for a directory is written before its cluster is found. When no cluster is left,
// the set has to be taken out again, byte for byte, and its slots must be usable by the next
// entry.
TEST(DirCreateRefusal, NoClusterForDirectoryWithdrawsItsEntry) {
    FullVolume vol;
    ASSERT_NE(vol.v, nullptr);
    ASSERT_FALSE(vol.filler.empty());
    fsys_volume *v = vol.v;
    // Zero means that no free cluster was found, which confirms the precondition of the test.
    ASSERT_EQ(fat_find_free(v, 2), 0u);
    const std::vector<uint8_t> root_before = buffer_of(vol.root());
    const uint32_t free_start = vol.root()->data->index.free_start;
    {
        qt::LogCapture log;
        EXPECT_EQ(fsys_mkdir(v, "/New Directory"), FSYS_ERR_NOSPACE);
        EXPECT_EQ(log.lines, std::vector<std::string>{"get free cluster failed, there is no space!\n"});
    }
    EXPECT_EQ(buffer_of(vol.root()), root_before);
    EXPECT_EQ(vol.root()->child, nullptr);
    // The same name is still free, and a file needs no cluster.
    fsys_file *f = fsys_open(v, "/New Directory");
    ASSERT_NE(f, nullptr);
    // The file starts at the free_start noted before the failed mkdir, so the withdrawn slots were
    // really given back and not just blanked.
    EXPECT_EQ(f->first_slot, vol.root()->data->buf + free_start);
    fsys_close(f);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mdir_paths(vol), (std::vector<std::string>{"::/filler.bin", "::/New Directory"}));
    // The one file that owns all the clusters must read back unchanged, which shows that the
    // failed set-up did not touch its chain.
    EXPECT_EQ(mcopy_file(vol, "::/filler.bin"), vol.filler);
}

// Works inside /d rather than the root, so the checks cover a parent whose buffer already holds
// "." and "..".
TEST(DirCreateRefusal, NoMemoryForDirectoryWithdrawsItsEntry) {
    Volume vol(65536, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    ASSERT_EQ(fsys_mkdir(v, "/d"), 0);
    dir_node *d = child_named(vol.root(), "d");
    ASSERT_NE(d, nullptr);
    const std::vector<uint8_t> d_before = buffer_of(d);
    const std::vector<uint8_t> fat_before = fat_snapshot(v);

    // Fail each allocation of the set-up in turn until it goes through.
    int failures = 0;
    // In round n the n-th allocation after the reset fails. Rounds repeat the same path, which
    // only works if each failure leaves the name free. The first success ends the loop and leaves
    // the directory in place for the checks below.
    for (uint64_t n = 1;; ++n) {
        // Bounds the loop in case mkdir keeps failing for some other reason.
        ASSERT_LT(n, 20u);
        qt::LogCapture log;
        plat_seams_reset();
        g_plat_seams.alloc_fail_at = n;
        int r = fsys_mkdir(v, "/d/newdir");
        // Disarmed at once, so that the copies and comparisons below run without an injected
        // failure.
        plat_seams_reset();
        if (r == FSYS_OK) break;
        ++failures;
        SCOPED_TRACE(n);
        EXPECT_EQ(r, FSYS_ERR_NOMEM);
        EXPECT_EQ(log.lines, std::vector<std::string>{"there is no more memory!\n"});
        EXPECT_EQ(buffer_of(d), d_before);
        EXPECT_TRUE(fat_snapshot(v) == fat_before);
        EXPECT_EQ(d->child, nullptr);
    }
    // Without this, a set-up whose allocations bypass the seam would succeed in round one and the
    // test would pass having checked nothing.
    EXPECT_GE(failures, 2);
    // The set went into the first free slots, right after "." and "..".
    ASSERT_NE(d->child, nullptr);
    // 0x41 is the last-chunk flag 0x40 plus sequence number 1: "newdir" fits into a single
    // long-name slot. The short entry follows in slot 3, and its cluster must be the one held by
    // the new node.
    EXPECT_EQ(d->data->buf[2 * SLOT_SIZE], 0x41);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->data->buf + 3 * SLOT_SIZE), 11), "NEWDIR     ");
    EXPECT_EQ(dirent_cluster(d->data->buf + 3 * SLOT_SIZE), d->child->data->first_cluster);

    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mdir_paths(vol), (std::vector<std::string>{"::/d/", "::/d/newdir/"}));
}

// The entry is made before the handle is allocated, and it is not withdrawn when that allocation
// fails. The caller gets null, yet the volume holds a valid empty file of that name.
TEST(DirCreateRefusal, NoMemoryForHandleLeavesEmptyFileEntry) {
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    {
        qt::LogCapture log;
        plat_seams_reset();
        g_plat_seams.alloc_fail_at = 1;  // the handle: nothing else is allocated
        EXPECT_EQ(fsys_open(vol.v, "/orphan.txt"), nullptr);
        plat_seams_reset();
        EXPECT_EQ(log.lines, std::vector<std::string>{"open file failed!,there is no more memry!!\n"});
    }
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mdir_paths(vol), std::vector<std::string>{"::/orphan.txt"});
    EXPECT_TRUE(mcopy_file(vol, "::/orphan.txt").empty());
}

// ---- "." and ".." ------------------------------------------------------------------------

std::vector<uint8_t> dot_slot(const char *name, uint32_t cluster) {
    std::vector<uint8_t> e(32, 0);
    // The name field is 11 bytes padded with spaces. Bytes not set here stay zero, times and size
    // among them, and the cluster number is split into its low and high 16 bits.
    std::memset(e.data(), ' ', 11);
    std::memcpy(e.data(), name, std::strlen(name));
    e[dir_entry::ATTR] = ATTR_DIRECTORY;
    st16(e.data() + dir_entry::CLUSTER_LO, cluster & 0xFFFF);
    st16(e.data() + dir_entry::CLUSTER_HI, cluster >> 16);
    return e;
}

// Runs on FAT16 and FAT32, because a FAT32 root has a cluster number of its own and ".." must
// still hold 0 for a directory directly beneath it. The volume starts 1 MiB into the image, so a
// position computed without the offset would read the wrong bytes.
TEST(DirCreateDots, DotDotIsZeroUnderTheRootAndTheParentDeeper) {
    struct Row {
        uint32_t setcnt;
        uint32_t fat_type;
    } rows[] = {{65536, FAT_TYPE_16}, {1100000, FAT_TYPE_32}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.setcnt);
        Volume vol(row.setcnt, 0, 1u << 20);
        ASSERT_NE(vol.v, nullptr);
        fsys_volume *v = vol.v;
        // The size alone selects the FAT type, so this makes sure that each row tests the type it
        // is meant for.
        ASSERT_EQ(v->fat_type, row.fat_type);
        plat_clock_fixed(1721051130);  // 2024-07-15 13:45:30
        ASSERT_EQ(fsys_mkdir(v, "/a"), 0);
        ASSERT_EQ(fsys_mkdir(v, "/a/b"), 0);
        dir_node *a = child_named(vol.root(), "a");
        ASSERT_NE(a, nullptr);
        dir_node *b = child_named(a, "b");
        ASSERT_NE(b, nullptr);
        const uint32_t cl = volume_cluster_bytes(v);
        const uint32_t ca = a->data->first_cluster;
        const uint32_t cb = b->data->first_cluster;

        // a's buffer: exactly one cluster, "." and ".." with all times zero,
        // then b's entry set; b's: "." and ".." pointing at a.
        ASSERT_EQ(a->data->size, cl);
        ASSERT_EQ(b->data->size, cl);
        std::vector<uint8_t> expect_a = dot_slot(".", ca);
        std::vector<uint8_t> dd = dot_slot("..", 0);
        expect_a.insert(expect_a.end(), dd.begin(), dd.end());
        std::vector<uint8_t> expect_b = dot_slot(".", cb);
        dd = dot_slot("..", ca);
        expect_b.insert(expect_b.end(), dd.begin(), dd.end());
        // The rest of b's cluster must be zero, as a zero first byte marks the end of a directory.
        // For a only 64 bytes are compared, because b's entry set follows them.
        expect_b.resize(cl, 0);
        EXPECT_EQ(std::vector<uint8_t>(a->data->buf, a->data->buf + 64), expect_a);
        EXPECT_EQ(buffer_of(b), expect_b);

        // a's own entry in the root carries the creation stamp and its cluster.
        const dir_data *root = vol.root()->data;
        // The short entry is the last slot of a set. As a was the last entry made in the root, its
        // short entry lies one slot before free_start.
        const uint8_t *ea = root->buf + root->index.free_start - SLOT_SIZE;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ea), 11), "A          ");
        EXPECT_EQ(ea[dir_entry::ATTR], ATTR_DIRECTORY);
        EXPECT_EQ(dirent_cluster(ea), ca);
        // FAT packs 13:45:30 as 13 << 11 | 45 << 5 | 15, with seconds halved, which is 0x6DAF. The
        // date is (2024 - 1980) << 9 | 7 << 5 | 15, which is 0x58EF.
        EXPECT_EQ(ld16(ea + dir_entry::CREATE_TIME), 0x6DAF);
        EXPECT_EQ(ld16(ea + dir_entry::WRITE_TIME), 0x6DAF);
        EXPECT_EQ(ld16(ea + dir_entry::CREATE_DATE), 0x58EF);
        EXPECT_EQ(ld16(ea + dir_entry::ACCESS_DATE), 0x58EF);
        EXPECT_EQ(ld16(ea + dir_entry::WRITE_DATE), 0x58EF);
        EXPECT_EQ(ld32(ea + dir_entry::FILE_SIZE), 0u);

        // Both positions are worked out now because they need v, which unmount() clears. The
        // multiplication by the sector size is done in 64 bits.
        const uint64_t a_at = vol.offset + static_cast<uint64_t>(cluster_first_sector(v, ca)) * 512;
        const uint64_t b_at = vol.offset + static_cast<uint64_t>(cluster_first_sector(v, cb)) * 512;
        EXPECT_EQ(vol.unmount(), 0);

        // On the image, as written.
        EXPECT_EQ(read_range(vol.image, a_at, 64), expect_a);
        EXPECT_EQ(read_range(vol.image, b_at, cl), expect_b);
        EXPECT_TRUE(fsck_clean(vol));
        qt::CmdResult r = qt::run("mdir -a " + vol.mtools() + " ::/a");
        EXPECT_NE(r.out.find("B            <DIR>     2024-07-15  13:45  b"), std::string::npos) << r.out;
        EXPECT_EQ(mdir_paths(vol), (std::vector<std::string>{"::/a/", "::/a/b/"}));
    }
}

// ---- the tree ------------------------------------------------------------------------------

TEST(DirCreateTree, ChildrenKeepCreationOrder) {
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    // "/P/Y/deeper" checks that the walk ignores ASCII case. In "/p/x/../w" the walk looks for a
    // child called "..", finds none and stays in x, so w is created there and not in p.
    for (const char *p : {"/p", "/p/x", "/p/y", "/p/z", "/p/y/deep", "/P/Y/deeper", "/p/x/../w"})
        ASSERT_EQ(fsys_mkdir(vol.v, p), 0) << p;
    dir_node *p = child_named(vol.root(), "p");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    for (dir_node *n = p->child; n; n = n->next) names.emplace_back(n->name);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
    names.clear();
    for (dir_node *n = child_named(p, "y")->child; n; n = n->next) names.emplace_back(n->name);
    EXPECT_EQ(names, (std::vector<std::string>{"deep", "deeper"}));
    // ".." is no tree node: the walk stops descending there.
    names.clear();
    for (dir_node *n = child_named(p, "x")->child; n; n = n->next) names.emplace_back(n->name);
    EXPECT_EQ(names, std::vector<std::string>{"w"});

    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mdir_paths(vol), (std::vector<std::string>{"::/p/", "::/p/x/", "::/p/y/", "::/p/z/",
                                                         "::/p/x/w/", "::/p/y/deep/",
                                                         "::/p/y/deeper/"}));
}

// A set has one slot per 13 UTF-16 units of the name, rounded up, plus one short entry. So 13
// units need 2 slots, 14 need 3, and 255 need 20 + 1 = 21. The two non-ASCII names show that units
// count, not bytes.
TEST(DirCreateTree, SlotCountFollowsTheNameLength) {
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    ASSERT_EQ(fsys_mkdir(vol.v, "/s"), 0);
    std::string e13, smile7;
    for (int i = 0; i < 13; ++i) e13 += "\xC3\xA9";                 // 13 units, 26 bytes
    for (int i = 0; i < 7; ++i) smile7 += "\xF0\x9F\x98\x80";       // 7 pairs: 14 units
    struct Row {
        std::string name;
        uint32_t slots;
    } rows[] = {
        {"x", 2},
        {std::string(12, 'a'), 2},
        {std::string(13, 'b'), 2},
        {std::string(14, 'c'), 3},
        {std::string(26, 'd'), 3},
        {std::string(27, 'e'), 4},
        {std::string(255, 'f'), 21},
        {e13, 2},
        {smile7, 3},
    };
    dir_node *s = child_named(vol.root(), "s");
    // The first set follows "." and "..". From there the sets must lie end to end, so the expected
    // offset grows by exactly the slots of each row.
    uint32_t expect_at = 2 * SLOT_SIZE;
    std::set<std::string> expect_paths{"s"};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fsys_file *f = fsys_open(vol.v, ("/s/" + row.name).c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->slot_count, row.slots);
        // The buffer address is read anew in each round, since it may change when the directory
        // grows.
        EXPECT_EQ(f->first_slot, s->data->buf + expect_at);
        // Long-name chunks are stored last one first, so the first slot carries the flag 0x40 plus
        // the number of chunks. For 21 slots that is 0x40 + 20 = 0x54.
        EXPECT_EQ(f->first_slot[0], 0x40 + row.slots - 1);
        expect_at += SLOT_SIZE * row.slots;
        fsys_close(f);
        expect_paths.insert("s/" + row.name);
    }
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(sevenz_paths(vol), expect_paths);
}

// ---- handles whose parent grows later -------------------------------------------------

TEST(DirCreateHandle, WritesReachTheEntryAfterTheParentGrew) {
    struct Row {
        const char *what;
        uint32_t setcnt;
        const char *dir;  // "" for the root
    } rows[] = {{"FAT16 subdirectory", 65536, "/sub"}, {"FAT32 root", 1100000, ""}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Volume vol(row.setcnt, 512);
        ASSERT_NE(vol.v, nullptr);
        fsys_volume *v = vol.v;
        const std::string dir = row.dir;
        if (!dir.empty()) ASSERT_EQ(fsys_mkdir(v, dir.c_str()), 0);
        dir_node *parent = dir.empty() ? vol.root() : child_named(vol.root(), dir.substr(1));
        ASSERT_NE(parent, nullptr);

        fsys_file *a = fsys_open(v, (dir + "/A file opened first.txt").c_str());
        ASSERT_NE(a, nullptr);
        const std::string part1 = "written before the directory grew; ";
        ASSERT_EQ(fsys_write(part1.data(), 1, static_cast<uint32_t>(part1.size()), a), part1.size());
        // Kept only to compare addresses after the loop; its contents are not read again.
        const uint8_t *old_buf = parent->data->buf;
        fsys_file *mid = nullptr;
        // Each of these 17-letter names takes 3 slots. Sixty of them need 5760 bytes, far more
        // than one 512-byte cluster, so the directory has to grow repeatedly.
        for (int i = 0; i < 60; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/other file %02d.dat", dir.c_str(), i);
            fsys_file *f = fsys_open(v, name);
            ASSERT_NE(f, nullptr) << name;
            // This handle is opened after the directory has already grown and stays open while it
            // grows further, so a second entry, not at the start of the buffer, is tested too.
            if (i == 10) mid = f;
            else fsys_close(f);
        }
        EXPECT_GT(parent->data->size, 8 * 512u);
        // Guards the test itself: if the buffer had stayed in place, stale slot pointers would go
        // unnoticed.
        EXPECT_NE(parent->data->buf, old_buf);  // the buffer was replaced

        // 500 items of 3 bytes make 1500 bytes, appended to the earlier text, so the file spans
        // several clusters. Its size and start then have to reach the entry at its new address.
        const std::string part2(1500, 'A');
        ASSERT_EQ(fsys_write(part2.data(), 3, 500, a), 500u);
        const std::string mid_text = "the eleventh file";
        ASSERT_EQ(fsys_write(mid_text.data(), static_cast<uint32_t>(mid_text.size()), 1, mid), 1u);
        fsys_close(a);
        fsys_close(mid);

        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_EQ(mcopy_file(vol, "::" + dir + "/A file opened first.txt"), bytes_of(part1 + part2));
        EXPECT_EQ(mcopy_file(vol, "::" + dir + "/other file 10.dat"), bytes_of(mid_text));
        EXPECT_TRUE(mcopy_file(vol, "::" + dir + "/other file 59.dat").empty());
        // The first file plus the sixty from the loop.
        EXPECT_EQ(mdir_paths(vol, "::" + dir + "/").size(), 61u);
    }
}

// ---- names that exist already ----------------------------------------------------------

TEST(DirCreateDuplicate, SameLongNameIsRefused) {
    Volume vol(65536);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    // Rows keep pointers into these two strings, so they must outlive the loop. At 26 letters the
    // name fills both 13-unit chunks, and the comparison has to stop at the end without meeting a
    // terminator.
    const std::string m26 = "/" + std::string(13, 'm') + std::string(13, 'N');
    const std::string M26 = "/" + std::string(13, 'M') + std::string(13, 'n');
    struct Row {
        bool is_dir;
        const char *path;
        std::vector<std::string> lines;  // empty: created
    } rows[] = {
        {true, "/Some Directory", {}},
        {false, "/some directory",
         {"the file some directory exit!!\n", "build log filename:some directory failed!\n"}},
        {true, "/SOME DIRECTORY",
         {"the file SOME DIRECTORY exit!!\n", "build log filename:SOME DIRECTORY failed!\n"}},
        {true, "/Some Directory/inner", {}},
        {false, "/Long File Name.txt", {}},
        {false, "/Long File Name.txt",
         {"the file Long File Name.txt exit!!\n", "build log filename:Long File Name.txt failed!\n"}},
        {true, "/LONG file NAME.txt",
         {"the file LONG file NAME.txt exit!!\n", "build log filename:LONG file NAME.txt failed!\n"}},
        {false, "/readme.txt", {}},
        {false, "/README.TXT",
         {"the file README  TXT exit!!\n", "create short name failed!\n",
          "build log filename:README.TXT failed!\n"}},
        {false, "/caf\xC3\xA9.txt", {}},
        {false, "/CAF\xC3\x89.TXT", {}},  // only ASCII letters are folded
        {false, "/caf\xC3\xA9.txt",
         {"the file caf\xC3\xA9   txt exit!!\n", "create short name failed!\n",
          "build log filename:caf\xC3\xA9.txt failed!\n"}},
        {false, m26.c_str(), {}},  // two whole chunks, no terminator
        {true, M26.c_str(),
         {"the file " + M26.substr(1) + " exit!!\n", "build log filename:" + M26.substr(1) + " failed!\n"}},
        {false, "/Long File Name.tx", {}},
    };
    std::set<std::string> expect_paths;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        qt::LogCapture log;
        int r;
        if (row.is_dir) {
            r = fsys_mkdir(v, row.path);
        } else {
            fsys_file *f = fsys_open(v, row.path);
            // fsys_open gives no code, so null is mapped to the name error and one check below
            // serves both kinds of call.
            r = f ? 0 : FSYS_ERR_NAME;
            fsys_close(f);
        }
        EXPECT_EQ(r, row.lines.empty() ? 0 : FSYS_ERR_NAME);
        EXPECT_EQ(log.lines, row.lines);
        // Skips the leading slash, as 7z lists paths without it.
        if (row.lines.empty()) expect_paths.insert(row.path + 1);
    }
    int nodes = 0;
    for (dir_node *n = vol.root()->child; n; n = n->next) ++nodes;
    // Only "Some Directory" may hang under the root: "inner" is its child, the other two mkdir
    // calls were refused, and files get no node.
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(sevenz_paths(vol), expect_paths);
}

}  // namespace

// ---- the walk through many sibling directories ---------------------------------------

// The list search every walk once was: the first child, in creation order,
// whose name matches with ASCII letters folded.
const dir_node *first_in_list(const dir_node *parent, const std::string &name) {
    // Reference result for the walk test. The lengths are compared first, so "Dir1" cannot match
    // "Dir10", and the first match in list order wins.
    for (const dir_node *n = parent->child; n; n = n->next)
        if (n->name_len == name.size() && name_equal(nullptr, reinterpret_cast<const uint8_t *>(n->name),
                                                     static_cast<int>(n->name_len),
                                                     reinterpret_cast<const uint8_t *>(name.data()),
                                                     static_cast<int>(name.size())))
            return n;
    return nullptr;
}

TEST(DirCreateTree, WalkAmongManySiblingsFindsWhatTheListSearchFinds) {
    Volume vol(1048577);
    ASSERT_NE(vol.v, nullptr);
    constexpr int SIBLINGS = 300;  // well past the size where nodes get a name table
    for (int i = 0; i < SIBLINGS; ++i)
        ASSERT_EQ(fsys_mkdir(vol.v, ("/Dir" + std::to_string(i)).c_str()), 0) << i;
    // The lower-case "dir7" has to resolve to the existing Dir7; the new node keeps the spelling
    // "Sub".
    ASSERT_EQ(fsys_mkdir(vol.v, "/dir7/Sub"), 0);
    // Confirms that the table exists. Otherwise the lookups below would compare the list search
    // with itself.
    ASSERT_NE(vol.root()->child_tab, nullptr);

    struct Row {
        std::string path;
        std::string parent_name;  // the node the entry lands in ("/" for the root)
    };
    std::vector<Row> rows;
    // Steps of 37 pick nine siblings spread over the list, from Dir0 to Dir296, each asked for in
    // upper case.
    for (int i = 0; i < SIBLINGS; i += 37) rows.push_back({"/DIR" + std::to_string(i) + "/f.txt", "Dir" + std::to_string(i)});
    rows.push_back({"/dir7/sub/g.txt", "Sub"});
    rows.push_back({"/dir7/none/h.txt", "Dir7"});       // a missing component stops the descent
    rows.push_back({"/Dir300/i.txt", "/"});             // one past the last sibling
    rows.push_back({"/dir1/Dir2/j.txt", "Dir1"});       // a sibling's name one level too deep
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        fsys_file *f = fsys_open(vol.v, row.path.c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(f->parent->name), row.parent_name);
        // The same node the list search gives, level by level.
        const dir_node *expect = vol.root();
        // Starts behind the leading slash. The loop takes only components that are followed by
        // another slash, so the final name is not looked up as a directory. For "/dir7/none/h.txt"
        // it moves to Dir7, misses "none" and stops there.
        size_t at = 1;
        for (;;) {
            size_t slash = row.path.find('/', at);
            if (slash == std::string::npos) break;
            const dir_node *next = first_in_list(expect, row.path.substr(at, slash - at));
            if (!next) break;
            expect = next;
            at = slash + 1;
        }
        EXPECT_EQ(f->parent, expect);
        fsys_close(f);
    }
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    const std::vector<std::string> listed = mdir_paths(vol);
    // Seen from outside, the files lie in the directories as first spelled, whatever case the path
    // used.
    for (const char *p : {"::/Dir0/f.txt", "::/Dir296/f.txt", "::/Dir7/Sub/g.txt", "::/Dir7/h.txt",
                          "::/i.txt", "::/Dir1/j.txt"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), p), listed.end()) << p;
}

// The name table is an accelerator: when its memory cannot be had, or before
// a node has enough children for one, lookups search the list with the same
// results; a later child brings the table back.
TEST(DirNodeChildren, LookupsAgreeWithAndWithoutTheNameTable) {
    plat_seams_reset();
    dir_node *parent = dir_node_new("p");
    ASSERT_NE(parent, nullptr);
    std::vector<dir_node *> made;
    // All nodes are allocated up front. With the failure armed later, the adds in the next loop
    // can then lose only the table's memory and not a node.
    for (int i = 0; i < 200; ++i) {
        made.push_back(dir_node_new(("Name" + std::to_string(i)).c_str()));
        ASSERT_NE(made.back(), nullptr);
    }
    for (int i = 0; i < 200; ++i) {
        dir_node *n = made[static_cast<size_t>(i)];
        // Every table allocation from the 31st child to the 99th fails.
        if (i == 31) {
            // The failing count is relative to the allocations made so far, and alloc_fail_rest
            // extends the failure to the ones that follow, so later adds cannot get a table
            // either.
            g_plat_seams.alloc_fail_at = g_plat_seams.alloc_count + 1;
            g_plat_seams.alloc_fail_rest = true;
        }
        dir_node_add_child(parent, n);
        // The add still has to link the node into the list when no table can be had; the lookups
        // below would miss it otherwise.
        if (i == 31) EXPECT_EQ(parent->child_tab, nullptr);
        if (i == 99) plat_seams_reset();
        // After each add, a sample of the children added so far is looked up in upper case, so the
        // check runs with no table, after losing it and after getting it back.
        for (int k = 0; k <= i; k += 7) {
            std::string upper = "NAME" + std::to_string(k);
            EXPECT_EQ(dir_node_find_child(parent, upper.c_str(), static_cast<uint32_t>(upper.size())),
                      made[static_cast<size_t>(k)])
                << i << " " << k;
        }
        // The node with this name already exists for all but the last round but is not linked yet,
        // so a lookup must not find it.
        std::string missing = "name" + std::to_string(i + 1);
        EXPECT_EQ(dir_node_find_child(parent, missing.c_str(), static_cast<uint32_t>(missing.size())), nullptr);
    }
    EXPECT_NE(parent->child_tab, nullptr);
    EXPECT_EQ(parent->child_count, 200u);
    // A second node of an equal name: the first one stays the one found.
    dir_node *twin = dir_node_new("NAME5");
    // Only the newest node differs, in case alone. The table must keep to the list's rule that the
    // earlier child wins.
    dir_node_add_child(parent, twin);
    EXPECT_EQ(dir_node_find_child(parent, "name5", 5), made[5]);
    for (dir_node *n = parent->child; n;) {
        // The link is read before the node is freed. The list holds the 200 nodes and the twin, so
        // this frees them all before the parent goes.
        dir_node *next = n->next;
        dir_node_free(n);
        n = next;
    }
    dir_node_free(parent);
}
