// The on-disk layout, in one place: byte offsets of the boot sector and its
// FAT16/FAT32 extensions, the FSInfo sector, the 32-byte short entry, the
// long-name entry, the attribute bits, the undo journal, the MBR partition
// table and the GUID partition table, with the fixed values stored in them.  Records are handled as
// bytes at these offsets through the little-endian helpers (common/le.h), never as packed structs.
// The library, the command and the tests all take their offsets from here. Standard headers only,
// so any program may include it.
#pragma once

#include <cstdint>

// Sectors are always 512 bytes; the device never consults the boot sector's
// bytes-per-sector value.
constexpr uint32_t SECTOR_SIZE = 512;

// A directory slot: one short entry or one long-name entry.
constexpr uint32_t SLOT_SIZE = 32;

// ---- Boot sector -------------------------------------------------------------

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
constexpr uint32_t F16_VOL_LAB = 43;  // 11 bytes
constexpr uint32_t F16_FS_TYPE = 54;  // 8 bytes
// FAT32 extension
constexpr uint32_t F32_FAT_SZ32 = 36;  // u32
constexpr uint32_t F32_EXT_FLAGS = 40;
constexpr uint32_t F32_FS_VER = 42;
constexpr uint32_t F32_ROOT_CLUS = 44;  // u32
constexpr uint32_t F32_FS_INFO = 48;    // u16
constexpr uint32_t F32_BK_BOOT = 50;    // u16
constexpr uint32_t F32_DRV_NUM = 64;
constexpr uint32_t F32_BOOT_SIG = 66;
constexpr uint32_t F32_VOL_ID = 67;
constexpr uint32_t F32_VOL_LAB = 71;  // 11 bytes
constexpr uint32_t F32_FS_TYPE = 82;  // 8 bytes
constexpr uint32_t SIGNATURE = 510;   // 0x55 0xAA
constexpr uint32_t SIZE = 512;
constexpr uint32_t LABEL_LEN = 11;
constexpr uint32_t FS_TYPE_LEN = 8;
}  // namespace bs
static_assert(bs::F32_FS_TYPE + bs::FS_TYPE_LEN == 90, "FAT32 extension ends at byte 90");
static_assert(bs::F16_FS_TYPE + bs::FS_TYPE_LEN == 62, "FAT16 extension ends at byte 62");
static_assert(bs::SIZE == SECTOR_SIZE, "the boot sector fills one sector");

constexpr uint8_t BOOT_SIGNATURE_0 = 0x55;  // bytes 510 and 511
constexpr uint8_t BOOT_SIGNATURE_1 = 0xAA;
constexpr uint32_t EXT_BOOT_SIGNATURE = 0x29;
constexpr uint32_t BACKUP_BOOT_SECTOR = 6;
constexpr uint32_t FSINFO_SECTOR = 1;

// ---- FSInfo sector (FAT32) ------------------------------------------------------

namespace fsinfo {
constexpr uint32_t LEAD_SIG = 0;      // u32
constexpr uint32_t STRUC_SIG = 484;   // u32
constexpr uint32_t FREE_COUNT = 488;  // u32
constexpr uint32_t NEXT_FREE = 492;   // u32
constexpr uint32_t TRAIL_SIG = 508;   // u32
constexpr uint32_t LEAD_SIG_VALUE = 0x41615252;
constexpr uint32_t STRUC_SIG_VALUE = 0x61417272;
constexpr uint32_t TRAIL_SIG_VALUE = 0xAA550000;
constexpr uint32_t UNKNOWN = 0xFFFFFFFF;  // free count or next-free hint not known
}  // namespace fsinfo
static_assert(fsinfo::TRAIL_SIG + 4 == bs::SIZE, "FSInfo fills one sector");

// ---- The 32-byte short directory entry ----------------------------------------

namespace dir_entry {
constexpr uint32_t SHORT_NAME = 0;  // 11 bytes, 8 + 3, space padded, no dot
constexpr uint32_t ATTR = 11;
constexpr uint32_t NT_RESERVED = 12;
constexpr uint32_t CREATE_TENTH = 13;
constexpr uint32_t CREATE_TIME = 14;
constexpr uint32_t CREATE_DATE = 16;
constexpr uint32_t ACCESS_DATE = 18;
constexpr uint32_t CLUSTER_HI = 20;
constexpr uint32_t WRITE_TIME = 22;
constexpr uint32_t WRITE_DATE = 24;
constexpr uint32_t CLUSTER_LO = 26;
constexpr uint32_t FILE_SIZE = 28;
constexpr uint32_t SIZE = 32;
constexpr uint32_t NAME_LEN = 11;
constexpr uint8_t FREE = 0xE5;      // first name byte of a deleted entry
constexpr uint8_t END = 0x00;       // first name byte of a never-used slot
constexpr uint8_t KANJI_E5 = 0x05;  // stored for a leading 0xE5 byte of a name
}  // namespace dir_entry
static_assert(dir_entry::FILE_SIZE + 4 == dir_entry::SIZE, "short entry is 32 bytes");
static_assert(dir_entry::SIZE == SLOT_SIZE, "a slot holds one entry");

constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

// ---- The 32-byte long-name entry -------------------------------------------------

