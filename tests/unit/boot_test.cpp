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
    s[bs::JUMP] = 0xE9;
    std::memset(&s[bs::OEM_NAME], ' ', 8);
    st16(&s[bs::BYTES_PER_SEC], 512);
    s[bs::SEC_PER_CLUS] = 4;
    st16(&s[bs::RSVD_SEC_CNT], 1);
    s[bs::NUM_FATS] = 2;
    st16(&s[bs::ROOT_ENT_CNT], 256);
    s[bs::MEDIA] = 0xF8;
    st16(&s[bs::FAT_SZ16], 64);
    st16(&s[bs::SEC_PER_TRK], 63);
    st16(&s[bs::NUM_HEADS], 255);
    st32(&s[bs::TOT_SEC32], 65536);
    s[bs::F16_BOOT_SIG] = 0x29;
    std::memcpy(&s[bs::F16_VOL_LAB], "DISK       FAT16   ", 19);
    s[bs::SIGNATURE] = 0x55;
    s[bs::SIGNATURE + 1] = 0xAA;
    return s;
}

Sector fat32_1048577() {
    Sector s(512, 0);
    s[bs::JUMP] = 0xE9;
    std::memset(&s[bs::OEM_NAME], ' ', 8);
    st16(&s[bs::BYTES_PER_SEC], 512);
    s[bs::SEC_PER_CLUS] = 8;
    st16(&s[bs::RSVD_SEC_CNT], 34);
    s[bs::NUM_FATS] = 2;
    s[bs::MEDIA] = 0xF8;
    st16(&s[bs::SEC_PER_TRK], 63);
    st16(&s[bs::NUM_HEADS], 255);
    st32(&s[bs::TOT_SEC32], 1048577);
    st32(&s[bs::F32_FAT_SZ32], 1023);
    st32(&s[bs::F32_ROOT_CLUS], 2);
    st16(&s[bs::F32_FS_INFO], 1);
    st16(&s[bs::F32_BK_BOOT], 6);
    s[bs::F32_BOOT_SIG] = 0x29;
    std::memcpy(&s[bs::F32_VOL_LAB], "DISK       FAT32   ", 19);
    s[bs::SIGNATURE] = 0x55;
    s[bs::SIGNATURE + 1] = 0xAA;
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
        {"signature AA 55", with(fat16_65536, [](Sector &s) { s[bs::SIGNATURE] = 0xAA; s[bs::SIGNATURE + 1] = 0x55; })},
        {"no signature", with(fat32_1048577, [](Sector &s) { s[bs::SIGNATURE] = 0; s[bs::SIGNATURE + 1] = 0; })},
        {"4096 bytes per sector", with(fat16_65536, [](Sector &s) { st16(&s[bs::BYTES_PER_SEC], 4096); })},
        {"1024 bytes per sector", with(fat32_1048577, [](Sector &s) { st16(&s[bs::BYTES_PER_SEC], 1024); })},
        {"0 bytes per sector", with(fat16_65536, [](Sector &s) { st16(&s[bs::BYTES_PER_SEC], 0); })},
        {"both totals", with(fat16_65536, [](Sector &s) { st16(&s[bs::TOT_SEC16], 65535); })},
        {"0 sectors per cluster", with(fat16_65536, [](Sector &s) { s[bs::SEC_PER_CLUS] = 0; })},
        {"3 sectors per cluster", with(fat16_65536, [](Sector &s) { s[bs::SEC_PER_CLUS] = 3; })},
        {"6 sectors per cluster", with(fat32_1048577, [](Sector &s) { s[bs::SEC_PER_CLUS] = 6; })},
        {"128 sectors per cluster", with(fat16_65536, [](Sector &s) { s[bs::SEC_PER_CLUS] = 128; })},
        {"255 sectors per cluster", with(fat32_1048577, [](Sector &s) { s[bs::SEC_PER_CLUS] = 255; })},
        // System areas that do not fit in the volume.
        {"FATs beyond the end", with(fat16_65536, [](Sector &s) { st32(&s[bs::TOT_SEC32], 100); })},
        {"root one sector short",
         with(fat16_65536, [](Sector &s) { st32(&s[bs::TOT_SEC32], 0); st16(&s[bs::TOT_SEC16], 1 + 128 + 15); })},
        {"FAT32 FATs beyond the end",
         with(fat32_1048577, [](Sector &s) { st32(&s[bs::F32_FAT_SZ32], 600000); })},
        {"reserved beyond the end",
         with(fat32_1048577, [](Sector &s) { st32(&s[bs::TOT_SEC32], 1000); st16(&s[bs::RSVD_SEC_CNT], 1001); st32(&s[bs::F32_FAT_SZ32], 0); })},
        {"both totals zero", with(fat16_65536, [](Sector &s) { st32(&s[bs::TOT_SEC32], 0); })},
        // 255 FATs of 0x01010102 sectors: the product wraps to 254 in 32 bits.
        {"FAT area beyond 2^32 sectors",
         with(fat32_1048577, [](Sector &s) { s[bs::NUM_FATS] = 255; st32(&s[bs::F32_FAT_SZ32], 0x01010102); })},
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
        s[bs::F16_DRV_NUM] = 0x80;
        add("FAT16 drive number 0x80", s, geo16);
        s[bs::F16_BOOT_SIG] = 0x29;
        st32(&s[bs::F16_VOL_ID], 0x1234ABCD);
        add("FAT16 drive, signature and serial", s, geo16);
        s[bs::F16_BOOT_SIG] = 0;
        add("FAT16 without extended signature", s, geo16);
    }
    // Fields the test does not look at.
    {
        Sector s = fat32_1048577();
        s[bs::JUMP] = 0xEB;
        s[bs::JUMP + 1] = 0x58;
        s[bs::JUMP + 2] = 0x90;
        std::memcpy(&s[bs::OEM_NAME], "ANYTHING", 8);
        s[bs::MEDIA] = 0x00;
        s[bs::F32_BOOT_SIG] = 0x00;
        std::memcpy(&s[bs::F32_FS_TYPE], "NOTFAT  ", 8);
        st16(&s[bs::F32_FS_INFO], 0);
        st16(&s[bs::F32_BK_BOOT], 0);
        add("FAT32 with other jump, OEM, media, signature and type text", s, geo32);
    }
    // The FAT type follows from the root entry count alone: a FAT12-sized
    // floppy is taken for FAT16.
    {
        Sector s = fat16_65536();
        s[bs::SEC_PER_CLUS] = 1;
        st16(&s[bs::ROOT_ENT_CNT], 224);
        st16(&s[bs::TOT_SEC16], 2874);
        st32(&s[bs::TOT_SEC32], 0);
        st16(&s[bs::FAT_SZ16], 9);
        add("224 root entries and 2841 clusters", s,
            {1, 1, 2, 224, 2874, 9, 1, 14, 19, 2841, FAT_TYPE_16});
    }
    // The number of FATs is taken as it stands.
    {
        Sector s = fat16_65536();
        s[bs::NUM_FATS] = 1;
        add("one FAT", s, {4, 1, 1, 256, 65536, 64, 1, 16, 65, 16363, FAT_TYPE_16});
    }
    // A root cluster other than 2 moves the root's first sector.
    {
        Sector s = fat32_1048577();
        st32(&s[bs::F32_ROOT_CLUS], 5);
        Geometry g = geo32;
        g.root_cluster = 5;
        g.root_start = 2080 + 3 * 8;
        add("FAT32 root cluster 5", s, g);
    }
    // System areas that fill the volume exactly: no data cluster.
    {
        Sector s = fat16_65536();
        st32(&s[bs::TOT_SEC32], 0);
        st16(&s[bs::TOT_SEC16], 1 + 128 + 16);
        add("system areas fill the volume", s, {4, 1, 2, 256, 145, 64, 1, 16, 129, 0, FAT_TYPE_16});
    }
    // Both totals zero with nothing that must fit.
    {
        Sector s = fat32_1048577();
        st32(&s[bs::TOT_SEC32], 0);
        st16(&s[bs::RSVD_SEC_CNT], 0);
        s[bs::NUM_FATS] = 0;
        add("both totals zero, nothing to fit", s,
            {8, 0, 0, 0, 0, 1023, 2, 0, 0, 0, FAT_TYPE_32});
    }
    // Every accepted cluster size.
    for (uint32_t spc : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
        Sector s = fat16_65536();
        s[bs::SEC_PER_CLUS] = static_cast<uint8_t>(spc);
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
    st32(&s[bs::TOT_SEC32], 0);
    st16(&s[bs::TOT_SEC16], 65535);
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
