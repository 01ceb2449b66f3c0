// The FAT cache: entry access by type and its bounds, free-cluster search,
// chain walks (also over damaged chains), and loading and flushing the table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "device/device.h"
#include "fat/fat.h"
#include "format/boot.h"
#include "format/format.h"
#include "interface/slots.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support.h"
#include "transfers.h"

namespace {

using qt::Seams;
using qt::Xfer;
using qt::read_at;

// Counts the raw entry reads, to see which operations leave the table alone.
uint32_t (*g_real_get)(fsys_volume *, const uint8_t *, uint32_t) = nullptr;
uint64_t g_entry_reads = 0;
uint32_t counting_get(fsys_volume *v, const uint8_t *table, uint32_t offset) {
    ++g_entry_reads;
    return g_real_get(v, table, offset);
}

// A freshly formatted volume with only the device and the FAT cache set up,
// the way the mount does it.
struct FatVolume {
    qt::TempDir dir;
    std::string image = dir.file("fat.img");
    qt::LogCapture log;
    part_dev dev{};
    fat_cache cache{};
    fsys_volume v{};
    bool ready = false;

    explicit FatVolume(uint32_t setcnt, bool load = true) {
        part_info p = qt::make_part(image, setcnt, 0, 0, "FAT");
        if (part_open(&dev, &p) != FSYS_OK) return;
        v.dev = &dev;
        v.total_sectors = setcnt;
        if (format_volume(&v, &p) != 0) return;
        uint8_t s0[512];
        if (part_mutilsectread(&v, 0, 1, s0) != 1 || !boot_parse(s0, &v)) return;
        v.fat = &cache;
        ready = !load || fat_load(&v) == FSYS_OK;
    }
    ~FatVolume() {
        plat_free(cache.table);
        part_close(&dev);
    }
    uint32_t cc() const { return v.cluster_count; }
    size_t table_bytes() const { size_t n = 512; return n * v.fat_sectors; }
    std::vector<uint8_t> table() const {
        return std::vector<uint8_t>(cache.table, cache.table + table_bytes());
    }
    void count_reads() {
        g_real_get = cache.get_entry;
        cache.get_entry = counting_get;
        g_entry_reads = 0;
    }
};

struct Type {
    const char *name;
    uint32_t setcnt;
    uint32_t fat_type;
    uint32_t eoc;
};
const Type types[] = {
    {"FAT16", 65536, FAT_TYPE_16, 0xFFFF},
    {"FAT32", 1048577, FAT_TYPE_32, 0x0FFFFFFF},
};

TEST(FatEoc, ByType) {
    struct Case {
        uint32_t fat_type;
        uint32_t eoc;
    };
    const Case cases[] = {{2, 0xFFFF}, {3, 0x0FFFFFFF}, {0, 0}, {1, 0}, {4, 0}, {12, 0}};
    for (const Case &c : cases) {
        fsys_volume v{};
        v.fat_type = c.fat_type;
        EXPECT_EQ(fat_eoc(&v), c.eoc) << c.fat_type;
    }
}

TEST(FatCache, FreshVolume) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        ASSERT_EQ(f.v.fat_type, t.fat_type);
        EXPECT_NE(f.cache.table, nullptr);
        EXPECT_EQ(fat_eoc(&f.v), t.eoc);
        if (t.fat_type == FAT_TYPE_16) {
            EXPECT_EQ(fat_get(&f.v, 0), 0xFFF8u);
            EXPECT_EQ(fat_get(&f.v, 1), 0xFFFFu);
            EXPECT_EQ(fat_get(&f.v, 2), 0u);
            EXPECT_EQ(fat_alloc(&f.v, 2), 2u);
        } else {
            EXPECT_EQ(fat_get(&f.v, 0), 0xFFFFFFF8u);
            EXPECT_EQ(fat_get(&f.v, 1), 0x0FFFFFFFu);
            EXPECT_EQ(fat_get(&f.v, 2), 0x0FFFFFFFu);  // the root directory
            EXPECT_EQ(fat_get(&f.v, 3), 0u);
            EXPECT_EQ(fat_alloc(&f.v, 2), 3u);
            EXPECT_EQ(fat_chain_length(&f.v, 2), 1u);
            EXPECT_EQ(fat_chain_end(&f.v, 2), 2u);
        }
        EXPECT_EQ(fat_get(&f.v, f.cc()), 0u);
    }
}

