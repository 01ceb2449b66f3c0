// The directory tree: path splitting, the free-run search, slot search with
// directory growth (including the 65536-slot limit), growth under memory
// shortage, the root buffers, and the tree walk at unmount when one flush
// fails.  Every image built here is checked by fsck.fat and read back with
// mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "fat/fat.h"
#include "file/file.h"
#include "format/boot.h"
#include "interface/slots.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support.h"

namespace {

// A mounted volume in a scratch directory.
struct Volume {
    qt::TempDir dir;
    std::string image;
    uint32_t offset;
    fsys_volume *v = nullptr;

    Volume(uint32_t setcnt, uint32_t clussz = 0, uint32_t off = 0, const std::string &label = "")
        : image(dir.file("vol.img")), offset(off) {
        plat_seams_reset();
        part_info p = qt::make_part(image, setcnt, off, clussz, label);
        qt::LogCapture quiet;  // the descriptor and format progress lines
        v = fsys_init(&p);
    }
    ~Volume() {
        plat_seams_reset();
        if (v) fsys_exit(v);
    }
    int unmount() {
        int r = fsys_exit(v);
        v = nullptr;
        return r;
    }
    dir_node *root() const { return v->root->node; }
    std::string mtools() const { return qt::mtools_image(image, offset); }
};

using qt::fsck_clean;

// Recursive bare listing of the image, one path per line, in directory order.
std::vector<std::string> mdir_paths(const Volume &vol, const std::string &where = "::/") {
    qt::CmdResult r = qt::run("LC_ALL=C.UTF-8 mdir -/ -b " + vol.mtools() + " " + qt::sh_quote(where));
    std::vector<std::string> out;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) nl = r.out.size();
        std::string line = r.out.substr(start, nl - start);
        // mtools reports an empty directory on its error stream; keep paths only.
        if (line.rfind("::/", 0) == 0) out.push_back(line);
        start = nl + 1;
    }
    return out;
}

dir_node *child_named(dir_node *parent, const std::string &name) {
    for (dir_node *n = parent->child; n; n = n->next)
        if (name == n->name) return n;
    return nullptr;
}

uint32_t free_slots(const dir_data *d) {
    uint32_t n = 0;
    for (uint32_t off = 0; off < d->size; off += SLOT_SIZE) n += slot_is_free(d->buf + off);
    return n;
}

// Free clusters among those that can be handed out (2 to cluster_count - 1).
uint32_t free_clusters(fsys_volume *v) {
    uint32_t n = 0;
    for (uint32_t c = 2; c < v->cluster_count; ++c) n += fat_get(v, c) == 0;
    return n;
}

std::vector<uint8_t> fat_snapshot(fsys_volume *v) {
    const uint8_t *t = v->fat->table;
    return std::vector<uint8_t>(t, t + static_cast<size_t>(v->fat_sectors) * v->bytes_per_sector);
}

// Creates empty files named so that exactly `slots` slots of dir get used:
// one-character names take two slots, a 14-character name takes three.
void use_slots(fsys_volume *v, const std::string &dir, uint32_t slots, const std::string &tag) {
    ASSERT_NE(slots, 1u);
    int serial = 0;
    if (slots % 2 == 1) {
        std::string name = dir + "/" + tag + std::string(14 - tag.size(), 'L');
        fsys_file *f = fsys_open(v, name.c_str());
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(f->slot_count, 3u);
        fsys_close(f);
        slots -= 3;
    }
    for (; slots > 0; slots -= 2) {
        std::string name = dir + "/" + tag + std::to_string(serial++);
        fsys_file *f = fsys_open(v, name.c_str());
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(f->slot_count, 2u);
        fsys_close(f);
    }
}

// ---- path_next_component ------------------------------------------------------

struct ComponentRow {
    std::string rest;
    const char *component;   // null: none
    const char *after;       // null: none
};

