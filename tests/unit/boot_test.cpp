// The test applied to sector 0 at mount, the geometry derived from an
// accepted boot sector, and the mapping of clusters to sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/le.h"
#include "format/boot.h"
#include "interface/slots.h"

namespace {

using Sector = std::vector<uint8_t>;

// Boot sectors as the formatter writes them for 65536 sectors (FAT16) and
// 1048577 sectors (FAT32), built here field by field.
Sector fat16_65536() {
    Sector s(512, 0);
    s[0] = 0xE9;
    std::memset(&s[3], ' ', 8);
    st16(&s[11], 512);
    s[13] = 4;
    st16(&s[14], 1);
    s[16] = 2;
    st16(&s[17], 256);
    s[21] = 0xF8;
    st16(&s[22], 64);
    st16(&s[24], 63);
    st16(&s[26], 255);
    st32(&s[32], 65536);
    s[38] = 0x29;
    std::memcpy(&s[43], "DISK       FAT16   ", 19);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

Sector fat32_1048577() {
    Sector s(512, 0);
    s[0] = 0xE9;
    std::memset(&s[3], ' ', 8);
    st16(&s[11], 512);
    s[13] = 8;
    st16(&s[14], 34);
    s[16] = 2;
    s[21] = 0xF8;
    st16(&s[24], 63);
    st16(&s[26], 255);
    st32(&s[32], 1048577);
    st32(&s[36], 1023);
    st32(&s[44], 2);
    st16(&s[48], 1);
    st16(&s[50], 6);
    s[66] = 0x29;
    std::memcpy(&s[71], "DISK       FAT32   ", 19);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// A volume context whose every byte is a marker, to see what boot_parse
// changed.
fsys_volume marked_volume() {
    fsys_volume v;
    std::memset(&v, 0xAB, sizeof v);
    return v;
}

struct Geometry {
    uint32_t spc, reserved, fats, root_entries, total, fat_sectors, root_cluster, root_dir_sectors,
        root_start, clusters, type;
};

void expect_geometry(const fsys_volume &v, const Geometry &g) {
    EXPECT_EQ(v.bytes_per_sector, 512u);
    EXPECT_EQ(v.sectors_per_cluster, g.spc);
    EXPECT_EQ(v.reserved_sectors, g.reserved);
    EXPECT_EQ(v.num_fats, g.fats);
    EXPECT_EQ(v.root_entries, g.root_entries);
    EXPECT_EQ(v.total_sectors, g.total);
    EXPECT_EQ(v.fat_sectors, g.fat_sectors);
    EXPECT_EQ(v.root_cluster, g.root_cluster);
    EXPECT_EQ(v.root_dir_sectors, g.root_dir_sectors);
    EXPECT_EQ(v.root_start_sector, g.root_start);
    EXPECT_EQ(v.cluster_count, g.clusters);
    EXPECT_EQ(v.fat_type, g.type);
}

const Geometry geo16 = {4, 1, 2, 256, 65536, 64, 1, 16, 129, 16347, FAT_TYPE_16};
const Geometry geo32 = {8, 34, 2, 0, 1048577, 1023, 2, 0, 2080, 130812, FAT_TYPE_32};

TEST(BootParse, WorkedExamples) {
    fsys_volume v = marked_volume();
    ASSERT_EQ(boot_parse(fat16_65536().data(), &v), 1);
    expect_geometry(v, geo16);
    EXPECT_EQ(cluster_first_sector(&v, 2), 145u);
    EXPECT_EQ(cluster_first_sector(&v, 3), 149u);
    // The component records are not the geometry's business.
    fsys_volume marks = marked_volume();
    EXPECT_EQ(std::memcmp(&v, &marks, offsetof(fsys_volume, bytes_per_sector)), 0);

    v = marked_volume();
    ASSERT_EQ(boot_parse(fat32_1048577().data(), &v), 1);
    expect_geometry(v, geo32);
    EXPECT_EQ(cluster_first_sector(&v, 2), 2080u);
    EXPECT_EQ(cluster_first_sector(&v, 3), 2088u);
    EXPECT_EQ(cluster_first_sector(&v, 130813), 2080u + 130811u * 8);
}

// Sectors that are turned away, each leaving the volume untouched.
TEST(BootParse, Rejections) {
    struct Case {
        const char *what;
        std::function<Sector()> make;
    };
    auto with = [](Sector (*base)(), std::function<void(Sector &)> change) {
        return [base, change]() {
            Sector s = base();
            change(s);
            return s;
        };
    };
    const Case cases[] = {
        {"signature AA 55", with(fat16_65536, [](Sector &s) { s[510] = 0xAA; s[511] = 0x55; })},
        {"no signature", with(fat32_1048577, [](Sector &s) { s[510] = 0; s[511] = 0; })},
        {"4096 bytes per sector", with(fat16_65536, [](Sector &s) { st16(&s[11], 4096); })},
        {"1024 bytes per sector", with(fat32_1048577, [](Sector &s) { st16(&s[11], 1024); })},
        {"0 bytes per sector", with(fat16_65536, [](Sector &s) { st16(&s[11], 0); })},
        {"both totals", with(fat16_65536, [](Sector &s) { st16(&s[19], 65535); })},
        {"0 sectors per cluster", with(fat16_65536, [](Sector &s) { s[13] = 0; })},
        {"3 sectors per cluster", with(fat16_65536, [](Sector &s) { s[13] = 3; })},
        {"6 sectors per cluster", with(fat32_1048577, [](Sector &s) { s[13] = 6; })},
        {"128 sectors per cluster", with(fat16_65536, [](Sector &s) { s[13] = 128; })},
        {"255 sectors per cluster", with(fat32_1048577, [](Sector &s) { s[13] = 255; })},
        // System areas that do not fit in the volume.
        {"FATs beyond the end", with(fat16_65536, [](Sector &s) { st32(&s[32], 100); })},
        {"root one sector short",
         with(fat16_65536, [](Sector &s) { st32(&s[32], 0); st16(&s[19], 1 + 128 + 15); })},
        {"FAT32 FATs beyond the end",
         with(fat32_1048577, [](Sector &s) { st32(&s[36], 600000); })},
        {"reserved beyond the end",
         with(fat32_1048577, [](Sector &s) { st32(&s[32], 1000); st16(&s[14], 1001); st32(&s[36], 0); })},
        {"both totals zero", with(fat16_65536, [](Sector &s) { st32(&s[32], 0); })},
        // 255 FATs of 0x01010102 sectors: the product wraps to 254 in 32 bits.
        {"FAT area beyond 2^32 sectors",
         with(fat32_1048577, [](Sector &s) { s[16] = 255; st32(&s[36], 0x01010102); })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sector s = c.make();
        fsys_volume v = marked_volume();
        EXPECT_EQ(boot_parse(s.data(), &v), 0);
        fsys_volume marks = marked_volume();
        EXPECT_EQ(std::memcmp(&v, &marks, sizeof v), 0);
    }
}

// Sectors that are accepted, with the geometry they give.
TEST(BootParse, Acceptances) {
    struct Case {
        const char *what;
        Sector sector;
        Geometry geometry;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, Sector s, Geometry g) { cases.push_back({what, s, g}); };

    // On FAT16 the bytes at 36 are the drive number, the signature and the
    // serial number, never a FAT size.
    {
        Sector s = fat16_65536();
        s[36] = 0x80;
        add("FAT16 drive number 0x80", s, geo16);
        s[38] = 0x29;
        st32(&s[39], 0x1234ABCD);
        add("FAT16 drive, signature and serial", s, geo16);
        s[38] = 0;
        add("FAT16 without extended signature", s, geo16);
    }
    // Fields the test does not look at.
    {
        Sector s = fat32_1048577();
        s[0] = 0xEB;
        s[1] = 0x58;
        s[2] = 0x90;
        std::memcpy(&s[3], "ANYTHING", 8);
        s[21] = 0x00;
        s[66] = 0x00;
        std::memcpy(&s[82], "NOTFAT  ", 8);
        st16(&s[48], 0);
        st16(&s[50], 0);
        add("FAT32 with other jump, OEM, media, signature and type text", s, geo32);
    }
    // The FAT type follows from the root entry count alone: a FAT12-sized
    // floppy is taken for FAT16.
    {
        Sector s = fat16_65536();
        s[13] = 1;
        st16(&s[17], 224);
        st16(&s[19], 2874);
        st32(&s[32], 0);
        st16(&s[22], 9);
        add("224 root entries and 2841 clusters", s,
            {1, 1, 2, 224, 2874, 9, 1, 14, 19, 2841, FAT_TYPE_16});
    }
    // The number of FATs is taken as it stands.
    {
        Sector s = fat16_65536();
        s[16] = 1;
        add("one FAT", s, {4, 1, 1, 256, 65536, 64, 1, 16, 65, 16363, FAT_TYPE_16});
    }
    // A root cluster other than 2 moves the root's first sector.
    {
        Sector s = fat32_1048577();
        st32(&s[44], 5);
        Geometry g = geo32;
        g.root_cluster = 5;
        g.root_start = 2080 + 3 * 8;
        add("FAT32 root cluster 5", s, g);
    }
    // System areas that fill the volume exactly: no data cluster.
    {
        Sector s = fat16_65536();
        st32(&s[32], 0);
        st16(&s[19], 1 + 128 + 16);
        add("system areas fill the volume", s, {4, 1, 2, 256, 145, 64, 1, 16, 129, 0, FAT_TYPE_16});
    }
    // Both totals zero with nothing that must fit.
    {
        Sector s = fat32_1048577();
        st32(&s[32], 0);
        st16(&s[14], 0);
        s[16] = 0;
        add("both totals zero, nothing to fit", s,
            {8, 0, 0, 0, 0, 1023, 2, 0, 0, 0, FAT_TYPE_32});
    }
    // Every accepted cluster size.
    for (uint32_t spc : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
        Sector s = fat16_65536();
        s[13] = static_cast<uint8_t>(spc);
        Geometry g = geo16;
        g.spc = spc;
        g.clusters = (65536 - 145) / spc;
        add("cluster size", s, g);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fsys_volume v = marked_volume();
        ASSERT_EQ(boot_parse(c.sector.data(), &v), 1);
        expect_geometry(v, c.geometry);
    }
}

// The FAT16 total may stand in either field.
TEST(BootParse, SixteenBitTotal) {
    Sector s = fat16_65536();
    st32(&s[32], 0);
    st16(&s[19], 65535);
    fsys_volume v = marked_volume();
    ASSERT_EQ(boot_parse(s.data(), &v), 1);
    EXPECT_EQ(v.total_sectors, 65535u);
    EXPECT_EQ(v.cluster_count, (65535u - 145) / 4);
}

TEST(ClusterFirstSector, Fat16SkipsTheFixedRoot) {
    fsys_volume v{};
    v.reserved_sectors = 1;
    v.num_fats = 2;
    v.fat_sectors = 9;
    v.sectors_per_cluster = 1;
    v.root_dir_sectors = 14;
    v.fat_type = FAT_TYPE_16;
    EXPECT_EQ(cluster_first_sector(&v, 2), 33u);
    EXPECT_EQ(cluster_first_sector(&v, 100), 131u);
    // On FAT32 the root lies in the data region; a stray root size is not added.
    v.fat_type = FAT_TYPE_32;
    EXPECT_EQ(cluster_first_sector(&v, 2), 19u);
}

}  // namespace
