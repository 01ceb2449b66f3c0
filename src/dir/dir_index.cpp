// The per-directory index: used short names, long names of entry sets and the
// first free slot, so that creating an entry costs O(name) rather than a pass
// over the whole buffer per candidate alias.
#include <cstring>

#include "dir/dir.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

uint32_t fnv_step(uint32_t h, uint32_t v) { return (h ^ v) * 16777619u; }

uint32_t short_hash(const uint8_t *name11) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 11; ++i) h = fnv_step(h, ascii_upper(name11[i]));
    return h;
}

uint16_t fold_unit(uint16_t u) {
    return (u >= 'a' && u <= 'z') ? static_cast<uint16_t>(u - 32) : u;
}

uint32_t long_hash(const uint16_t *units, int count) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < count; ++i) h = fnv_step(h, fold_unit(units[i]));
    return h;
}

// Which entries hold a short name that blocks an alias.  In a directory this
// library made, entries are files (0x20) and directories (0x10) only.  In one
// read from an existing image every entry that is neither free, nor part of
// a long name, nor a volume label counts, whatever its attribute: other
// writers set read-only, hidden, system and archive bits freely, and an alias
// equal to such a name would make two entries of one name.
bool is_short_entry(const dir_data *d, const uint8_t *slot) {
    uint8_t attr = slot[dir_entry::ATTR];
    if (!d->on_disk) return attr == ATTR_ARCHIVE || attr == ATTR_DIRECTORY;
    if (slot_is_free(slot)) return false;
    if ((attr & 0x3F) == ATTR_LONG_NAME) return false;
    return (attr & ATTR_VOLUME_ID) == 0;
}

// The long name of the entry set whose first slot is at offset: its units up
// to the 0x0000 terminator.  Returns the unit count, or -1 when the slots do
// not form a set.
int read_long_name(const dir_data *d, uint32_t first, uint16_t *out) {
    const uint8_t *slot = d->buf + first;
    int n = slot[lfn_entry::ORDINAL] & 0x3F;
    if (n == 0 || n > 20) return -1;
    int count = 0;
    for (int k = 1; k <= n; ++k) {
        const uint8_t *e = d->buf + first + SLOT_SIZE * static_cast<uint32_t>(n - k);
        const uint32_t parts[3][2] = {{lfn_entry::NAME1, 5}, {lfn_entry::NAME2, 6}, {lfn_entry::NAME3, 2}};
        for (const auto &part : parts) {
            for (uint32_t i = 0; i < part[1]; ++i) {
                uint16_t u = ld16(e + part[0] + 2 * i);
                if (u == 0x0000) return count;
                out[count++] = u;
            }
        }
    }
    return count;
}

void insert(uint32_t *tab, uint32_t mask, uint32_t hash, uint32_t offset) {
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        if (tab[i] == 0) {
            tab[i] = offset + 1;
            return;
        }
    }
}

void insert_long(dir_index &index, uint32_t hash, uint32_t offset) {
    for (uint32_t i = hash & index.long_mask;; i = (i + 1) & index.long_mask) {
        if (index.long_tab[i].at == 0) {
            index.long_tab[i].at = offset + 1;
            index.long_tab[i].hash = hash;
            return;
        }
    }
}

// The long name of the set at offset, entered when it reads as one.
void insert_long_read_back(dir_data *d, uint32_t offset) {
    uint16_t units[260];
    int count = read_long_name(d, offset, units);
    if (count > 0) insert_long(d->index, long_hash(units, count), offset);
}

uint32_t cell_at(uint32_t cell) { return cell; }
uint32_t cell_at(const dir_long_cell &cell) { return cell.at; }

// Where the walk over a table of size mask + 1 starts that moves its cells
// run by run: one cell past an empty one (a table is at most half full).
// Cells of one hash lie in one run of filled cells in the order they were
// entered; moved in that order, they keep it, so a lookup meets the same
// entry first as before.
template <typename Cell>
uint32_t first_after_empty(const Cell *tab, uint32_t mask) {
    uint32_t i = 0;
    while (cell_at(tab[i]) != 0) i = (i + 1) & mask;
    return (i + 1) & mask;
}

