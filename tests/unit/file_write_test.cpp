// File write: the exact transfers of the worked examples (seen through the
// device observer), calls that move nothing, refused byte counts, and every
// failure of a call through the allocation and transfer seams, each followed
// by an unmount that fsck.fat finds clean and a read-back through mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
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

// One device transfer in volume sectors.
struct Xfer {
    char op;  // 'R' or 'W'
    uint32_t sector;
    uint32_t count;
    bool operator==(const Xfer &o) const {
        return op == o.op && sector == o.sector && count == o.count;
    }
};

void PrintTo(const Xfer &x, std::ostream *os) { *os << x.op << "(" << x.sector << "+" << x.count << ")"; }

struct Volume {
    qt::TempDir dir;
    std::string image;
    uint32_t offset;
    fsys_volume *v = nullptr;
    std::vector<Xfer> seen;

    Volume(uint32_t setcnt, uint32_t clussz, uint32_t off = 0) : image(dir.file("vol.img")), offset(off) {
        plat_seams_reset();
        part_info p = qt::make_part(image, setcnt, off, clussz);
        qt::LogCapture quiet;  // the descriptor and format progress lines
        v = fsys_init(&p);
    }
    ~Volume() {
        plat_seams_reset();
        if (v) fsys_exit(v);
    }
    int unmount() {
        plat_seams_reset();
        int r = fsys_exit(v);
        v = nullptr;
        return r;
    }
    // Starts counting allocations and transfers afresh and records transfers.
    void watch() {
        plat_seams_reset();
        seen.clear();
        g_plat_seams.observer = [](void *ctx, int is_write, uint64_t pos, uint32_t len) {
            auto *self = static_cast<Volume *>(ctx);
            self->seen.push_back({is_write ? 'W' : 'R', static_cast<uint32_t>((pos - self->offset) / 512),
                                  len / 512});
        };
        g_plat_seams.observer_ctx = this;
    }
    uint32_t sector(uint32_t cluster) const { return cluster_first_sector(v, cluster); }
    std::string mtools() const { return qt::mtools_image(image, offset); }
};

::testing::AssertionResult fsck_clean(const Volume &vol) {
    return qt::fsck_clean(vol.image, vol.offset);
}

std::vector<uint8_t> mcopy_file(const Volume &vol, const std::string &path) {
    std::string dst = vol.dir.file("copied.bin");
    std::remove(dst.c_str());
    qt::CmdResult r =
        qt::run("mcopy -n " + vol.mtools() + " " + qt::sh_quote(path) + " " + qt::sh_quote(dst));
    EXPECT_EQ(r.status, 0) << r.out;
    return qt::read_file(dst);
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : d) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return d;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b, size_t b_len) {
    a.insert(a.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b_len));
    return a;
}

// The file's clusters in chain order, read from the FAT cache.
std::vector<uint32_t> chain_of(fsys_file *f) {
    std::vector<uint32_t> out;
    fsys_volume *v = f->volume;
    uint32_t c = dirent_cluster(file_entry(f));
    while (c >= 2 && c <= v->cluster_count && out.size() <= v->cluster_count) {
        out.push_back(c);
        c = fat_get(v, c);
    }
    return out;
}

uint32_t entry_size(fsys_file *f) { return ld32(file_entry(f) + dir_entry::FILE_SIZE); }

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

std::string sector_line(const char *fmt, uint32_t s) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, static_cast<int>(s));
    return buf;
}

// 512-byte clusters of one sector: every cluster transfer is one sector.
constexpr uint32_t SETCNT = 65536;

// ---- the worked examples ----------------------------------------------------------