TEST(DirPathComponent, SplitsAsTabled) {
    const std::string c255(255, 'c');
    const ComponentRow rows[] = {
        {"/a/b", "/", "a/b"},
        {"a/b", "a", "b"},
        {"b", "b", ""},
        {"", nullptr, nullptr},
        {"a//b", "a", "/b"},
        {"/b", "/", "b"},
        {"a/", "a", ""},
        {"/", "/", ""},
        {"Annual report.txt", "Annual report.txt", ""},
        {c255 + "/x", c255.c_str(), "x"},
    };
    for (const auto &row : rows) {
        char out[260];
        std::memset(out, 'X', sizeof out);
        bool too_long = true;
        const char *after = path_next_component(row.rest.c_str(), out, &too_long);
        EXPECT_FALSE(too_long) << row.rest;
        if (!row.after) {
            EXPECT_EQ(after, nullptr) << row.rest;
            continue;
        }
        ASSERT_NE(after, nullptr) << row.rest;
        EXPECT_STREQ(out, row.component) << row.rest;
        EXPECT_STREQ(after, row.after) << row.rest;
    }
}

TEST(DirPathComponent, RefusesComponentsOverByteLimit) {
    // 256 bytes would wrap an 8-bit count into a shorter name; it is refused
    // whole, whatever follows.
    for (const std::string rest : {std::string(256, 'n'), std::string(256, 'n') + "/tail",
                                   std::string(300, 'n')}) {
        char out[512];
        std::memset(out, 'X', sizeof out);
        bool too_long = false;
        EXPECT_EQ(path_next_component(rest.c_str(), out, &too_long), nullptr);
        EXPECT_TRUE(too_long);
        EXPECT_STREQ(out, "");
    }
}

// ---- dir_find_free_run -------------------------------------------------------

struct RunRow {
    const char *slots;  // U used, F free (0x00), E free (0xE5)
    uint32_t want;
    int start;          // first slot of the run, -1: none
};

TEST(DirFreeRun, FindsOnlyTheFirstRun) {
    const RunRow rows[] = {
        {"", 1, -1},            // empty buffer
        {"FFF", 3, 0},          // run from the very first slot
        {"FFF", 4, -1},         // buffer too short
        {"UUFFF", 3, 2},        // used slots skipped
        {"UUFFF", 2, 2},
        {"UUUUF", 1, 4},        // single free slot at the end
        {"UUUUU", 1, -1},       // nothing free
        {"UEFUF", 2, 1},        // 0xE5 counts as free
        {"FUFFF", 2, -1},       // first run too short: later runs not considered
        {"UFUFF", 1, 1},
        {"UUEEU", 3, -1},
    };
    for (const auto &row : rows) {
        size_t n = std::strlen(row.slots);
        std::vector<uint8_t> buf(n * SLOT_SIZE + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            uint8_t *slot = buf.data() + i * SLOT_SIZE;
            if (row.slots[i] == 'U') {
                std::memcpy(slot, "USED    TXT", 11);
                slot[dir_entry::ATTR] = ATTR_ARCHIVE;
            } else if (row.slots[i] == 'E') {
                slot[0] = 0xE5;
            }
        }
        dirent_pos pos{};
        pos.slot_count = row.want;
        int found = dir_find_free_run(buf.data(), static_cast<uint32_t>(n * SLOT_SIZE), &pos);
        SCOPED_TRACE(std::string(row.slots) + " want " + std::to_string(row.want));
        if (row.start < 0) {
            EXPECT_EQ(found, 0);
            EXPECT_EQ(pos.first_slot, nullptr);
            continue;
        }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(pos.first_slot, buf.data() + row.start * SLOT_SIZE);
        EXPECT_EQ(pos.short_entry, buf.data() + (row.start + row.want - 1) * SLOT_SIZE);
    }
}

// ---- root buffers ----------------------------------------------------------------

