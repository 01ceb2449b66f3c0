// Formatting: the choice of parameters from the volume size and the writing
// of a new, empty FAT16 or FAT32 volume.
#pragma once

#include <cstdint>

#include "quorvex.h"

struct fsys_volume;

struct size_row {
    uint32_t limit;  // the largest LAB_setcnt the row serves
    uint32_t value;
};
extern const size_row root_entry_table[5];
extern const size_row cluster_size_table[9];

// Cluster counts every common reader agrees on for each type.  Outside them
// some reader takes the volume for another FAT type (or the cluster numbers
// collide with the reserved values) and reads its files wrongly.
constexpr uint32_t FAT16_MIN_CLUSTERS = 4087;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;
constexpr uint32_t FAT32_MIN_CLUSTERS = 65526;
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;

// Sectors per cluster that the boot-sector test at mount accepts.
inline bool boot_accepts_cluster_size(uint32_t spc) {
    return spc >= 1 && spc <= 64 && (spc & (spc - 1)) == 0;
}

// First row whose limit is at least sectors (row 0 also for anything below).
uint32_t size_table_lookup(const size_row *table, uint32_t sectors);

// The parameters format_volume derives for a size; exposed so they can be
// checked without writing anything.
struct format_params {
    uint32_t fat_selector;       // 1 = FAT16, 2 = FAT32
    uint32_t sectors_per_cluster;
    uint32_t root_entries;
    uint32_t tot_sec16;
    uint32_t tot_sec32;
    uint32_t fat_sz16;
    uint32_t fat_sz32;
    uint32_t fat_size;           // 64-bit computation, before the 16-bit cut
    uint32_t reserved;           // the count the writer will choose
    uint64_t cluster_count;      // data clusters the volume will have
};
void format_choose(uint32_t setcnt, uint32_t clussz, format_params *out);

// What the host may ask of a new volume beyond part_info; all zero is what
// fsys_init does.
struct format_settings {
    uint32_t fat_type;        // 0 by size, 16 or 32
    uint32_t hidden_sectors;  // sectors before the volume on its disk
    uint32_t volume_id;       // the boot sector's serial number
};

// format_choose with the FAT type given (16 or 32) or, with 0, by size.
void format_choose_typed(uint32_t setcnt, uint32_t clussz, uint32_t fat_type,
                         format_params *out);

// The largest size from setcnt up whose FAT type, sectors per cluster and
// root entry count format_choose_typed chooses as for setcnt.
uint32_t format_same_choice_up_to(uint32_t setcnt, uint32_t clussz, uint32_t fat_type);

// Why the formatter refuses parameters it chose, before writing anything.
enum format_refusal {
    FORMAT_ACCEPTED = 0,
    FORMAT_CLUSTER_BELOW_SECTOR,  // fewer than 512 bytes per cluster
    FORMAT_CLUSTER_COUNT,         // outside the range readers agree on for the type
};
// The refusal for fp; lo and hi receive the cluster counts the FAT type
// allows.  Cluster sizes the boot-sector test rejects are not refused here:
// such a volume is written and then fails the mount.
format_refusal format_check(const format_params &fp, uint64_t *lo, uint64_t *hi);

// The reserved sector count the writer uses for a FAT type and FAT size.
uint32_t format_reserved_sectors(uint32_t fat_selector, uint32_t fat_size);

// A label of blanks only becomes no label (label: 12 bytes, NUL-terminated).
void format_label_normalize(char label[12]);
// Why the formatter refuses a label (NUL-terminated, at most 11 bytes used);
// bad receives the byte that is refused.
enum label_refusal { LABEL_ACCEPTED = 0, LABEL_FORBIDDEN_BYTE, LABEL_LEADING_BLANK };
label_refusal format_label_check(const char *label, uint8_t *bad);

// Checks the descriptor's label and the chosen parameters, writes the new
// volume and extends the image to its end (format_volume.cpp).  0 when the
// volume was written, -1 otherwise (with its line logged).  format_volume_with
// applies the host's format settings; format_volume is it with all zero.
int format_volume(fsys_volume *volume, const part_info *part);
int format_volume_with(fsys_volume *volume, const part_info *part, const format_settings &settings);

// The first sector of each FAT of a new volume (512 bytes): the media entry,
// the end-of-chain entry 1 and, on FAT32, the root directory's one cluster.
// Everything after it in a new FAT is zero.
void format_fat_first_sector(uint8_t *sector, uint8_t media, bool fat32);

// Writes the boot sector (and its FAT32 backup), both FATs, the root directory
// area, the label entry and FSInfo (format_write.cpp).   On an image the device found empty (every byte
// reads as zero) only the sectors that hold something are written; on any
// other image the FATs and the root area are cleared first.
int format_write(fsys_volume *volume, uint8_t sectors_per_cluster, uint16_t root_entries,
                 uint16_t tot_sec16, uint32_t tot_sec32, uint8_t media, uint16_t fat_sz16,
                 uint32_t fat_sz32, uint16_t sectors_per_track, uint16_t num_heads,
                 uint32_t hidden_sectors, uint8_t fat_selector, const char *label);
// format_write with the volume's serial number (format_write writes 0).
int format_write_serial(fsys_volume *volume, uint8_t sectors_per_cluster, uint16_t root_entries,
                        uint16_t tot_sec16, uint32_t tot_sec32, uint8_t media, uint16_t fat_sz16,
                        uint32_t fat_sz32, uint16_t sectors_per_track, uint16_t num_heads,
                        uint32_t hidden_sectors, uint8_t fat_selector, const char *label,
                        uint32_t volume_id);
