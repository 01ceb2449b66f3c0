// The test applied to sector 0 at mount, and the geometry derived from it.
#include "format/boot.h"

#include "common/le.h"
#include "common/volume.h"
#include "common/types.h"
#include "platform/platform.h"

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
    uint32_t root_entries = ld16(s + bs::ROOT_ENT_CNT);
    // A FAT32-type sector (no fixed root) keeps its FAT size at offset 36; a
    // nonzero 16-bit FAT size beside it is a contradiction.
    if (root_entries == 0 && fat16 != 0) return 0;
    uint32_t spc = s[bs::SEC_PER_CLUS];
    switch (spc) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64:
        break;
    default:
        return 0;
    }

    uint32_t reserved = ld16(s + bs::RSVD_SEC_CNT);
    uint32_t num_fats = s[bs::NUM_FATS];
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

int boot_check_existing(const uint8_t *s, fsys_volume *v, uint32_t setcnt, uint64_t offset,
                        uint64_t image_bytes) {
    if (v->total_sectors != setcnt) {
        plat_log("the volume holds %u sectors, but LAB_setcnt is %u!\n", v->total_sectors, setcnt);
        return FSYS_ERR_BADFS;
    }
    if (v->num_fats < 1 || v->num_fats > 2) {
        plat_log("a volume with %u FATs cannot be extended, only one with 1 or 2!\n", v->num_fats);
        return FSYS_ERR_BADFS;
    }
    if (v->cluster_count < FAT12_CLUSTER_LIMIT) {
        plat_log("a FAT12 volume (%u clusters) cannot be extended, only FAT16 and FAT32!\n",
                 v->cluster_count);
        return FSYS_ERR_BADFS;
    }
    if (v->fat_type == FAT_TYPE_16 && v->cluster_count >= FAT16_CLUSTER_LIMIT) {
        plat_log("a FAT16 volume of %u clusters is beyond the 65524 that FAT16 readers agree on!\n",
                 v->cluster_count);
        return FSYS_ERR_BADFS;
    }
    if (v->fat_type == FAT_TYPE_32) {
        uint32_t flags = ld16(s + bs::F32_EXT_FLAGS);
        if (flags & 0x80) {
            plat_log("a FAT32 volume with FAT mirroring switched off (extended flags 0x%04X) "
                     "cannot be extended!\n", flags);
            return FSYS_ERR_BADFS;
        }
        uint32_t version = ld16(s + bs::F32_FS_VER);
        if (version != 0) {
            plat_log("a FAT32 volume of version %u.%u cannot be extended, only version 0.0!\n",
                     version >> 8, version & 0xFF);
            return FSYS_ERR_BADFS;
        }
        if (v->root_cluster < 2 || v->root_cluster > v->cluster_count + 1) {
            plat_log("the FAT32 root cluster %u lies outside the volume's clusters 2 to %u!\n",
                     v->root_cluster, v->cluster_count + 1);
            return FSYS_ERR_BADFS;
        }
        // An FSInfo sector is kept up to date only where one is recorded
        // inside the reserved area and carries its signatures (checked when
        // it is read).
        uint32_t fsinfo = ld16(s + bs::F32_FS_INFO);
        v->fsinfo_sector = (fsinfo != 0 && fsinfo < v->reserved_sectors) ? fsinfo : 0;
    }
    uint64_t end = offset + static_cast<uint64_t>(v->total_sectors) * SECTOR_SIZE;
    if (end > image_bytes) {
        plat_log("the volume ends at byte %llu, beyond the end of the image file at byte %llu!\n",
                 static_cast<unsigned long long>(end), static_cast<unsigned long long>(image_bytes));
        return FSYS_ERR_BADFS;
    }
    return FSYS_OK;
}