TEST(DirRootLoad, HoldsWholeRootWithLabelFirst) {
    struct Row {
        uint32_t setcnt;
        uint32_t expect_type;
    } rows[] = {{65536, FAT_TYPE_16}, {1100000, FAT_TYPE_32}};
    for (const auto &row : rows) {
        Volume vol(row.setcnt, 0, 0, "DISK");
        ASSERT_NE(vol.v, nullptr);
        fsys_volume *v = vol.v;
        ASSERT_EQ(v->fat_type, row.expect_type);
        dir_data *d = vol.root()->data;
        if (row.expect_type == FAT_TYPE_16) {
            EXPECT_EQ(d->first_cluster, 1u);
            EXPECT_EQ(d->size, v->root_dir_sectors * 512);
        } else {
            EXPECT_EQ(d->first_cluster, v->root_cluster);
            EXPECT_EQ(d->size, volume_cluster_bytes(v));
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(d->buf), 11), "DISK       ");
        EXPECT_EQ(d->buf[dir_entry::ATTR], ATTR_VOLUME_ID);
        EXPECT_EQ(free_slots(d), d->size / SLOT_SIZE - 1);
        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol.image));
        qt::CmdResult r = qt::run("mdir " + vol.mtools() + " ::/");
        EXPECT_NE(r.out.find("Volume in drive : is DISK"), std::string::npos) << r.out;
    }
}

// ---- dir_find_slots and growth ------------------------------------------------

// 512-byte clusters: 16 slots per cluster, so growth is easy to provoke.
constexpr uint32_t SMALL_CLUSTER_SECTORS = 65536;

TEST(DirFindSlots, RunStraddlesIntoTheAddedCluster) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    ASSERT_EQ(fsys_mkdir(v, "/d"), 0);
    dir_node *d = child_named(vol.root(), "d");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->data->size, 512u);
    // "." and ".." plus 13 used slots leave only the final slot free.
    use_slots(v, "/d", 13, "f");
    ASSERT_EQ(free_slots(d->data), 1u);
    const uint32_t free_before = free_clusters(v);

    dirent_pos pos{};
    ASSERT_EQ(v->root->find_slots(v, d, "zz", &pos), 1);
    EXPECT_EQ(pos.slot_count, 2u);
    EXPECT_EQ(d->data->size, 1024u);
    EXPECT_EQ(fat_chain_length(v, d->data->first_cluster), 2u);
    EXPECT_EQ(free_clusters(v), free_before - 1);
    EXPECT_EQ(pos.first_slot, d->data->buf + 15 * SLOT_SIZE);
    EXPECT_EQ(pos.short_entry, d->data->buf + 16 * SLOT_SIZE);
    EXPECT_EQ(pos.parent_cluster, d->data->first_cluster);

    // The entry set really goes there.
    fsys_file *f = fsys_open(v, "/d/zz");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->short_entry, d->data->buf + 16 * SLOT_SIZE);
    fsys_close(f);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol.image));
    std::vector<std::string> paths = mdir_paths(vol, "::/d");
    ASSERT_EQ(paths.size(), 7u);
    EXPECT_EQ(paths.back(), "::/d/zz");
}

TEST(DirFindSlots, GrowsByAsManyClustersAsTheSetNeeds) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    ASSERT_EQ(fsys_mkdir(v, "/e"), 0);
    dir_node *e = child_named(vol.root(), "e");
    ASSERT_NE(e, nullptr);
    use_slots(v, "/e", 11, "g");
    ASSERT_EQ(free_slots(e->data), 3u);

    // 255 characters: 20 long-name entries and the short entry; 18 slots more
    // than the free tail, so two clusters are added.
    const std::string long_name(255, 'w');
    dirent_pos pos{};
    ASSERT_EQ(v->root->find_slots(v, e, long_name.c_str(), &pos), 1);
    EXPECT_EQ(pos.slot_count, 21u);
    EXPECT_EQ(e->data->size, 3 * 512u);
    EXPECT_EQ(fat_chain_length(v, e->data->first_cluster), 3u);
    EXPECT_EQ(pos.first_slot, e->data->buf + 13 * SLOT_SIZE);
    EXPECT_EQ(pos.short_entry, e->data->buf + 33 * SLOT_SIZE);

    const std::string path = "/e/" + long_name;
    fsys_file *f = fsys_open(v, path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->slot_count, 21u);
    EXPECT_EQ(e->data->size, 3 * 512u);  // no further growth
    fsys_close(f);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol.image));
    std::vector<std::string> paths = mdir_paths(vol, "::/e");
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "::/e/" + long_name);
}