TEST(FileWriteExample, HundredThenThousandBytes) {
    Volume vol(SETCNT, 512);
    ASSERT_NE(vol.v, nullptr);
    ASSERT_EQ(volume_cluster_bytes(vol.v), 512u);
    fsys_file *f = fsys_open(vol.v, "/f.bin");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> d1 = pattern(100, 1), d2 = pattern(1000, 2);

    // 100 bytes: cluster 2 by the tail step.  A cluster new to the file holds
    // none of its data, so the tail step writes it without reading it first.
    vol.watch();
    EXPECT_EQ(fsys_write(d1.data(), 1, 100, f), 100u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', vol.sector(2), 1}}));
    EXPECT_EQ(chain_of(f), std::vector<uint32_t>{2});
    EXPECT_EQ(f->size, 100u);
    EXPECT_EQ(f->position, 100u);
    EXPECT_EQ(entry_size(f), 100u);

    // 1000 bytes: 412 into cluster 2 by the head step, cluster 3 whole,
    // 176 into cluster 4 by the tail step.
    vol.watch();
    EXPECT_EQ(fsys_write(d2.data(), 1, 1000, f), 1000u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'R', vol.sector(2), 1},
                                           {'W', vol.sector(2), 1},
                                           {'W', vol.sector(3), 1},
                                           {'W', vol.sector(4), 1}}));
    EXPECT_EQ(chain_of(f), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(f->size, 1100u);
    EXPECT_EQ(entry_size(f), 1100u);
    fsys_close(f);

    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mcopy_file(vol, "::/f.bin"), concat(d1, d2, d2.size()));
}

