// The test applied to sector 0 at mount, and the geometry derived from it.
#include "format/boot.h"

#include "common/le.h"
#include "common/volume.h"

int boot_parse(const uint8_t *s, fsys_volume *v) {
    if (s[bs::SIGNATURE] != BOOT_SIGNATURE_0 || s[bs::SIGNATURE + 1] != BOOT_SIGNATURE_1) return 0;
    if (ld16(s + bs::BYTES_PER_SEC) != 512) return 0;
    uint32_t tot16 = ld16(s + bs::TOT_SEC16);
    uint32_t tot32 = ld32(s + bs::TOT_SEC32);
    if (tot16 != 0 && tot32 != 0) return 0;
    // Offset 36 holds the 32-bit FAT size only on a FAT32 boot sector, whose
    // 16-bit FAT size is 0; on FAT16 those bytes are the drive number, the
    // extended boot signature and the serial number.
    uint32_t fat16 = ld16(s + bs::FAT_SZ16);
    uint32_t fat32 = fat16 == 0 ? ld32(s + bs::F32_FAT_SZ32) : 0;
    uint32_t spc = s[bs::SEC_PER_CLUS];
    switch (spc) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64:
        break;
    default:
        return 0;
    }

    uint32_t reserved = ld16(s + bs::RSVD_SEC_CNT);
    uint32_t num_fats = s[bs::NUM_FATS];
    uint32_t root_entries = ld16(s + bs::ROOT_ENT_CNT);
    uint32_t total = tot16 + tot32;
    uint32_t fat_sectors = fat16 + fat32;
    uint32_t root_dir_sectors = (root_entries * 32 + 511) / 512;

    // The system areas must lie inside the volume, or the cluster count
    // would wrap to a huge value.
    uint64_t system = static_cast<uint64_t>(reserved) +
                      static_cast<uint64_t>(num_fats) * fat_sectors + root_dir_sectors;
    if (system > total) return 0;

    v->bytes_per_sector = 512;
    v->sectors_per_cluster = spc;
    v->reserved_sectors = reserved;
    v->num_fats = num_fats;
    v->root_entries = root_entries;
    v->total_sectors = total;
    v->fat_sectors = fat_sectors;
    v->root_dir_sectors = root_dir_sectors;
    if (root_entries != 0) {
        v->fat_type = FAT_TYPE_16;
        v->root_cluster = 1;
        v->root_start_sector = reserved + num_fats * fat_sectors;
    } else {
        v->fat_type = FAT_TYPE_32;
        v->root_cluster = ld32(s + bs::F32_ROOT_CLUS);
        v->root_start_sector = reserved + num_fats * fat_sectors + (v->root_cluster - 2) * spc;
    }
    v->cluster_count = static_cast<uint32_t>((total - system) / spc);
    return 1;
}