// The index of a directory made in this mount moves into each larger buffer
// as it grows: after every growth each entry is found where an index built
// anew from the buffer finds it, by its long name and by its alias, and the
// next entry goes where that index says.
TEST(DirFindSlots, GrownIndexFindsWhatARebuiltOneFinds) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    ASSERT_EQ(fsys_mkdir(v, "/g"), 0);
    dir_node *g = child_named(vol.root(), "g");
    ASSERT_NE(g, nullptr);
    std::vector<std::string> names;
    uint32_t capacity = g->data->capacity;
    int growths = 0;
    for (int i = 0; i < 600; ++i) {
        // Long names of one family (numeric aliases), 8.3 names, and names
        // of two and three long-name slots.
        names.push_back(i % 3 == 0   ? "entry number " + std::to_string(i) + " of the directory"
                        : i % 3 == 1 ? "E" + std::to_string(i) + ".TXT"
                                     : "x" + std::to_string(i));
        fsys_file *f = fsys_open(v, ("/g/" + names.back()).c_str());
        ASSERT_NE(f, nullptr) << names.back();
        fsys_close(f);
        dir_data *d = g->data;
        if (d->capacity == capacity) continue;
        capacity = d->capacity;
        ++growths;
        dir_data rebuilt = *d;
        rebuilt.index = dir_index{};
        ASSERT_EQ(dir_index_build(&rebuilt), FSYS_OK);
        EXPECT_EQ(d->index.free_start, rebuilt.index.free_start);
        EXPECT_EQ(d->index.tail_free, rebuilt.index.tail_free);
        for (const auto &name : names) {
            uint16_t units[LFN_UNIT_BUF];
            int count = 0;
            int padded = 0;
            ASSERT_EQ(component_to_lfn_units(name.c_str(), units, &count, &padded), 0);
            const int64_t set = dir_index_find_long(d, units, count);
            ASSERT_GE(set, 0) << name;
            EXPECT_EQ(set, dir_index_find_long(&rebuilt, units, count)) << name;
            const uint8_t *alias = d->buf + set + SLOT_SIZE * static_cast<uint32_t>(padded / 13);
            EXPECT_EQ(dir_index_find_short(v->charset, d, alias),
                      dir_index_find_short(v->charset, &rebuilt, alias))
                << name;
        }
        dir_index_free(&rebuilt);
    }
    EXPECT_GE(growths, 5);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol.image));
}

TEST(DirFindSlots, FullFixedRootAllocatesNothing) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    dir_data *root = vol.root()->data;
    ASSERT_EQ(root->first_cluster, 1u);
    const uint32_t slots = free_slots(root);
    const size_t sets = slots % 2 ? (slots - 1) / 2 : slots / 2;
    use_slots(v, "", slots, "r");
    ASSERT_EQ(free_slots(root), 0u);

    const std::vector<uint8_t> fat_before = fat_snapshot(v);
    const uint32_t size_before = root->size;
    dirent_pos pos{};
    EXPECT_EQ(v->root->find_slots(v, vol.root(), "x", &pos), 0);
    {
        qt::LogCapture log;
        EXPECT_EQ(fsys_mkdir(v, "/x"), FSYS_ERR_NOSPACE);
        EXPECT_EQ(log.lines, std::vector<std::string>{"there is no free space!\n"});
    }
    EXPECT_EQ(root->size, size_before);
    EXPECT_TRUE(fat_snapshot(v) == fat_before);

    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol.image));
    EXPECT_EQ(mdir_paths(vol).size(), sets);
}