namespace lfn_entry {
constexpr uint32_t ORDINAL = 0;
constexpr uint32_t NAME1 = 1;  // units 1-5 of the chunk
constexpr uint32_t ATTR = 11;  // 0x0F
constexpr uint32_t TYPE = 12;  // 0
constexpr uint32_t CHECKSUM = 13;
constexpr uint32_t NAME2 = 14;    // units 6-11
constexpr uint32_t CLUSTER = 26;  // 0
constexpr uint32_t NAME3 = 28;    // units 12-13
constexpr uint32_t SIZE = 32;
constexpr uint8_t LAST = 0x40;  // added to the ordinal of the highest entry
constexpr uint8_t ORDINAL_MASK = 0x3F;
}  // namespace lfn_entry
static_assert(lfn_entry::NAME3 + 4 == lfn_entry::SIZE, "long-name entry is 32 bytes");
static_assert(lfn_entry::SIZE == SLOT_SIZE, "a slot holds one long-name entry");

// ---- The undo journal ------------------------------------------------------------
// The file in which a volume opened as found keeps what its sectors held
// before their first overwrite: a header, then records one after another,
// each a record header followed by the sectors' bytes (none for a run of
// sectors that held only zeros).

namespace undo_journal {
constexpr uint32_t MAGIC = 0;           // 8 bytes, "QVXUNDO1"
constexpr uint32_t SECTOR_BYTES = 8;    // u32, 512
constexpr uint32_t VOLUME_OFFSET = 12;  // u32, byte of volume sector 0 in the image
constexpr uint32_t IMAGE_LENGTH = 16;   // u64, the image's length when the record began
constexpr uint32_t SIZE = 24;
constexpr uint32_t MAGIC_LEN = 8;
}  // namespace undo_journal
static_assert(undo_journal::IMAGE_LENGTH + 8 == undo_journal::SIZE,
              "the journal header is 24 bytes");

namespace undo_record {
constexpr uint32_t FIRST_SECTOR = 0;  // u32, volume sector
constexpr uint32_t COUNT = 4;         // u32, sectors
constexpr uint32_t FLAGS = 8;         // u32
constexpr uint32_t SIZE = 12;
constexpr uint32_t ZEROS = 1;  // flag: the sectors held only zeros, no bytes follow
}  // namespace undo_record
static_assert(undo_record::FLAGS + 4 == undo_record::SIZE, "an undo record header is 12 bytes");

// ---- MBR partition table ------------------------------------------------------------

namespace mbr {
constexpr uint32_t DISK_SIGNATURE = 440;   // u32
constexpr uint32_t PARTITION_TABLE = 446;  // four entries of 16 bytes
constexpr uint32_t ENTRY_SIZE = 16;
constexpr uint32_t ENTRY_COUNT = 4;
constexpr uint32_t SIGNATURE = 510;  // 0x55 0xAA, as in a boot sector
// Offsets inside one partition entry.
constexpr uint32_t STATUS = 0;     // 0x80 active, 0x00 not
constexpr uint32_t CHS_FIRST = 1;  // 3 bytes
constexpr uint32_t TYPE = 4;
constexpr uint32_t CHS_LAST = 5;       // 3 bytes
constexpr uint32_t LBA_FIRST = 8;      // u32
constexpr uint32_t SECTOR_COUNT = 12;  // u32
}  // namespace mbr
static_assert(mbr::PARTITION_TABLE + mbr::ENTRY_COUNT * mbr::ENTRY_SIZE == mbr::SIGNATURE,
              "the four partition entries end at the signature");
static_assert(mbr::SECTOR_COUNT + 4 == mbr::ENTRY_SIZE, "a partition entry is 16 bytes");

// ---- GUID partition table ----------------------------------------------------------
// The header sector (primary at sector 1, backup at the disk's last sector)
// and the 128-byte entries of the entry array.

namespace gpt_header {
constexpr uint32_t SIGNATURE = 0;       // "EFI PART"
constexpr uint32_t REVISION = 8;        // u32, 0x00010000
constexpr uint32_t HEADER_SIZE = 12;    // u32, 92
constexpr uint32_t HEADER_CRC = 16;     // u32, over HEADER_SIZE bytes with this field 0
constexpr uint32_t RESERVED = 20;       // u32, 0
constexpr uint32_t MY_LBA = 24;         // u64
constexpr uint32_t ALTERNATE_LBA = 32;  // u64
constexpr uint32_t FIRST_USABLE = 40;   // u64
constexpr uint32_t LAST_USABLE = 48;    // u64
constexpr uint32_t DISK_GUID = 56;      // 16 bytes
constexpr uint32_t ENTRIES_LBA = 72;    // u64
constexpr uint32_t ENTRY_COUNT = 80;    // u32
constexpr uint32_t ENTRY_SIZE = 84;     // u32
constexpr uint32_t ENTRIES_CRC = 88;    // u32, over ENTRY_COUNT * ENTRY_SIZE bytes
constexpr uint32_t SIZE = 92;           // the rest of the sector is zero
constexpr uint32_t REVISION_1_0 = 0x00010000;
}  // namespace gpt_header
static_assert(gpt_header::ENTRIES_CRC + 4 == gpt_header::SIZE, "the GPT header is 92 bytes");

namespace gpt_entry {
constexpr uint32_t TYPE_GUID = 0;     // 16 bytes; all zero: an unused entry
constexpr uint32_t UNIQUE_GUID = 16;  // 16 bytes
constexpr uint32_t FIRST_LBA = 32;    // u64
constexpr uint32_t LAST_LBA = 40;     // u64, inclusive
constexpr uint32_t ATTRIBUTES = 48;   // u64
constexpr uint32_t NAME = 56;         // 36 UTF-16LE units, zero padded
constexpr uint32_t NAME_UNITS = 36;
constexpr uint32_t SIZE = 128;
}  // namespace gpt_entry
static_assert(gpt_entry::NAME + 2 * gpt_entry::NAME_UNITS == gpt_entry::SIZE,
              "the name ends the 128-byte GPT entry");
