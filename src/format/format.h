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

// The reserved sector count the writer uses for a FAT type and FAT size.
uint32_t format_reserved_sectors(uint32_t fat_selector, uint32_t fat_size);

// Checks the descriptor's label and the chosen parameters, writes the new
// volume and extends the image to its end (format_volume.cpp).  0 when the
// volume was written, -1 otherwise (with its line logged).
int format_volume(fsys_volume *volume, const part_info *part);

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