TEST(DirFindSlots, DirectoryStopsAt65536Slots) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    ASSERT_EQ(fsys_mkdir(v, "/big"), 0);
    dir_node *big = child_named(vol.root(), "big");
    ASSERT_NE(big, nullptr);

    // 3120 sets of 21 slots after "." and "..": 65522 slots, 14 left free
    // within the 2 MiB a directory may hold.
    auto long_name = [](int i, char fill) {
        char head[8];
        std::snprintf(head, sizeof head, "n%05d", i);
        return std::string(head) + std::string(249, fill);
    };
    for (int i = 0; i < 3120; ++i) {
        std::string path = "/big/" + long_name(i, 'q');
        fsys_file *f = fsys_open(v, path.c_str());
        ASSERT_NE(f, nullptr) << i;
        fsys_close(f);
    }
    ASSERT_EQ(big->data->size, DIR_MAX_BYTES);
    ASSERT_EQ(free_slots(big->data), 14u);

    const std::vector<uint8_t> fat_before = fat_snapshot(v);
    {
        qt::LogCapture log;
        std::string path = "/big/" + long_name(9999, 'z');
        EXPECT_EQ(fsys_mkdir(v, path.c_str()), FSYS_ERR_NOSPACE);
        EXPECT_EQ(log.lines, std::vector<std::string>{"there is no free space!\n"});
    }
    EXPECT_TRUE(fat_snapshot(v) == fat_before);
    EXPECT_EQ(big->data->size, DIR_MAX_BYTES);

    // The last 14 slots still take small sets; after them nothing fits.
    for (int i = 0; i < 7; ++i) {
        std::string path = "/big/s" + std::to_string(i);
        fsys_file *f = fsys_open(v, path.c_str());
        ASSERT_NE(f, nullptr) << path;
        fsys_close(f);
    }
    EXPECT_EQ(free_slots(big->data), 0u);
    {
        qt::LogCapture log;
        EXPECT_EQ(fsys_mkdir(v, "/big/last"), FSYS_ERR_NOSPACE);
        EXPECT_EQ(log.lines, std::vector<std::string>{"there is no free space!\n"});
    }
    EXPECT_TRUE(fat_snapshot(v) == fat_before);
    EXPECT_EQ(fat_chain_length(v, big->data->first_cluster), DIR_MAX_BYTES / 512);

    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol.image));
    std::vector<std::string> paths = mdir_paths(vol, "::/big");
    EXPECT_EQ(paths.size(), 3127u);
    EXPECT_EQ(paths.front(), "::/big/" + long_name(0, 'q'));
    EXPECT_EQ(paths.back(), "::/big/s6");
}

// ---- dir_grow under memory shortage ---------------------------------------------

TEST(DirGrow, FailedAllocationLeavesChainAndBufferInStep) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    ASSERT_EQ(fsys_mkdir(v, "/g"), 0);
    dir_node *g = child_named(vol.root(), "g");
    ASSERT_NE(g, nullptr);
    dir_data *d = g->data;
    const uint32_t free_before = free_clusters(v);

    // Fail each allocation growth makes in turn until it succeeds.
    int failures = 0;
    for (uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 10u);
        plat_seams_reset();
        g_plat_seams.alloc_fail_at = n;
        int r = dir_grow(v, d);
        plat_seams_reset();
        if (r == FSYS_OK) break;
        ++failures;
        EXPECT_EQ(r, FSYS_ERR_NOMEM);
        EXPECT_EQ(d->size, 512u);
        EXPECT_EQ(fat_chain_length(v, d->first_cluster), 1u);
        EXPECT_EQ(free_clusters(v), free_before);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(d->buf), 11), ".          ");
    }
    EXPECT_GE(failures, 1);
    EXPECT_EQ(d->size, 1024u);
    EXPECT_EQ(fat_chain_length(v, d->first_cluster), 2u);
    EXPECT_EQ(free_clusters(v), free_before - 1);

    fsys_file *f = fsys_open(v, "/g/after growth.txt");
    ASSERT_NE(f, nullptr);
    fsys_close(f);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol.image));
    EXPECT_EQ(mdir_paths(vol, "::/g"), std::vector<std::string>{"::/g/after growth.txt"});
}