// fat_get and fat_set reach cluster_count; one more is out of range and
// leaves the table as it was.
TEST(FatCache, EntryBounds) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        const uint32_t cc = f.cc();
        EXPECT_EQ(fat_set(&f.v, cc, 0x1234), 0x1234u);
        EXPECT_EQ(fat_get(&f.v, cc), 0x1234u);
        const std::vector<uint8_t> before = f.table();
        for (uint32_t c : {cc + 1, cc + 2, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            EXPECT_EQ(fat_set(&f.v, c, 7), FAT_OUT_OF_RANGE) << c;
            EXPECT_EQ(fat_get(&f.v, c), FAT_OUT_OF_RANGE) << c;
        }
        EXPECT_TRUE(f.table() == before);
    }
}

TEST(FatCache, EntryWidth) {
    struct Case {
        uint32_t fat_type;
        uint32_t value;
        uint32_t stored;
    };
    const Case cases[] = {
        {FAT_TYPE_16, 0x12345, 0x2345},  {FAT_TYPE_16, 0xFFFF0007, 0x0007},
        {FAT_TYPE_16, 0xFFFF, 0xFFFF},   {FAT_TYPE_16, 0x0FFFFFFF, 0xFFFF},
        {FAT_TYPE_32, 0x0FFFFFFF, 0x0FFFFFFF},
        {FAT_TYPE_32, 0xF0000007, 0xF0000007},  // written and read whole
        {FAT_TYPE_32, 0x00012345, 0x00012345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        FatVolume f(c.fat_type == FAT_TYPE_16 ? 65536 : 1048577);
        ASSERT_TRUE(f.ready);
        const uint32_t width = c.fat_type == FAT_TYPE_16 ? 2 : 4;
        const std::vector<uint8_t> before = f.table();
        EXPECT_EQ(fat_set(&f.v, 5, c.value), c.stored);
        EXPECT_EQ(fat_get(&f.v, 5), c.stored);
        std::vector<uint8_t> after = f.table();
        // Only the entry's own bytes changed, little-endian.
        EXPECT_EQ(width == 2 ? ld16(&after[10]) : ld32(&after[20]), c.stored);
        std::memcpy(&after[5 * width], &before[5 * width], width);
        EXPECT_TRUE(after == before);
    }
}

TEST(FatFindFree, NeverHandsOutTheLastTwoClusterNumbers) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        const uint32_t cc = f.cc();
        // Allocate everything that can be allocated.
        uint32_t expected = t.fat_type == FAT_TYPE_16 ? 2 : 3;
        for (;; ++expected) {
            uint32_t c = fat_alloc(&f.v, 2);
            if (c == 0) break;
            ASSERT_EQ(c, expected);
        }
        EXPECT_EQ(expected, cc);  // cluster_count - 1 was the last one
        EXPECT_EQ(fat_find_free(&f.v, 2), 0u);
        EXPECT_EQ(fat_alloc(&f.v, 2), 0u);
        // The two entries behind it stay free.
        EXPECT_EQ(fat_get(&f.v, cc), 0u);
        EXPECT_EQ(fat_get(&f.v, cc + 1), FAT_OUT_OF_RANGE);

        // A cluster set free again is found, but never by a search that
        // starts above it.
        EXPECT_EQ(fat_set(&f.v, 100, 0), 0u);
        EXPECT_EQ(fat_find_free(&f.v, 2), 100u);
        EXPECT_EQ(fat_find_free(&f.v, 100), 100u);
        EXPECT_EQ(fat_find_free(&f.v, 101), 0u);
        EXPECT_EQ(fat_alloc(&f.v, 50), 100u);
        EXPECT_EQ(fat_get(&f.v, 100), t.eoc);
    }
}

TEST(FatFindFree, LowestFreeAtOrAfterTheStart) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        for (uint32_t c = 2; c < 40; ++c) fat_set(&f.v, c, t.eoc);
        fat_set(&f.v, 20, 0);
        fat_set(&f.v, 30, 0);
        EXPECT_EQ(fat_find_free(&f.v, 2), 20u);
        EXPECT_EQ(fat_find_free(&f.v, 21), 30u);
        EXPECT_EQ(fat_find_free(&f.v, 31), 40u);
        EXPECT_EQ(fat_find_free(&f.v, 1000), 1000u);
        EXPECT_EQ(fat_alloc(&f.v, 21), 30u);
        EXPECT_EQ(fat_find_free(&f.v, 2), 20u);
        EXPECT_EQ(fat_find_free(&f.v, 21), 40u);
    }
}

