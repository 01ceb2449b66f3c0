// Directories: the 32-byte short entry, the in-memory directory tree with one
// contents buffer per directory, slot search and growth, and the creation of
// new directories and files.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "common/le.h"
#include "common/types.h"
#include "common/volume.h"
#include "names/names.h"

// ---- Short entries (layout in common/layout.h) ----------------------------------

inline uint32_t dirent_cluster(const uint8_t *e) {
    return (static_cast<uint32_t>(ld16(e + dir_entry::CLUSTER_HI)) << 16) |
           ld16(e + dir_entry::CLUSTER_LO);
}

inline void dirent_set_cluster(uint8_t *e, uint32_t c) {
    st16(e + dir_entry::CLUSTER_LO, c & 0xFFFF);
    st16(e + dir_entry::CLUSTER_HI, c >> 16);
}

inline bool slot_is_free(const uint8_t *slot) { return slot[0] == 0x00 || slot[0] == 0xE5; }

// A FAT directory holds at most 65536 slots.
constexpr uint32_t DIR_MAX_BYTES = 65536u * SLOT_SIZE;

// ---- Index of a directory's contents -------------------------------------------
// Kept beside each buffer so entry creation costs O(name) however large the
// directory: the used short names (entries whose attribute is exactly 0x20 or
// 0x10), the long names of the entry sets, and the first free slot.  It holds
// byte offsets into the buffer; names are compared against the buffer itself.
struct dir_long_cell {
    uint32_t at;    // offset + 1 of an entry set's first slot, 0 = empty
    uint32_t hash;  // of its long name, ASCII letters folded: most probes end here
};
struct dir_index {
    uint32_t *short_tab;      // offset + 1 of a short entry, 0 = empty
    dir_long_cell *long_tab;  // half as many cells: every entry set takes two slots or more
    uint32_t mask;            // short table size - 1 (a power of two)
    uint32_t long_mask;       // long table size - 1
    uint32_t free_start;  // byte offset of the first free slot, or the size
    bool tail_free;       // every slot from free_start to the end is free
    short_name_cursors cursors;  // where alias searches stopped (kept across rebuilds)
};

// ---- The tree ---------------------------------------------------------------------

struct dir_data {
    uint32_t first_cluster;  // 1 for the FAT16 fixed root
    uint8_t *buf;            // the whole contents
    uint32_t size;           // bytes in buf that belong to the directory
    uint32_t capacity;       // bytes allocated for buf (>= size)
    uint32_t last_cluster;   // last cluster of the chain once known, else 0
    dir_index index;
    // On a volume found in an existing image: the bytes the directory held
    // on disk (0 for one made in this mount), whether anything in it changed,
    // and whether its entries may name directories not yet in the tree.
    uint32_t old_size;
    bool dirty;
    bool on_disk;
    bool past_end_mark;  // bytes set behind the end mark: nothing is added here
};

struct dir_node {
    char name[260];
    uint32_t name_len;
    dir_data *data;
    dir_node *child;
    dir_node *next;
    dir_node *last_child;  // end of the child list, for appending
    // The child nodes by name (ASCII letters folded), so a path walk costs
    // O(1) per component however many sibling directories there are.  An
    // open-addressing table of child pointers, built once a node has a few
    // children; null while the list is short or when its memory could not be
    // had, and the walk then searches the list, with the same result.
    dir_node **child_tab;
    uint32_t child_mask;   // table size - 1 (a power of two)
    uint32_t child_count;  // nodes in the child list
};

// Appends node to parent's child list and its name index.
void dir_node_add_child(dir_node *parent, dir_node *node);
// The first child of parent (in list order) whose name equals name with the
// 26 ASCII letters folded, or null.
dir_node *dir_node_find_child(const dir_node *parent, const char *name, uint32_t len);