// The short entries of old's table into d's larger one, each hashed again
// from its 11 bytes in d's buffer (the same bytes).
void move_short_cells(dir_data *d, const dir_index &old) {
    const uint32_t start = first_after_empty(old.short_tab, old.mask);
    for (uint32_t k = 0; k <= old.mask; ++k) {
        const uint32_t at = old.short_tab[(start + k) & old.mask];
        if (at != 0) insert(d->index.short_tab, d->index.mask, short_hash(d->buf + at - 1), at - 1);
    }
}

// The entry sets of old's table into d's larger one, with their hashes.
void move_long_cells(dir_data *d, const dir_index &old) {
    const uint32_t start = first_after_empty(old.long_tab, old.long_mask);
    for (uint32_t k = 0; k <= old.long_mask; ++k) {
        const dir_long_cell &c = old.long_tab[(start + k) & old.long_mask];
        if (c.at != 0) insert_long(d->index, c.hash, c.at - 1);
    }
}

}  // namespace

static uint32_t dir_index_slots_for(uint32_t capacity) {
    // At most one entry per slot; twice that keeps every probe sequence short.
    uint32_t want = 2 * (capacity / SLOT_SIZE) + 2;
    uint32_t n = 16;
    while (n < want) n <<= 1;
    return n;
}

void dir_index_free(dir_data *d) {
    plat_free(d->index.short_tab);
    plat_free(d->index.long_tab);
    d->index = dir_index{};
}

namespace {

// Frees the tables but keeps the alias cursors: a rebuilt index describes the
// same entries (or more), so every alias a cursor skipped is still taken.
void free_tables_keep_cursors(dir_data *d) {
    short_name_cursors kept = d->index.cursors;
    dir_index_free(d);
    d->index.cursors = kept;
}

// Empty tables sized for d's capacity in place of d's own (the cursors
// kept).  FSYS_ERR_NOMEM leaves d as it was.
int fresh_tables(dir_data *d) {
    const uint32_t n = dir_index_slots_for(d->capacity);
    auto *st = static_cast<uint32_t *>(plat_calloc(n, sizeof(uint32_t)));
    auto *lt = st ? static_cast<dir_long_cell *>(plat_calloc(n / 2, sizeof(dir_long_cell))) : nullptr;
    if (!lt) {
        plat_free(st);
        return FSYS_ERR_NOMEM;
    }
    free_tables_keep_cursors(d);
    d->index.short_tab = st;
    d->index.long_tab = lt;
    d->index.mask = n - 1;
    d->index.long_mask = n / 2 - 1;
    return FSYS_OK;
}

}  // namespace

int dir_index_build_from(dir_data *d, const dir_index &old) {
    d->index = dir_index{};
    d->index.cursors = old.cursors;
    if (!old.short_tab || !old.long_tab) return dir_index_build(d);
    if (fresh_tables(d) != FSYS_OK) return FSYS_ERR_NOMEM;
    d->index.free_start = old.free_start;
    d->index.tail_free = old.tail_free;
    move_short_cells(d, old);
    move_long_cells(d, old);
    return FSYS_OK;
}

int dir_index_build(dir_data *d) {
    if (fresh_tables(d) != FSYS_OK) return FSYS_ERR_NOMEM;
    uint32_t *st = d->index.short_tab;
    d->index.free_start = d->size;
    d->index.tail_free = true;

    bool seen_free = false;
    uint32_t set_first = 0;
    uint32_t set_slots = 0;  // long-name slots still expected before the short entry
    for (uint32_t off = 0; off < d->size; off += SLOT_SIZE) {
        const uint8_t *slot = d->buf + off;
        if (slot_is_free(slot)) {
            if (!seen_free) d->index.free_start = off;
            seen_free = true;
            set_slots = 0;
            continue;
        }
        if (seen_free) d->index.tail_free = false;
        if (slot[dir_entry::ATTR] == ATTR_LONG_NAME) {
            if (slot[lfn_entry::ORDINAL] & lfn_entry::LAST) {
                set_first = off;
                set_slots = slot[lfn_entry::ORDINAL] & 0x3F;
            }
            continue;
        }
        if (is_short_entry(d, slot)) {
            insert(st, d->index.mask, short_hash(slot), off);
            if (set_slots != 0 && off == set_first + SLOT_SIZE * set_slots)
                insert_long_read_back(d, set_first);
        }
        set_slots = 0;
    }
    return FSYS_OK;
}