TEST(FileWriteExample, WholeClustersNeedNoBuffer) {
    Volume vol(SETCNT, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_file *f = fsys_open(vol.v, "/whole.bin");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> d = pattern(512 * 4 + 10, 3);

    // One cluster at position 0: neither head nor tail, and no spare cluster.
    vol.watch();
    EXPECT_EQ(fsys_write(d.data(), 512, 1, f), 1u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', vol.sector(2), 1}}));
    EXPECT_EQ(chain_of(f), std::vector<uint32_t>{2});
    // Three more: one transfer for the consecutive run, no head step.
    vol.watch();
    EXPECT_EQ(fsys_write(d.data() + 512, 256, 6, f), 6u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', vol.sector(3), 3}}));
    // Ten bytes start the next cluster without a head step.
    vol.watch();
    EXPECT_EQ(fsys_write(d.data() + 2048, 10, 1, f), 1u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', vol.sector(6), 1}}));
    EXPECT_EQ(chain_of(f), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(entry_size(f), d.size());
    fsys_close(f);

    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mcopy_file(vol, "::/whole.bin"), d);
}

TEST(FileWriteExample, ThreeItemsAtSize500) {
    struct Row {
        const char *what;
        uint64_t fail_transfer;  // of the 3 x 300 call; 0: none
        uint32_t result;
        uint32_t size;
        std::vector<uint32_t> chain;
        bool logs;
    } rows[] = {
        {"all transfers succeed", 0, 3, 1400, {2, 3, 4}, false},
        {"tail write fails", 4, 1, 1024, {2, 3}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Volume vol(SETCNT, 512);
        ASSERT_NE(vol.v, nullptr);
        fsys_file *f = fsys_open(vol.v, "/three.bin");
        ASSERT_NE(f, nullptr);
        const std::vector<uint8_t> d1 = pattern(500, 4), d2 = pattern(900, 5);
        ASSERT_EQ(fsys_write(d1.data(), 500, 1, f), 1u);

        // 12 bytes by the head step, one whole cluster, 376 bytes by the tail.
        qt::LogCapture log;
        vol.watch();
        g_plat_seams.xfer_fail_at = row.fail_transfer;
        EXPECT_EQ(fsys_write(d2.data(), 300, 3, f), row.result);
        EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'R', vol.sector(2), 1},
                                               {'W', vol.sector(2), 1},
                                               {'W', vol.sector(3), 1},
                                               {'W', vol.sector(4), 1}}));
        plat_seams_reset();
        if (row.logs)
            EXPECT_EQ(log.lines, std::vector<std::string>{
                                     sector_line("write file failed!write sectNO:%d \n", vol.sector(4))});
        else
            EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(f->size, row.size);
        EXPECT_EQ(f->position, row.size);
        EXPECT_EQ(entry_size(f), row.size);
        EXPECT_EQ(chain_of(f), row.chain);
        EXPECT_EQ(free_clusters(vol.v), vol.v->cluster_count - 2 - row.chain.size());
        fsys_close(f);

        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_EQ(mcopy_file(vol, "::/three.bin"), concat(d1, d2, row.size - 500));
    }
}

TEST(FileWriteExample, ChainThatJumpsOverAnotherFile) {
    struct Row {
        const char *what;
        uint32_t first;  // bytes in A's first call
        uint32_t second; // bytes in A's second call
        std::vector<Xfer> (*expect)(const Volume &);
        std::vector<uint32_t> chain;
    } rows[] = {
        {"A's cluster partly filled", 1, 511 + 3 * 512 + 100,
         [](const Volume &vol) {
             return std::vector<Xfer>{{'R', vol.sector(2), 1}, {'W', vol.sector(2), 1},
                                      {'W', vol.sector(4), 3},
                                      {'W', vol.sector(7), 1}};
         },
         {2, 4, 5, 6, 7}},
        {"A's cluster full", 512, 3 * 512,
         [](const Volume &vol) { return std::vector<Xfer>{{'W', vol.sector(4), 3}}; },
         {2, 4, 5, 6}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Volume vol(SETCNT, 512);
        ASSERT_NE(vol.v, nullptr);
        fsys_file *a = fsys_open(vol.v, "/a.bin");
        fsys_file *b = fsys_open(vol.v, "/b.bin");
        ASSERT_TRUE(a && b);
        const std::vector<uint8_t> da = pattern(row.first + row.second, 6), db = pattern(1, 7);
        ASSERT_EQ(fsys_write(da.data(), 1, row.first, a), row.first);
        ASSERT_EQ(fsys_write(db.data(), 1, 1, b), 1u);  // takes cluster 3
        EXPECT_EQ(chain_of(b), std::vector<uint32_t>{3});
        vol.watch();
        EXPECT_EQ(fsys_write(da.data() + row.first, 1, row.second, a), row.second);
        EXPECT_EQ(vol.seen, row.expect(vol));
        EXPECT_EQ(chain_of(a), row.chain);
        fsys_close(a);
        fsys_close(b);
        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_EQ(mcopy_file(vol, "::/a.bin"), da);
        EXPECT_EQ(mcopy_file(vol, "::/b.bin"), db);
    }
}

// ---- calls that move nothing, and refused calls -----------------------------------

TEST(FileWriteRefusal, NothingChangesAndNothingMoves) {
    Volume vol(SETCNT, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_file *empty = fsys_open(vol.v, "/empty.bin");
    fsys_file *hundred = fsys_open(vol.v, "/hundred.bin");
    ASSERT_TRUE(empty && hundred);
    const std::vector<uint8_t> d = pattern(100, 8);
    ASSERT_EQ(fsys_write(d.data(), 1, 100, hundred), 100u);

    struct Row {
        const char *what;
        const void *data;
        uint32_t item_size;
        uint32_t count;
        fsys_file *file;
        std::vector<std::string> lines;
    } rows[] = {
        {"count 0 on an empty file", d.data(), 1, 0, empty, {}},
        {"item size 0 on an empty file", d.data(), 0, 7, empty, {}},
        {"count 0 inside a cluster", d.data(), 1, 0, hundred, {}},
        {"no handle", d.data(), 1, 1, nullptr, {"write file failed! file handle is NULL!!\n"}},
        {"no data", nullptr, 1, 10, empty, {"write file failed! data is NULL!!\n"}},
        {"byte count beyond 32 bits", d.data(), 0x10000, 0x10000, empty,
         {"write file failed! 65536 items of 65536 bytes would take the file past 4 GiB - 1 bytes!!\n"}},
        {"past 4 GiB - 1", d.data(), 1, 0xFFFFFFFFu, hundred,
         {"write file failed! 4294967295 items of 1 bytes would take the file past 4 GiB - 1 bytes!!\n"}},
        {"past 4 GiB - 1 in items", d.data(), 2, 0x7FFFFFF0u, hundred,
         {"write file failed! 2147483632 items of 2 bytes would take the file past 4 GiB - 1 bytes!!\n"}},
    };
    const std::vector<uint8_t> fat_before = fat_snapshot(vol.v);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        qt::LogCapture log;
        vol.watch();
        EXPECT_EQ(fsys_write(row.data, row.item_size, row.count, row.file), 0u);
        EXPECT_TRUE(vol.seen.empty());
        EXPECT_EQ(log.lines, row.lines);
        EXPECT_TRUE(fat_snapshot(vol.v) == fat_before);
        EXPECT_EQ(dirent_cluster(file_entry(empty)), 0u);
        EXPECT_EQ(empty->size, 0u);
        EXPECT_EQ(hundred->size, 100u);
        EXPECT_EQ(hundred->position, 100u);
        EXPECT_EQ(entry_size(hundred), 100u);
    }
    fsys_close(empty);
    fsys_close(hundred);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_TRUE(mcopy_file(vol, "::/empty.bin").empty());
    EXPECT_EQ(mcopy_file(vol, "::/hundred.bin"), d);
}

// ---- failures through the seams ------------------------------------------------------

// A FAT16 volume of 512-byte clusters just above the smallest FAT16 cluster
// count, all but `spare` allocatable clusters taken by one file.
struct NearlyFull : Volume {
    std::vector<uint8_t> filler;
    explicit NearlyFull(uint32_t spare) : Volume(4200, 512) {
        if (!v) return;
        // Clusters 2 .. cluster_count - 1 can be handed out.
        uint32_t n = v->cluster_count - 2 - spare;
        filler = pattern(static_cast<size_t>(n) * 512, 9);
        fsys_file *f = fsys_open(v, "/filler.bin");
        if (!f || fsys_write(filler.data(), 512, n, f) != n) filler.clear();
        fsys_close(f);
    }
};

TEST(FileWriteFailure, NoSpaceForFirstClusterOrChain) {
    const std::string no_space = "write file failed!, there is no more space!!\n";
    {
        SCOPED_TRACE("first cluster");
        NearlyFull vol(0);
        ASSERT_NE(vol.v, nullptr);
        ASSERT_FALSE(vol.filler.empty());
        fsys_file *f = fsys_open(vol.v, "/late.bin");
        ASSERT_NE(f, nullptr);
        qt::LogCapture log;
        vol.watch();
        EXPECT_EQ(fsys_write("x", 1, 1, f), 0u);
        EXPECT_TRUE(vol.seen.empty());
        EXPECT_EQ(log.lines, std::vector<std::string>{no_space});
        EXPECT_EQ(dirent_cluster(file_entry(f)), 0u);
        EXPECT_EQ(f->size, 0u);
        fsys_close(f);
        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_TRUE(mcopy_file(vol, "::/late.bin").empty());
        EXPECT_EQ(mcopy_file(vol, "::/filler.bin"), vol.filler);
    }
    {
        SCOPED_TRACE("chain");
        NearlyFull vol(3);
        ASSERT_NE(vol.v, nullptr);
        ASSERT_FALSE(vol.filler.empty());
        fsys_file *g = fsys_open(vol.v, "/grows.bin");
        fsys_file *h = fsys_open(vol.v, "/huge.bin");
        ASSERT_TRUE(g && h);
        const std::vector<uint8_t> d = pattern(512 * 10, 10);
        ASSERT_EQ(fsys_write(d.data(), 1, 100, g), 100u);
        const std::vector<uint32_t> g_chain = chain_of(g);
        ASSERT_EQ(free_clusters(vol.v), 2u);
        const std::vector<uint8_t> fat_before = fat_snapshot(vol.v);

        qt::LogCapture log;
        vol.watch();
        // Nine more clusters wanted, two to be had: both are appended, then
        // given back.
        EXPECT_EQ(fsys_write(d.data() + 100, 1, 512 * 9, g), 0u);
        EXPECT_TRUE(vol.seen.empty());
        EXPECT_EQ(chain_of(g), g_chain);
        EXPECT_EQ(g->size, 100u);
        EXPECT_EQ(entry_size(g), 100u);
        // An empty file asking for 4 GiB - 1 bytes: its first cluster comes
        // and goes, and the data is never touched.
        EXPECT_EQ(fsys_write(d.data(), 1, 0xFFFFFFFFu, h), 0u);
        EXPECT_TRUE(vol.seen.empty());
        EXPECT_EQ(dirent_cluster(file_entry(h)), 0u);
        EXPECT_EQ(log.lines, (std::vector<std::string>{no_space, no_space}));
        EXPECT_TRUE(fat_snapshot(vol.v) == fat_before);
        // What is left still takes data.
        EXPECT_EQ(fsys_write(d.data() + 100, 1, 1000, g), 1000u);
        fsys_close(g);
        fsys_close(h);
        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_EQ(mcopy_file(vol, "::/grows.bin"), std::vector<uint8_t>(d.begin(), d.begin() + 1100));
        EXPECT_TRUE(mcopy_file(vol, "::/huge.bin").empty());
    }
}

TEST(FileWriteFailure, EachStepThroughTheSeams) {
    // 2048-byte clusters of four sectors, so a shortened transfer moves half.
    // A call of 80 items of 100 bytes on a file of 100 bytes: 1948 by the
    // head step into cluster 2, clusters 3 and 4 in one transfer, 1956 by the
    // tail step into cluster 5.  Transfers: 1 head read, 2 head write, 3
    // whole clusters, 4 tail write (the tail cluster is new to the file, so
    // it is not read first); allocations: 1 head buffer.  The tail's buffer is
    // the volume's, made by the first tail written on it: on an empty file of
    // a fresh volume it is the call's first allocation.  There 200 items
    // (clusters 2 to 10 whole, then a tail) take the steps, and 60 items
    // (6000 bytes, at most 16 KiB) go out in one transfer of clusters 2 to 4
    // from the tail buffer.
    enum Seam { ALLOC_FAIL, XFER_FAIL, XFER_SHORT };
    struct Row {
        const char *what;
        uint32_t prefix;
        uint32_t count;
        Seam seam;
        uint64_t at;
        uint32_t result;
        uint32_t size;
        uint32_t clusters;
        std::function<std::vector<std::string>(const Volume &)> lines;
    };
    auto run_line = [](const Volume &vol, uint32_t cluster, int run) {
        char buf[120];
        std::snprintf(buf, sizeof buf, "write file failed! part write failed!sectNO:%d, writeclus:%d",
                      static_cast<int>(vol.sector(cluster)), run);
        return std::vector<std::string>{buf};
    };
    const Row rows[] = {
        {"head buffer: no memory", 100, 80, ALLOC_FAIL, 1, 0, 100, 1,
         [](const Volume &) {
             return std::vector<std::string>{"write file failed!, there is no more memory!!\n"};
         }},
        {"head read short", 100, 80, XFER_SHORT, 1, 0, 100, 1,
         [](const Volume &vol) {
             return std::vector<std::string>{
                 sector_line("read file failed!, part read failed!!sectNO:%d \n", vol.sector(2))};
         }},
        {"head write short", 100, 80, XFER_SHORT, 2, 0, 100, 1,
         [](const Volume &vol) {
             return std::vector<std::string>{
                 sector_line("write file failed!, part write failed!!sectNO:%d \n", vol.sector(2))};
         }},
        {"whole-cluster write short", 100, 80, XFER_SHORT, 3, 19, 2048, 1,
         [&](const Volume &vol) { return run_line(vol, 3, 2); }},
        {"whole-cluster write fails on an empty file", 0, 200, XFER_FAIL, 1, 0, 0, 0,
         [&](const Volume &vol) { return run_line(vol, 2, 9); }},
        {"tail buffer: no memory", 0, 200, ALLOC_FAIL, 1, 0, 0, 0,
         [](const Volume &) { return std::vector<std::string>{"there is no more memory!\n"}; }},
        {"tail write short", 100, 80, XFER_SHORT, 4, 60, 6144, 3,
         [](const Volume &vol) {
             return std::vector<std::string>{
                 sector_line("write file failed!write sectNO:%d \n", vol.sector(5))};
         }},
        {"small call: its one write fails", 0, 60, XFER_FAIL, 1, 0, 0, 0,
         [&](const Volume &vol) { return run_line(vol, 2, 3); }},
        {"small call: its one write short", 0, 60, XFER_SHORT, 1, 0, 0, 0,
         [&](const Volume &vol) { return run_line(vol, 2, 3); }},
        {"small call: no memory for the tail buffer", 0, 60, ALLOC_FAIL, 1, 0, 0, 0,
         [](const Volume &) { return std::vector<std::string>{"there is no more memory!\n"}; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Volume vol(SETCNT, 2048);
        ASSERT_NE(vol.v, nullptr);
        ASSERT_EQ(volume_cluster_bytes(vol.v), 2048u);
        fsys_file *f = fsys_open(vol.v, "/seam.bin");
        ASSERT_NE(f, nullptr);
        const std::vector<uint8_t> head = pattern(row.prefix, 11), d = pattern(20000, 12);
        if (row.prefix) ASSERT_EQ(fsys_write(head.data(), row.prefix, 1, f), 1u);
        const uint32_t free_before = free_clusters(vol.v);

        qt::LogCapture log;
        vol.watch();
        if (row.seam == ALLOC_FAIL) g_plat_seams.alloc_fail_at = row.at;
        if (row.seam == XFER_FAIL) g_plat_seams.xfer_fail_at = row.at;
        if (row.seam == XFER_SHORT) g_plat_seams.xfer_short_at = row.at;
        const uint32_t count = row.count;
        EXPECT_EQ(fsys_write(d.data(), 100, count, f), row.result);
        plat_seams_reset();
        EXPECT_EQ(log.lines, row.lines(vol));
        EXPECT_EQ(f->size, row.size);
        EXPECT_EQ(f->position, row.size);
        EXPECT_EQ(entry_size(f), row.size);
        EXPECT_EQ(chain_of(f).size(), row.clusters);
        const uint32_t had = row.prefix ? 1 : 0;
        EXPECT_EQ(free_clusters(vol.v), free_before + had - row.clusters);
        // The handle goes on from where the failure left it.
        fsys_file *other = fsys_open(vol.v, "/other.bin");
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(fsys_write(d.data(), 1, 1, other), 1u);  // takes the next cluster
        const uint32_t rest = 100 * count - (row.size - row.prefix);
        EXPECT_EQ(fsys_write(d.data() + (row.size - row.prefix), 1, rest, f), rest);
        fsys_close(other);
        fsys_close(f);

        EXPECT_EQ(vol.unmount(), 0);
        EXPECT_TRUE(fsck_clean(vol));
        EXPECT_EQ(mcopy_file(vol, "::/seam.bin"), concat(head, d, 100 * count));
        EXPECT_EQ(mcopy_file(vol, "::/other.bin"), std::vector<uint8_t>(d.begin(), d.begin() + 1));
    }
}

// ---- the volume's one tail buffer ---------------------------------------------------

// Every tail of every file is made up in the volume's one buffer: files of
// many sizes, written whole or in pieces that leave heads and tails, read
// back as written, and each file's last cluster holds zeros past its data,
// never the bytes an earlier, longer tail left in the buffer.  The longer
// tails come first.  The buffer starts on a page boundary, where the system
// copies from it at full speed.
TEST(FileWriteTail, OneBufferForEveryTailOfTheVolume) {
    Volume vol(SETCNT, 2048);
    ASSERT_NE(vol.v, nullptr);
    ASSERT_EQ(volume_cluster_bytes(vol.v), 2048u);
    struct Row {
        uint32_t size;
        uint32_t piece;         // bytes per call
        bool empty_call_first;  // a call of no items gives the file its first cluster first
    };
    const Row rows[] = {
        {2047, 2047, false}, {6000, 6000, false}, {5000, 700, false}, {4096, 1000, false},
        {1500, 1500, true},  {3000, 3000, false}, {100, 30, false},   {2049, 2049, false},
        {10000, 2049, false}, {1, 1, false},       {300, 300, true},   {2048, 2048, false},
    };
    struct Written {
        std::string path;
        std::vector<uint8_t> data;
        uint32_t last_sector;  // of the file's last cluster
    };
    std::vector<Written> files;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        Written w{"/f" + std::to_string(i) + ".bin",
                  pattern(r.size, static_cast<uint32_t>(40 + i)), 0};
        fsys_file *f = fsys_open(vol.v, w.path.c_str());
        ASSERT_NE(f, nullptr);
        if (r.empty_call_first) EXPECT_EQ(fsys_write(w.data.data(), 1, 0, f), 0u);
        for (uint32_t at = 0; at < r.size; at += r.piece) {
            const uint32_t n = std::min(r.piece, r.size - at);
            ASSERT_EQ(fsys_write(w.data.data() + at, 1, n, f), n) << w.path << " at " << at;
        }
        w.last_sector = vol.sector(chain_of(f).back());
        fsys_close(f);
        files.push_back(std::move(w));
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vol.v->tail_buffer) % 4096, 0u);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    for (const Written &w : files) {
        SCOPED_TRACE(w.path);
        EXPECT_EQ(mcopy_file(vol, "::" + w.path), w.data);
        const size_t used = w.data.size() % 2048;
        if (used == 0) continue;
        const uint64_t slack_at = uint64_t{w.last_sector} * 512 + used;
        const std::vector<uint8_t> zeros(2048 - used, 0);
        EXPECT_TRUE(qt::read_at(vol.image, slack_at, zeros.size()) == zeros);
    }
}

// ---- zeros on a volume just formatted ----------------------------------------------

// Whole clusters of zeros appended to a file of a volume just formatted are
// not written (the image reads zeros there already); a tail cluster that
// holds only zeros neither.  The unmount writes only the FAT sectors that
// changed, in both copies.
TEST(FileWriteZeros, ZeroClustersOfAFreshVolumeAreNotWritten) {
    Volume vol(SETCNT, 512);
    ASSERT_NE(vol.v, nullptr);
    ASSERT_TRUE(vol.v->fat->free_unwritten);
    fsys_file *f = fsys_open(vol.v, "/mixed.bin");
    ASSERT_NE(f, nullptr);
    // Clusters 2..7: data, zeros, zeros, data, zeros, data; then 100 zero bytes.
    std::vector<uint8_t> d(6 * 512 + 100, 0);
    for (size_t k : {0u, 3u, 5u}) {
        const std::vector<uint8_t> part = pattern(512, static_cast<uint32_t>(k + 7));
        std::copy(part.begin(), part.end(), d.begin() + static_cast<std::ptrdiff_t>(k * 512));
    }
    vol.watch();
    ASSERT_EQ(fsys_write(d.data(), 1, static_cast<uint32_t>(d.size()), f), d.size());
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', vol.sector(2), 1}, {'W', vol.sector(5), 1},
                                           {'W', vol.sector(7), 1}}));
    EXPECT_EQ(chain_of(f), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8}));
    // A zero head completed later is read and written as always (the
    // cluster is the file's own now), and its data lands after the zeros.
    const std::vector<uint8_t> more = pattern(700, 9);
    vol.watch();
    ASSERT_EQ(fsys_write(more.data(), 1, 700, f), 700u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'R', vol.sector(8), 1}, {'W', vol.sector(8), 1},
                                           {'W', vol.sector(9), 1}}));
    d.insert(d.end(), more.begin(), more.end());
    fsys_close(f);

    const uint32_t fat1 = vol.v->reserved_sectors, fat_sz = vol.v->fat_sectors;
    const uint32_t root = vol.v->root_start_sector, root_sz = vol.v->root_dir_sectors;
    vol.watch();
    ASSERT_EQ(fsys_exit(vol.v), 0);
    vol.v = nullptr;
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', root, root_sz}, {'W', fat1, 1}, {'W', fat1 + fat_sz, 1}}));
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mcopy_file(vol, "::/mixed.bin"), d);
}