// Starts at or beyond cluster_count find nothing and read nothing.
TEST(FatFindFree, StartBeyondTheRange) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        f.count_reads();
        for (uint32_t s : {f.cc(), f.cc() + 1, 0xFFFFFFFFu}) {
            EXPECT_EQ(fat_find_free(&f.v, s), 0u) << s;
            EXPECT_EQ(fat_alloc(&f.v, s), 0u) << s;
        }
        EXPECT_EQ(g_entry_reads, 0u);
        EXPECT_EQ(fat_find_free(&f.v, f.cc() - 1), f.cc() - 1);
    }
}

// fat_extend leaves the table, the dirty sectors and the free count exactly
// as appending one cluster at a time does (c = fat_alloc(last),
// fat_set(last, c)), over clusters in use, across FAT sectors and up to the
// end of the volume; fat_run_length counts the run it made.
TEST(FatExtend, AsOneClusterAtATime) {
    struct Row {
        const char *what;
        std::vector<uint32_t> in_use;  // taken by other chains first
        uint32_t last;                 // the chain's last cluster, in use
        uint32_t k;
        bool near_end;  // last counts back from cluster_count
        uint32_t run;   // clusters in a row from the first appended
        // Entries holding only another writer's reserved top bits: not free,
        // so never taken (FAT16 has no such bits: they are taken there).
        std::vector<uint32_t> reserved_bits_only = {};
    };
    const Row rows[] = {
        {"free clusters all the way", {}, 5, 50, false, 50},
        {"over clusters in use", {7, 8, 12, 13, 14, 40}, 5, 60, false, 1},
        {"across FAT sectors", {300}, 100, 2000, false, 199},
        {"none", {}, 5, 0, false, 0},
        {"the volume ends first", {}, 20, 50, true, 19},
        {"a free cluster behind the chain is not taken", {}, 30, 10, false, 10},
        {"over entries holding only reserved bits", {}, 5, 20, false, 1, {7, 8}},
    };
    for (const Type &t : types) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(t.name) + ": " + row.what);
            FatVolume one(t.setcnt), bulk(t.setcnt);
            ASSERT_TRUE(one.ready && bulk.ready);
            const uint32_t last = row.near_end ? one.cc() - row.last : row.last;
            for (FatVolume *f : {&one, &bulk}) {
                for (uint32_t c : row.in_use) fat_set(&f->v, c, t.eoc);
                for (uint32_t c : row.reserved_bits_only) {
                    if (t.fat_type == FAT_TYPE_32)
                        st32(f->cache.table + 4 * c, 0x10000000u);
                    else
                        fat_set(&f->v, c, t.eoc);
                }
                fat_set(&f->v, last, t.eoc);
                fat_set(&f->v, 10, t.eoc);  // below every chain: a search from last skips it
                fat_set(&f->v, 10, 0);
            }
            uint32_t e = last, appended = 0;
            for (; appended < row.k; ++appended) {
                const uint32_t c = fat_alloc(&one.v, e);
                if (c == 0) break;
                fat_set(&one.v, e, c);
                e = c;
            }
            uint32_t end = 0;
            EXPECT_EQ(fat_extend(&bulk.v, last, row.k, &end), appended);
            EXPECT_EQ(end, e);
            EXPECT_TRUE(bulk.table() == one.table());
            EXPECT_EQ(bulk.cache.free_count, one.cache.free_count);
            const size_t bitmap = (bulk.v.fat_sectors + 7) / 8;
            EXPECT_EQ(std::memcmp(bulk.cache.dirty, one.cache.dirty, bitmap), 0);
            // Later searches find what they found before.
            EXPECT_EQ(fat_find_free(&bulk.v, 2), fat_find_free(&one.v, 2));
            EXPECT_EQ(fat_find_free(&bulk.v, e), fat_find_free(&one.v, e));
            if (appended > 0) {
                const uint32_t first = fat_get(&bulk.v, last);
                EXPECT_EQ(fat_run_length(&bulk.v, first, 0xFFFFFFFFu), row.run);
                EXPECT_EQ(fat_run_length(&bulk.v, first, 2), std::min<uint32_t>(2, row.run));
            }
        }
    }
}