static void dir_index_add_short(dir_data *d, uint32_t offset) {
    const uint8_t *slot = d->buf + offset;
    if (is_short_entry(d, slot)) insert(d->index.short_tab, d->index.mask, short_hash(slot), offset);
}

namespace {

// The free slots after a set of slot_count slots was written at offset.
void note_set_written(dir_data *d, uint32_t offset, uint32_t slot_count) {
    uint32_t end = offset + SLOT_SIZE * slot_count;
    if (d->index.tail_free) {
        if (offset == d->index.free_start) d->index.free_start = end;
    } else {
        // Free slots were not a tail: find the first free slot again.
        d->index.free_start = d->size;
        d->index.tail_free = true;
        bool seen_free = false;
        for (uint32_t off = 0; off < d->size; off += SLOT_SIZE) {
            if (slot_is_free(d->buf + off)) {
                if (!seen_free) d->index.free_start = off;
                seen_free = true;
            } else if (seen_free) {
                d->index.tail_free = false;
            }
        }
    }
}

}  // namespace

void dir_index_add_set(dir_data *d, uint32_t offset, uint32_t slot_count) {
    dir_index_add_short(d, offset + SLOT_SIZE * (slot_count - 1));
    if (slot_count > 1) insert_long_read_back(d, offset);
    note_set_written(d, offset, slot_count);
}

void dir_index_add_named_set(dir_data *d, uint32_t offset, uint32_t slot_count,
                             const uint16_t *units, int count) {
    dir_index_add_short(d, offset + SLOT_SIZE * (slot_count - 1));
    if (slot_count > 1 && count > 0) insert_long(d->index, long_hash(units, count), offset);
    note_set_written(d, offset, slot_count);
}

int64_t dir_index_find_short(const charset_ops *cs, const dir_data *d, const uint8_t cand[11]) {
    const uint32_t *tab = d->index.short_tab;
    if (!tab) return -1;
    for (uint32_t i = short_hash(cand) & d->index.mask; tab[i] != 0; i = (i + 1) & d->index.mask) {
        const uint8_t *slot = d->buf + (tab[i] - 1);
        if (is_short_entry(d, slot) && name_equal(cs, slot, 11, cand, 11)) return tab[i] - 1;
    }
    return -1;
}

int dir_index_has_short(const charset_ops *cs, const dir_data *d, const uint8_t cand[11]) {
    return dir_index_find_short(cs, d, cand) >= 0 ? 1 : 0;
}

int64_t dir_index_find_long(const dir_data *d, const uint16_t *units, int count) {
    const dir_long_cell *tab = d->index.long_tab;
    if (!tab || count <= 0) return -1;
    uint16_t other[260];
    const uint32_t h = long_hash(units, count);
    const uint32_t mask = d->index.long_mask;
    for (uint32_t i = h & mask; tab[i].at != 0; i = (i + 1) & mask) {
        if (tab[i].hash != h) continue;
        if (read_long_name(d, tab[i].at - 1, other) != count) continue;
        bool same = true;
        for (int k = 0; k < count && same; ++k) same = fold_unit(other[k]) == fold_unit(units[k]);
        if (same) return tab[i].at - 1;
    }
    return -1;
}

int dir_index_has_long(const dir_data *d, const uint16_t *units, int count) {
    return dir_index_find_long(d, units, count) >= 0 ? 1 : 0;
}

int dir_entry_has_long_name(const dir_data *d, uint32_t offset) {
    if (offset < SLOT_SIZE) return 0;
    const uint8_t *prev = d->buf + offset - SLOT_SIZE;
    if (slot_is_free(prev) || prev[dir_entry::ATTR] != ATTR_LONG_NAME) return 0;
    if ((prev[lfn_entry::ORDINAL] & 0x3F) != 1) return 0;
    return prev[lfn_entry::CHECKSUM] == lfn_checksum(d->buf + offset) ? 1 : 0;
}