// The table a mount builds after formatting is the FAT the image holds, in
// both copies, with the free count a scan would give.
TEST(FileWriteZeros, BuiltTableIsTheFatOnTheImage) {
    for (uint32_t setcnt : {SETCNT, 1048577u}) {
        SCOPED_TRACE(setcnt);
        Volume vol(setcnt, 0);
        ASSERT_NE(vol.v, nullptr);
        const size_t bytes = static_cast<size_t>(vol.v->fat_sectors) * 512;
        const std::vector<uint8_t> table = fat_snapshot(vol.v);
        for (uint32_t copy = 0; copy < 2; ++copy) {
            const uint64_t at = (vol.v->reserved_sectors + copy * vol.v->fat_sectors) * 512ull;
            EXPECT_TRUE(qt::read_at(vol.image, at, bytes) == table) << copy;
        }
        uint32_t free_count = 0;
        for (uint32_t c = 2; c < vol.v->cluster_count + 2; ++c)
            free_count += (vol.v->fat_type == FAT_TYPE_32 ? ld32(&table[c * 4]) & 0x0FFFFFFF : ld16(&table[c * 2])) == 0;
        EXPECT_EQ(vol.v->fat->free_count, free_count);
        EXPECT_TRUE(vol.v->fat->image_matches);
    }
}