TEST(FatChain, LengthAndEnd) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        // The fixed-root marker counts as one cluster, without a look at the table.
        f.count_reads();
        EXPECT_EQ(fat_chain_length(&f.v, 1), 1u);
        EXPECT_EQ(g_entry_reads, 0u);

        // A one-cluster chain, then clusters linked behind it the way the
        // callers do: n = fat_alloc(e), fat_set(e, n).
        uint32_t first = fat_alloc(&f.v, 2);
        ASSERT_NE(first, 0u);
        EXPECT_EQ(fat_chain_length(&f.v, first), 1u);
        EXPECT_EQ(fat_chain_end(&f.v, first), first);
        uint32_t e = first;
        for (uint32_t n = 2; n <= 5; ++n) {
            uint32_t next = fat_alloc(&f.v, e);
            ASSERT_EQ(next, e + 1);
            fat_set(&f.v, e, next);
            e = next;
            EXPECT_EQ(fat_chain_length(&f.v, first), n);
            EXPECT_EQ(fat_chain_end(&f.v, first), e);
        }
    }
}

// Every cluster that can be allocated, in one chain: the walk bound must not
// cut a real chain short.
TEST(FatChain, LongestChain) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        const uint32_t cc = f.cc();
        const uint32_t first = t.fat_type == FAT_TYPE_16 ? 2 : 3;
        for (uint32_t c = first; c + 1 < cc; ++c) fat_set(&f.v, c, c + 1);
        fat_set(&f.v, cc - 1, t.eoc);
        EXPECT_EQ(fat_chain_length(&f.v, first), cc - first);
        EXPECT_EQ(fat_chain_end(&f.v, first), cc - 1);
        // Through cluster_count itself, which fat_set reaches: the length
        // counts it, the end search does not go there.
        fat_set(&f.v, cc - 1, cc);
        fat_set(&f.v, cc, t.eoc);
        EXPECT_EQ(fat_chain_length(&f.v, first), cc - first + 1);
        EXPECT_EQ(fat_chain_end(&f.v, first), 0u);
    }
}

// Chains this library never builds still end the walks, within a bounded
// number of steps.
TEST(FatChain, DamagedChainsEndTheWalk) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> links;  // cluster -> value; 0 means free
        uint32_t start;
        bool to_count_plus;                                 // last link goes beyond cluster_count
    };
    const Case cases[] = {
        {"two-cluster loop", {{3, 4}, {4, 3}}, 3, false},
        {"cluster pointing at itself", {{5, 5}}, 5, false},
        {"loop behind a tail", {{3, 4}, {4, 5}, {5, 6}, {6, 4}}, 3, false},
        {"chain into a free cluster", {{3, 4}, {4, 0}}, 3, false},
        {"chain into reserved entry 1", {{3, 1}}, 3, false},
        {"chain beyond the range", {{3, 4}}, 3, true},
    };
    for (const Type &t : types) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(t.name) + " " + c.what);
            FatVolume f(t.setcnt);
            ASSERT_TRUE(f.ready);
            for (auto [cl, val] : c.links) fat_set(&f.v, cl, val);
            if (c.to_count_plus) fat_set(&f.v, 4, t.fat_type == FAT_TYPE_16 ? 0xFFF7 : f.cc() + 5);
            f.count_reads();
            EXPECT_EQ(fat_chain_length(&f.v, c.start), 0u);
            EXPECT_EQ(fat_chain_end(&f.v, c.start), 0u);
            EXPECT_LE(g_entry_reads, 2ull * (f.cc() + 3));
        }
    }
}

// A loop through every cluster is the longest walk there is.
TEST(FatChain, LoopThroughEveryCluster) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        const uint32_t cc = f.cc();
        for (uint32_t c = 3; c + 1 < cc; ++c) fat_set(&f.v, c, c + 1);
        fat_set(&f.v, cc - 1, 3);
        f.count_reads();
        EXPECT_EQ(fat_chain_length(&f.v, 3), 0u);
        EXPECT_EQ(fat_chain_end(&f.v, 3), 0u);
        EXPECT_LE(g_entry_reads, 2ull * (cc + 3));
    }
}

// ---- Loading and flushing --------------------------------------------------------------

TEST(FatLoad, ReadsFatOneWhole) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt, false);
        ASSERT_TRUE(f.ready);
        Seams seams;
        ASSERT_EQ(fat_load(&f.v), FSYS_OK);
        EXPECT_EQ(seams.xfers, (std::vector<Xfer>{
                                   {0, f.v.reserved_sectors * 512ull, f.v.fat_sectors * 512}}));
        EXPECT_NE(f.cache.get_entry, nullptr);
        EXPECT_NE(f.cache.set_entry, nullptr);
        EXPECT_TRUE(f.table() == read_at(f.image, f.v.reserved_sectors * 512ull, f.table_bytes()));
    }
}

