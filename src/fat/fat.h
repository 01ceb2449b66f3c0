// The FAT cache: the whole first FAT in memory while a volume is mounted, and
// the cluster-chain operations that work on it.  The FAT16/FAT32 difference
// lives only in get_entry/set_entry, chosen once by fat_load.
#pragma once

#include <cstdint>

struct fsys_volume;

constexpr uint32_t FAT_OUT_OF_RANGE = 0xFFFFFFFFu;

struct fat_cache {
    uint8_t *table;
    uint32_t (*get_entry)(fsys_volume *volume, const uint8_t *table, uint32_t offset);
    uint32_t (*set_entry)(fsys_volume *volume, uint8_t *table, uint32_t offset, uint32_t value);
    // Every cluster from 2 up to (not including) free_hint is in use, so a
    // search for a free cluster may start there; it changes no result.
    uint32_t free_hint;

    // Change tracking, so an unmount writes what changed and no more.  One bit
    // per sector of the table (in the same allocation as the table), set
    // when fat_set changes an entry in that sector.
    uint8_t *dirty;
    // True when every FAT copy in the image holds exactly the table except
    // in the sectors marked dirty: fat_flush then writes only those.  False
    // after fat_load (a copy may differ from the one read), so every sector
    // of every copy is written, as a volume that was not just formatted
    // needs.  A loader that has checked its copies may set it.
    bool image_matches;
    // True while every free cluster is known to be unwritten since the
    // format (the image reads zeros there): data writes may then skip whole
    // clusters of zeros.  Cleared for good as soon as a used cluster is
    // freed, and never set by fat_load.
    bool free_unwritten;
    // Entries of clusters 2 .. cluster_count + 1 that hold 0, kept current by
    // fat_set (for the FAT32 FSInfo sector).
    uint32_t free_count;
};

int fat_load(fsys_volume *volume);
// Builds the table of a volume the formatter has just written into an image
// that was empty: the first sector as the formatter wrote it (fat_head, 512
// bytes), every other entry 0.  Nothing is read; image_matches and
// free_unwritten are set.
int fat_build_fresh(fsys_volume *volume, const uint8_t *fat_head);
int fat_flush(fsys_volume *volume);
uint32_t fat_get(fsys_volume *volume, uint32_t cluster);
uint32_t fat_set(fsys_volume *volume, uint32_t cluster, uint32_t value);
uint32_t fat_eoc(const fsys_volume *volume);

// Walks are bounded by cluster_count + 2 steps, so a damaged chain (a loop, a
// free entry, a value out of range) ends them: fat_chain_length then returns 0.
uint32_t fat_chain_length(fsys_volume *volume, uint32_t first);
uint32_t fat_find_free(fsys_volume *volume, uint32_t start);
uint32_t fat_alloc(fsys_volume *volume, uint32_t start);
uint32_t fat_chain_end(fsys_volume *volume, uint32_t first);