// Once a used cluster was given back (here by a failed write), free clusters
// may hold old data: zeros are written again from then on.
TEST(FileWriteZeros, AfterAClusterIsFreedZerosAreWritten) {
    Volume vol(SETCNT, 512);
    ASSERT_NE(vol.v, nullptr);
    fsys_file *f = fsys_open(vol.v, "/f.bin");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> data = pattern(3 * 512, 3);
    vol.watch();
    g_plat_seams.xfer_fail_at = 1;  // the whole-cluster run: nothing lands, the chain is trimmed
    {
        qt::LogCapture log;
        EXPECT_EQ(fsys_write(data.data(), 512, 3, f), 0u);
    }
    EXPECT_FALSE(vol.v->fat->free_unwritten);
    const std::vector<uint8_t> zeros(2 * 512, 0);
    vol.watch();
    EXPECT_EQ(fsys_write(zeros.data(), 512, 2, f), 2u);
    EXPECT_EQ(vol.seen, (std::vector<Xfer>{{'W', vol.sector(2), 2}}));
    fsys_close(f);
    EXPECT_EQ(vol.unmount(), 0);
    EXPECT_TRUE(fsck_clean(vol));
    EXPECT_EQ(mcopy_file(vol, "::/f.bin"), zeros);
}

// The shortcuts change transfers only: the same tree built with them and with
// them switched off (every FAT sector written, every zero cluster written)
// gives the same image byte for byte, with fewer writes and less disk.
TEST(FileWriteZeros, SameImageWithAndWithoutTheShortcuts) {
    struct Shape {
        const char *name;
        uint32_t setcnt;
        uint32_t offset;
    } shapes[] = {{"FAT16", SETCNT, 0}, {"FAT16 at 1 MiB", SETCNT, 1048576}, {"FAT32 at 1 MiB", 1048577, 1048576}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        struct Built {
            size_t writes = 0;
            int64_t disk = 0;
            std::string image;
        } built[2];
        qt::TempDir keep;  // both images, for the comparison
        std::vector<uint8_t> big_zero;
        for (int shortcuts = 0; shortcuts < 2; ++shortcuts) {
            plat_clock_fixed(1700000000);  // the same stamps in both builds
            Volume vol(shape.setcnt, 0, shape.offset);
            ASSERT_NE(vol.v, nullptr);
            if (!shortcuts) {
                vol.v->fat->image_matches = false;
                vol.v->fat->free_unwritten = false;
            }
            const uint32_t cl = volume_cluster_bytes(vol.v);
            vol.watch();
            ASSERT_EQ(fsys_mkdir(vol.v, "/d"), 0);
            ASSERT_EQ(fsys_mkdir(vol.v, "/d/e"), 0);
            struct File {
                const char *path;
                std::vector<uint8_t> data;
                uint32_t call;  // bytes per fsys_write call
            };
            std::vector<uint8_t> mixed(5 * cl + 17, 0);
            const std::vector<uint8_t> p1 = pattern(cl, 11);
            std::copy(p1.begin(), p1.end(), mixed.begin() + cl);
            mixed.back() = 1;
            std::vector<uint8_t> zero_tail = pattern(2 * cl, 12);
            zero_tail.resize(2 * cl + cl / 2, 0);
            const File files[] = {
                {"/zeros.bin", std::vector<uint8_t>(64 * cl + 100, 0), 7 * cl},
                {"/d/mixed.bin", mixed, 1000},
                {"/d/e/zero tail.bin", zero_tail, static_cast<uint32_t>(zero_tail.size())},
                {"/d/empty.bin", {}, 1},
                {"/last.bin", pattern(3 * cl + 5, 13), cl},
            };
            for (const File &file : files) {
                fsys_file *f = fsys_open(vol.v, file.path);
                ASSERT_NE(f, nullptr);
                for (size_t at = 0; at < file.data.size(); at += file.call) {
                    uint32_t n = static_cast<uint32_t>(std::min<size_t>(file.call, file.data.size() - at));
                    ASSERT_EQ(fsys_write(file.data.data() + at, 1, n, f), n);
                }
                fsys_close(f);
            }
            ASSERT_EQ(fsys_exit(vol.v), 0);
            vol.v = nullptr;
            size_t writes = 0;
            for (const Xfer &x : vol.seen) writes += x.op == 'W' ? x.count : 0;
            built[shortcuts].writes = writes;
            built[shortcuts].disk = qt::disk_usage(vol.image);
            built[shortcuts].image = keep.file(std::to_string(shortcuts) + ".img");
            ASSERT_EQ(std::rename(vol.image.c_str(), built[shortcuts].image.c_str()), 0);
            vol.image = built[shortcuts].image;
            plat_clock_local();
            EXPECT_TRUE(fsck_clean(vol));
            for (const File &file : files)
                EXPECT_EQ(mcopy_file(vol, std::string("::") + file.path), file.data) << file.path;
        }
        EXPECT_EQ(qt::run("cmp " + qt::sh_quote(built[0].image) + " " + qt::sh_quote(built[1].image)).status, 0);
        EXPECT_LT(built[1].writes, built[0].writes);
        EXPECT_LT(built[1].disk, built[0].disk);
    }
}

}  // namespace