struct dirent_pos {
    fsys_volume *volume;
    uint8_t *short_entry;
    uint8_t *first_slot;
    uint32_t slot_count;
    uint32_t position;
    uint32_t size;
    uint32_t attr;
    uint32_t parent_cluster;
};

struct dir_root {
    dir_node *node;
    // Finds (growing the parent where it can) a run of free slots for the
    // entry set of name: 1 with pos's run and slot count set, 0 when there is
    // none or the name cannot be converted.
    int (*find_slots)(fsys_volume *volume, dir_node *parent, const char *name, dirent_pos *pos);
};

constexpr int DIR_LOAD = 1;
constexpr int DIR_FLUSH = 2;

int dir_io(fsys_volume *volume, dir_data *d, int mode);
dir_node *dir_node_new(const char *name);
int dir_tree_release(fsys_volume *volume, dir_node *node);

// Splits off the next component into out (at least 256 bytes).  Returns the
// position after it, or null when the rest is empty.  A component longer than
// 255 bytes also returns null with out set to the empty string and *too_long
// set, so it can never wrap into a shorter name.
const char *path_next_component(const char *p, char *out, bool *too_long = nullptr);

int dir_grow(fsys_volume *volume, dir_data *d);
int dir_find_free_run(uint8_t *buf, uint32_t size, dirent_pos *pos);
int dir_find_slots(fsys_volume *volume, dir_node *parent, const char *name, dirent_pos *pos);
// Clusters a directory grows by when an entry set of set_bytes does not fit
// the free_tail_bytes free at its end (set_bytes > free_tail_bytes).
uint32_t dir_growth_clusters(uint32_t free_tail_bytes, uint32_t set_bytes, uint32_t cluster_bytes);
int dir_root_load(fsys_volume *volume);
int dir_root_release(fsys_volume *volume);

// Releases a node, its data and its buffer without flushing (failure paths).
void dir_node_free(dir_node *node);

// ---- Index operations ---------------------------------------------------------------

// Builds the index of d's current buffer.  Returns 0 or FSYS_ERR_NOMEM (the
// index is then empty and d unchanged).
int dir_index_build(dir_data *d);
// The index of d, whose buffer holds the very bytes old describes in more
// capacity (a directory made in this mount that grew): old's entries moved
// into tables of d's size without reading a name again, each lookup finding
// what dir_index_build's would.  0 or FSYS_ERR_NOMEM (d's index then empty).
int dir_index_build_from(dir_data *d, const dir_index &old);
void dir_index_free(dir_data *d);
// Records an entry set of slot_count slots that was just written at offset.
void dir_index_add_set(dir_data *d, uint32_t offset, uint32_t slot_count);
// dir_index_add_set of a set just built from these units of its long name,
// which are not read back from the slots.
void dir_index_add_named_set(dir_data *d, uint32_t offset, uint32_t slot_count,
                             const uint16_t *units, int count);
int dir_index_has_short(const charset_ops *cs, const dir_data *d, const uint8_t cand[11]);
// 1 when an entry set of d carries this long name, ASCII letters folded.
int dir_index_has_long(const dir_data *d, const uint16_t *units, int count);

// ---- Names in a directory -------------------------------------------------------
// The directory-aware faces of the pure name functions of names/: the parent's
// index answers which aliases and long names are taken, and the volume clock
// gives the time stamps.

// 1 when an entry of the parent (attribute exactly 0x20 or 0x10) has these 11
// name bytes, ASCII case folded.
int short_name_exists(const charset_ops *cs, dir_node *parent, const uint8_t cand[11]);

// Makes the 8.3 alias of a long name of L units in the parent, resuming the
// parent's alias searches.  0: a free alias is in out; 1: the name fits 8.3
// but that alias is taken (logged); -1: no alias can be made (no units, only
// dots and spaces, or every candidate taken).
int make_short_name(dir_node *parent, int L, const charset_ops *cs, const uint16_t *name,
                    uint8_t out[11]);

