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

// What a volume found in an existing image carries besides the FAT: for
// every cluster whether zero, one or more FAT entries link to it (so a
// directory's chain can be checked to be its own before it is written), the
// first clusters of the directories loaded so far, and the FSInfo sector as
// read.
struct existing_state {
    uint8_t *links_in;       // 2 bits per cluster: 0, 1, or 2 = two or more
    uint32_t *loaded;        // open-addressing set of first cluster + 1
    uint32_t loaded_mask;    // size - 1 (a power of two), 0 while empty
    uint32_t loaded_count;
    uint8_t fsinfo[512];
    bool fsinfo_valid;
    bool fat_changed;        // a FAT entry was set since the mount
};

// Allocates v->existing's record, builds the link counts from the loaded FAT
// and reads the FSInfo sector.  0, or FSYS_ERR_NOMEM (nothing left installed).
int fat_existing_load(fsys_volume *volume);
void fat_existing_free(fsys_volume *volume);
// 0 when the chain from first lies inside the library's cluster range, ends,
// and is its own: no FAT entry outside it links into it (the first cluster
// has no link in, every other exactly one).  Otherwise FSYS_ERR_CHAIN.
int fat_chain_check_private(fsys_volume *volume, uint32_t first);
// 1 when value, read from the FAT, ends a chain (0xFFF8..0xFFFF on FAT16,
// 0x?FFFFFF8..0x?FFFFFFF on FAT32).
int fat_is_end(const fsys_volume *volume, uint32_t value);

// The next cluster of a chain: fat_get without the reserved top four bits of
// a FAT32 entry.
uint32_t fat_next(fsys_volume *volume, uint32_t cluster);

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
// Appends up to k clusters to the chain whose last cluster is last: what k
// rounds of c = fat_alloc(volume, last), fat_set(volume, last, c), last = c
// leave, with each run of free clusters that follow one another taken in one
// step.  Returns the number appended (fewer than k when the volume has no
// more free clusters); *end is the chain's last cluster afterwards.
uint32_t fat_extend(fsys_volume *volume, uint32_t last, uint32_t k, uint32_t *end);
// The clusters from first on, up to most, that follow one another in their
// chain (each one's entry holds the next number): at least 1.
uint32_t fat_run_length(fsys_volume *volume, uint32_t first, uint32_t most);
uint32_t fat_chain_end(fsys_volume *volume, uint32_t first);