// ---- the tree walk at unmount -------------------------------------------------------

struct Transfer {
    int is_write;
    uint64_t pos;
    uint32_t len;
};

void record_transfer(void *ctx, int is_write, uint64_t pos, uint32_t len) {
    static_cast<std::vector<Transfer> *>(ctx)->push_back({is_write, pos, len});
}

TEST(DirTreeRelease, FailedChildFlushKeepsFlushingSiblings) {
    Volume vol(SMALL_CLUSTER_SECTORS, 512, 1u << 20);
    ASSERT_NE(vol.v, nullptr);
    fsys_volume *v = vol.v;
    for (const char *p : {"/a", "/b", "/b/b1", "/c", "/c/c1"}) ASSERT_EQ(fsys_mkdir(v, p), 0) << p;
    fsys_file *f = fsys_open(v, "/c/c1/kept.txt");
    ASSERT_NE(f, nullptr);
    fsys_close(f);

    dir_node *a = child_named(vol.root(), "a");
    dir_node *b = child_named(vol.root(), "b");
    dir_node *c = child_named(vol.root(), "c");
    ASSERT_TRUE(a && b && c);
    dir_node *b1 = child_named(b, "b1");
    dir_node *c1 = child_named(c, "c1");
    ASSERT_TRUE(b1 && c1);
    auto at = [&](uint32_t sector) { return vol.offset + static_cast<uint64_t>(sector) * 512; };
    const uint64_t root_pos = at(v->root_start_sector);
    const uint64_t a_pos = at(cluster_first_sector(v, a->data->first_cluster));
    const uint64_t b_pos = at(cluster_first_sector(v, b->data->first_cluster));
    const uint64_t b1_pos = at(cluster_first_sector(v, b1->data->first_cluster));
    const uint64_t c_pos = at(cluster_first_sector(v, c->data->first_cluster));
    const uint64_t c1_pos = at(cluster_first_sector(v, c1->data->first_cluster));
    const uint64_t fat1_pos = at(v->reserved_sectors);
    const uint64_t fat2_pos = at(v->reserved_sectors + v->fat_sectors);

    // Each node before its children, children in creation order: root, a,
    // b (fails, so b1 is never written), c, c1, then both FATs.
    std::vector<Transfer> seen;
    plat_seams_reset();
    g_plat_seams.observer = record_transfer;
    g_plat_seams.observer_ctx = &seen;
    g_plat_seams.xfer_fail_at = 3;
    EXPECT_EQ(vol.unmount(), FSYS_ERR_IO);
    plat_seams_reset();

    std::vector<uint64_t> written;
    for (const auto &t : seen) {
        EXPECT_EQ(t.is_write, 1);
        written.push_back(t.pos);
    }
    EXPECT_EQ(written, (std::vector<uint64_t>{root_pos, a_pos, b_pos, c_pos, c1_pos, fat1_pos, fat2_pos}));
    EXPECT_EQ(std::find(written.begin(), written.end(), b1_pos), written.end());

    // a, c and c1 reached the image; b's cluster was never written, which
    // fsck.fat reports against b alone.
    std::vector<std::string> paths = mdir_paths(vol, "::/c");
    EXPECT_EQ(paths, (std::vector<std::string>{"::/c/c1/", "::/c/c1/kept.txt"}));
    qt::CmdResult a_list = qt::run("mdir -a " + vol.mtools() + " ::/a");
    EXPECT_EQ(a_list.status, 0) << a_list.out;
    EXPECT_NE(a_list.out.find("        2 files"), std::string::npos) << a_list.out;
    qt::CmdResult r = qt::fsck(vol.image, vol.offset);
    EXPECT_NE(r.status, 0) << r.out;
    // fsck.fat names each damaged path on a line of its own.
    std::vector<std::string> damaged;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 1 && line[0] == '/' && line.find(' ') == std::string::npos) damaged.push_back(line);
    EXPECT_EQ(damaged, (std::vector<std::string>{"/b", "/b"})) << r.out;
}

}  // namespace
