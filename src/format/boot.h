// The boot sector and FSInfo sector layouts, the test applied to sector 0 at
// mount, and the geometry derived from it.
#pragma once

#include <cstdint>

struct fsys_volume;

// Byte offsets of the boot sector fields.
namespace bs {
constexpr uint32_t JUMP = 0;            // 3 bytes
constexpr uint32_t OEM_NAME = 3;        // 8 bytes
constexpr uint32_t BYTES_PER_SEC = 11;  // u16
constexpr uint32_t SEC_PER_CLUS = 13;   // u8
constexpr uint32_t RSVD_SEC_CNT = 14;   // u16
constexpr uint32_t NUM_FATS = 16;       // u8
constexpr uint32_t ROOT_ENT_CNT = 17;   // u16
constexpr uint32_t TOT_SEC16 = 19;      // u16
constexpr uint32_t MEDIA = 21;          // u8
constexpr uint32_t FAT_SZ16 = 22;       // u16
constexpr uint32_t SEC_PER_TRK = 24;    // u16
constexpr uint32_t NUM_HEADS = 26;      // u16
constexpr uint32_t HIDD_SEC = 28;       // u32
constexpr uint32_t TOT_SEC32 = 32;      // u32
// FAT16 extension
constexpr uint32_t F16_DRV_NUM = 36;
constexpr uint32_t F16_BOOT_SIG = 38;
constexpr uint32_t F16_VOL_ID = 39;
constexpr uint32_t F16_VOL_LAB = 43;    // 11 bytes
constexpr uint32_t F16_FS_TYPE = 54;    // 8 bytes
// FAT32 extension
constexpr uint32_t F32_FAT_SZ32 = 36;   // u32
constexpr uint32_t F32_EXT_FLAGS = 40;
constexpr uint32_t F32_FS_VER = 42;
constexpr uint32_t F32_ROOT_CLUS = 44;  // u32
constexpr uint32_t F32_FS_INFO = 48;    // u16
constexpr uint32_t F32_BK_BOOT = 50;    // u16
constexpr uint32_t F32_DRV_NUM = 64;
constexpr uint32_t F32_BOOT_SIG = 66;
constexpr uint32_t F32_VOL_ID = 67;
constexpr uint32_t F32_VOL_LAB = 71;    // 11 bytes
constexpr uint32_t F32_FS_TYPE = 82;    // 8 bytes
constexpr uint32_t SIGNATURE = 510;     // 0x55 0xAA
constexpr uint32_t SIZE = 512;
}  // namespace bs
static_assert(bs::F32_FS_TYPE + 8 == 90, "FAT32 extension ends at byte 90");
static_assert(bs::F16_FS_TYPE + 8 == 62, "FAT16 extension ends at byte 62");

// Byte offsets of the FSInfo sector.
namespace fsinfo {
constexpr uint32_t LEAD_SIG = 0;     // 0x41615252
constexpr uint32_t STRUC_SIG = 484;  // 0x61417272
constexpr uint32_t FREE_COUNT = 488;
constexpr uint32_t NEXT_FREE = 492;
constexpr uint32_t TRAIL_SIG = 508;  // 0xAA550000
}  // namespace fsinfo
static_assert(fsinfo::TRAIL_SIG + 4 == bs::SIZE, "FSInfo fills one sector");

constexpr uint32_t EXT_BOOT_SIGNATURE = 0x29;
constexpr uint32_t BACKUP_BOOT_SECTOR = 6;
constexpr uint32_t FSINFO_SECTOR = 1;

// 1 when sector 0 is accepted, after setting every geometry field of the
// volume; 0 with the volume unchanged otherwise.  Logs nothing.
int boot_parse(const uint8_t *sector0, fsys_volume *volume);

uint32_t cluster_first_sector(const fsys_volume *volume, uint32_t cluster);