// make_short_name for a name that is not a duplicate of any long name in the
// parent: when its fitting 8.3 form is taken by a different long name (as
// 1711.TXT of "1.7.1.1.txt" is for "1.7.11.txt"), it gets a numeric tail like
// any other name instead of failing.  Still 1 (logged) when the long name
// reads exactly as that taken 8.3 name ("ab.txt" after "a b.txt" took
// AB.TXT): readers find entries by their 8.3 names too, so that name exists.
int make_short_name_beside(dir_node *parent, int L, const charset_ops *cs, const uint16_t *name,
                           uint8_t out[11]);

// Writes the long-name entries and the short entry for name (a NUL-terminated
// UTF-8 component) into the slots at first_slot, stamped with the volume
// clock.  Returns the slot count (2 to 21), or 0 with nothing written when the
// name is refused (its alias cannot be made, or the parent has the long name).
int build_entry_set(const charset_ops *cs, dir_node *parent, uint8_t *first_slot,
                    const char *name, int is_dir);
// build_entry_set of a name converted already (entry_set_build_from): its
// long name looked up in the parent unless name.long_free, shaped unless
// name.shape is given.
int build_entry_set_from(const charset_ops *cs, dir_node *parent, uint8_t *first_slot,
                         const entry_name &name, int is_dir);

// Offset of the entry set (first slot) carrying this long name, or of the
// short entry with these 11 name bytes; -1 when there is none.
int64_t dir_index_find_long(const dir_data *d, const uint16_t *units, int count);
int64_t dir_index_find_short(const charset_ops *cs, const dir_data *d, const uint8_t cand[11]);
// 1 when the short entry at offset is the end of a long-name set whose
// checksum matches it.
int dir_entry_has_long_name(const dir_data *d, uint32_t offset);

// ---- Directories of an existing volume ---------------------------------------------

// The first run of count free slots anywhere in the buffer (deleted and never
// used slots alike), for directories other writers left with gaps.
int dir_find_fitting_run(uint8_t *buf, uint32_t size, dirent_pos *pos);
// Called by dir_io after an existing directory was read: notes whether any
// byte behind its first end mark is set.  Such a directory is damaged (or its
// writer left stale data); nothing is added to it, so nothing beyond the end
// mark can ever come back into view.
void dir_check_end_mark(dir_data *d);
// The child directory of parent named name (long name, ASCII letters folded,
// or 8.3 name), read from the image into the tree when the walk first needs
// it.  0 with *out set (null when parent holds no such entry); a refusal
// (logged) otherwise: not a directory, a cluster outside the volume, a chain
// that is damaged or not its own, a directory already in the tree elsewhere.
int dir_load_child(fsys_volume *volume, dir_node *parent, const char *name, dir_node **out);
// 1 when name, as written, is an 8.3 name (ASCII case aside) whose short
// entry in d carries no long name: such an entry's name is its short name,
// so a new entry of that name would be a duplicate.
int dir_short_only_duplicate(const charset_ops *cs, const dir_data *d, const char *name);
// Records the root's first cluster as loaded.  0 or FSYS_ERR_NOMEM.
int dir_loaded_add(fsys_volume *volume, uint32_t cluster);
// The unmount of an existing volume: every changed directory written, first
// the clusters no old entry can reach (new directories, grown tails), then
// the changed old clusters; the tree released.  *new_failed is set when a
// write of the first kind failed.
int dir_existing_release(fsys_volume *volume, bool *new_failed);
// What path names: *kind 0 nothing, 1 a file, 2 a directory (the root too);
// names matched as entry creation matches them, directories of an existing
// image read as the walk needs them.  0, or the code of a refused walk.
int dir_lookup(fsys_volume *volume, const char *path, int *kind);
// Releases the whole tree without writing anything.
void dir_tree_discard(fsys_volume *volume);

// ---- Entry creation -------------------------------------------------------------

int dir_create_entry(fsys_volume *volume, dirent_pos *pos, const char *path, int is_dir);
