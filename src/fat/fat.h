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
};

int fat_load(fsys_volume *volume);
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