TEST(FatLoad, Failures) {
    struct Case {
        const char *what;
        int alloc_fail;  // fail the table's allocation
        int xfer;        // 1 fail, 2 shorten the read
        int expected;
    };
    const Case cases[] = {
        {"no memory", 1, 0, FSYS_ERR_NOMEM},
        {"failed read", 0, 1, FSYS_ERR_IO},
        {"short read", 0, 2, FSYS_ERR_IO},
    };
    for (const Type &t : types) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(t.name) + " " + c.what);
            FatVolume f(t.setcnt, false);
            ASSERT_TRUE(f.ready);
            Seams seams;
            if (c.alloc_fail) g_plat_seams.alloc_fail_at = 1;
            if (c.xfer == 1) g_plat_seams.xfer_fail_at = 1;
            if (c.xfer == 2) g_plat_seams.xfer_short_at = 1;
            EXPECT_EQ(fat_load(&f.v), c.expected);
            EXPECT_EQ(f.cache.table, nullptr);
            EXPECT_EQ(f.cache.get_entry, nullptr);
            EXPECT_EQ(f.cache.set_entry, nullptr);
        }
    }
    // A FAT too short to hold an entry for every cluster is not taken.
    for (const Type &t : types) {
        SCOPED_TRACE(std::string(t.name) + " short FAT");
        FatVolume f(t.setcnt, false);
        ASSERT_TRUE(f.ready);
        f.v.fat_sectors = (f.cc() + 1) * (t.fat_type == FAT_TYPE_16 ? 2 : 4) / 512;
        EXPECT_NE(fat_load(&f.v), FSYS_OK);
        EXPECT_EQ(f.cache.table, nullptr);
        EXPECT_EQ(f.cache.get_entry, nullptr);
    }
    // Without a record there is nothing to load into.
    fsys_volume v{};
    EXPECT_EQ(fat_load(&v), FSYS_ERR_HANDLE);
    EXPECT_EQ(fat_load(nullptr), FSYS_ERR_HANDLE);
    EXPECT_EQ(fat_flush(&v), FSYS_ERR_HANDLE);
}

// A few clusters in use, so the two copies differ from the formatted FAT.
void allocate_some(FatVolume &f) {
    uint32_t e = fat_alloc(&f.v, 2);
    for (int i = 0; i < 300; ++i) {
        uint32_t n = fat_alloc(&f.v, e);
        fat_set(&f.v, e, n);
        e = n;
    }
}

TEST(FatFlush, WritesBothCopies) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        allocate_some(f);
        const std::vector<uint8_t> table = f.table();
        const uint64_t fat1 = f.v.reserved_sectors * 512ull;
        const uint64_t fat2 = fat1 + f.v.fat_sectors * 512ull;
        Seams seams;
        EXPECT_EQ(fat_flush(&f.v), FSYS_OK);
        std::vector<Xfer> expected = {{1, fat1, f.v.fat_sectors * 512}, {1, fat2, f.v.fat_sectors * 512}};
        if (t.fat_type == FAT_TYPE_32) expected.push_back({1, 512, 512});  // the free count
        EXPECT_EQ(seams.xfers, expected);
        EXPECT_EQ(f.cache.table, nullptr);
        EXPECT_EQ(f.cache.get_entry, nullptr);
        EXPECT_EQ(f.cache.set_entry, nullptr);
        EXPECT_TRUE(read_at(f.image, fat1, table.size()) == table);
        EXPECT_TRUE(read_at(f.image, fat2, table.size()) == table);
        // A second flush has no table to write.
        seams.xfers.clear();
        EXPECT_EQ(fat_flush(&f.v), FSYS_ERR_HANDLE);
        EXPECT_TRUE(seams.xfers.empty());
        // fsck.fat sees two equal FATs (the chain belongs to no file).
        part_close(&f.dev);
        qt::CmdResult r = qt::fsck(f.image);
        EXPECT_EQ(r.out.find("differ"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Reclaimed 301 unused clusters"), std::string::npos) << r.out;
    }
}

TEST(FatFlush, OneFatWritesOnlyFatOne) {
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        FatVolume f(t.setcnt);
        ASSERT_TRUE(f.ready);
        allocate_some(f);
        const std::vector<uint8_t> table = f.table();
        const uint64_t fat1 = f.v.reserved_sectors * 512ull;
        const uint64_t fat2 = fat1 + f.v.fat_sectors * 512ull;
        const std::vector<uint8_t> fat2_before = read_at(f.image, fat2, table.size());
        f.v.num_fats = 1;
        Seams seams;
        EXPECT_EQ(fat_flush(&f.v), FSYS_OK);
        ASSERT_GE(seams.xfers.size(), 1u);
        EXPECT_EQ(seams.xfers[0], (Xfer{1, fat1, f.v.fat_sectors * 512}));
        for (size_t i = 1; i < seams.xfers.size(); ++i)
            EXPECT_EQ(seams.xfers[i], (Xfer{1, 512, 512}));  // only FSInfo besides
        EXPECT_TRUE(read_at(f.image, fat1, table.size()) == table);
        EXPECT_TRUE(read_at(f.image, fat2, table.size()) == fat2_before);
        // The boot sector still says two FATs: fsck.fat finds them different.
        part_close(&f.dev);
        qt::CmdResult r = qt::fsck(f.image);
        EXPECT_NE(r.out.find("differ"), std::string::npos) << r.out;
    }
}

// A failing write does not keep the other copy from being written, and the
// table is released whatever happened.
TEST(FatFlush, FailedWrites) {
    struct Case {
        const char *what;
        uint64_t transfer;
        bool shorten;
    };
    const Case cases[] = {
        {"FAT 1 fails", 1, false}, {"FAT 1 short", 1, true}, {"FAT 2 fails", 2, false},
        {"FAT 2 short", 2, true},  {"FSInfo fails", 3, false},
    };
    for (const Type &t : types) {
        for (const Case &c : cases) {
            const bool fat32 = t.fat_type == FAT_TYPE_32;
            if (c.transfer == 3 && !fat32) continue;
            SCOPED_TRACE(std::string(t.name) + " " + c.what);
            FatVolume f(t.setcnt);
            ASSERT_TRUE(f.ready);
            allocate_some(f);
            const std::vector<uint8_t> table = f.table();
            Seams seams;
            (c.shorten ? g_plat_seams.xfer_short_at : g_plat_seams.xfer_fail_at) = c.transfer;
            EXPECT_EQ(fat_flush(&f.v), FSYS_ERR_IO);
            EXPECT_EQ(seams.xfers.size(), fat32 ? 3u : 2u);
            EXPECT_EQ(f.cache.table, nullptr);
            EXPECT_EQ(f.cache.get_entry, nullptr);
            EXPECT_EQ(f.cache.set_entry, nullptr);
            // The copy whose write went through holds the table.
            const uint64_t fat1 = f.v.reserved_sectors * 512ull;
            const uint64_t fat2 = fat1 + f.v.fat_sectors * 512ull;
            if (c.transfer != 1) EXPECT_TRUE(read_at(f.image, fat1, table.size()) == table);
            if (c.transfer != 2) EXPECT_TRUE(read_at(f.image, fat2, table.size()) == table);
        }
    }
}

// The free count the FAT32 flush records is the number fsck.fat and mtools
// count themselves.
TEST(FatFlush, Fat32FreeCount) {
    FatVolume f(1048577);
    ASSERT_TRUE(f.ready);
    allocate_some(f);  // 301 clusters besides the root's
    ASSERT_EQ(fat_flush(&f.v), FSYS_OK);
    std::vector<uint8_t> info = read_at(f.image, 512, 512);
    EXPECT_EQ(ld32(&info[0]), 0x41615252u);
    EXPECT_EQ(ld32(&info[484]), 0x61417272u);
    EXPECT_EQ(ld32(&info[488]), f.cc() - 302);
    EXPECT_EQ(ld32(&info[492]), 0xFFFFFFFFu);
    EXPECT_EQ(ld32(&info[508]), 0xAA550000u);
    part_close(&f.dev);
    qt::CmdResult mi = qt::run("minfo " + qt::mtools_image(f.image) + " ::");
    EXPECT_NE(mi.out.find("free clusters=" + std::to_string(f.cc() - 302)), std::string::npos)
        << mi.out;
    // The 301 clusters belong to no file: fsck.fat reclaims them and then
    // finds the recorded count short by exactly those.
    qt::CmdResult r = qt::fsck(f.image);
    EXPECT_NE(r.out.find("Reclaimed 301 unused clusters"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Free cluster summary wrong (" + std::to_string(f.cc() - 302) +
                         " vs. really " + std::to_string(f.cc() - 1) + ")"),
              std::string::npos)
        << r.out;
}

}  // namespace
