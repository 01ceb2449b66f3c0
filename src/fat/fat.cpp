// The FAT cache and the cluster-chain operations.
#include "fat/fat.h"

#include <cstring>

#include "common/layout.h"
#include "common/le.h"
#include "common/types.h"
#include "common/volume.h"
#include "device/device.h"
#include "platform/platform.h"

namespace {

uint32_t get_entry16(fsys_volume *, const uint8_t *table, uint32_t offset) {
    return ld16(table + offset);
}

uint32_t set_entry16(fsys_volume *, uint8_t *table, uint32_t offset, uint32_t value) {
    st16(table + offset, value & 0xFFFF);
    return value & 0xFFFF;
}

// FAT32 entries are read and written whole; every value the library stores
// has its upper four bits clear.
uint32_t get_entry32(fsys_volume *, const uint8_t *table, uint32_t offset) {
    return ld32(table + offset);
}

uint32_t set_entry32(fsys_volume *, uint8_t *table, uint32_t offset, uint32_t value) {
    st32(table + offset, value);
    return value;
}

uint32_t entry_offset(const fsys_volume *v, uint32_t cluster) {
    return v->fat_type == FAT_TYPE_32 ? cluster * 4 : cluster * 2;
}

// A walk never takes more steps than there are clusters (plus the two
// reserved entries), so a loop in a damaged chain cannot hang it.
uint32_t walk_limit(const fsys_volume *v) { return v->cluster_count + 2; }

}  // namespace

namespace {

// The table and its dirty bitmap in one allocation.
uint8_t *table_alloc(const fsys_volume *v, size_t *table_bytes, bool zeroed) {
    const size_t bytes = static_cast<size_t>(v->bytes_per_sector) * v->fat_sectors;
    const size_t bitmap = (static_cast<size_t>(v->fat_sectors) + 7) / 8;
    auto *t = static_cast<uint8_t *>(zeroed ? plat_calloc(1, bytes + bitmap) : plat_malloc(bytes + bitmap));
    if (t && !zeroed) std::memset(t + bytes, 0, bitmap);
    *table_bytes = bytes;
    return t;
}

bool table_holds_every_cluster(const fsys_volume *v, size_t bytes) {
    // The table must hold an entry for every cluster number handed out; a
    // shorter FAT would be indexed past its end.
    uint64_t needed = (static_cast<uint64_t>(v->cluster_count) + 2) * (v->fat_type == FAT_TYPE_32 ? 4 : 2);
    return needed <= bytes;
}

void install_table(fsys_volume *v, uint8_t *table, size_t bytes) {
    fat_cache *fc = v->fat;
    fc->table = table;
    fc->dirty = table + bytes;
    if (v->fat_type == FAT_TYPE_32) {
        fc->get_entry = get_entry32;
        fc->set_entry = set_entry32;
    } else {
        fc->get_entry = get_entry16;
        fc->set_entry = set_entry16;
    }
    fc->free_hint = 2;
    fc->image_matches = false;
    fc->free_unwritten = false;
}

uint32_t raw_entry(const fsys_volume *v, const uint8_t *table, uint32_t offset) {
    return v->fat_type == FAT_TYPE_32 ? ld32(table + offset) : ld16(table + offset);
}

uint32_t entry_value_mask(const fsys_volume *v) { return v->fat_type == FAT_TYPE_32 ? 0x0FFFFFFFu : 0xFFFFu; }

uint32_t count_free(const fsys_volume *v, const uint8_t *table) {
    uint32_t free_count = 0;
    const uint32_t mask = entry_value_mask(v);
    for (uint64_t c = 2; c < static_cast<uint64_t>(v->cluster_count) + 2; ++c) {
        if ((raw_entry(v, table, entry_offset(v, static_cast<uint32_t>(c))) & mask) == 0) ++free_count;
    }
    return free_count;
}

}  // namespace

int fat_load(fsys_volume *v) {
    if (!v || !v->fat) return FSYS_ERR_HANDLE;
    size_t bytes = 0;
    uint8_t *table = table_alloc(v, &bytes, false);
    if (!table) return FSYS_ERR_NOMEM;
    if (part_mutilsectread(v, v->reserved_sectors, v->fat_sectors, table) != v->fat_sectors) {
        plat_free(table);
        return FSYS_ERR_IO;
    }
    if (!table_holds_every_cluster(v, bytes)) {
        plat_free(table);
        return FSYS_ERR_BADFS;
    }
    install_table(v, table, bytes);
    v->fat->free_count = count_free(v, table);
    return FSYS_OK;
}

int fat_build_fresh(fsys_volume *v, const uint8_t *fat_head) {
    if (!v || !v->fat) return FSYS_ERR_HANDLE;
    size_t bytes = 0;
    // Zeroed memory from the system: the pages of a large table stay
    // untouched (and cost nothing) until an entry in them is set.
    uint8_t *table = table_alloc(v, &bytes, true);
    if (!table) return FSYS_ERR_NOMEM;
    if (!table_holds_every_cluster(v, bytes) || bytes < v->bytes_per_sector) {
        plat_free(table);
        return FSYS_ERR_BADFS;
    }
    std::memcpy(table, fat_head, v->bytes_per_sector);
    install_table(v, table, bytes);
    fat_cache *fc = v->fat;
    fc->image_matches = true;
    fc->free_unwritten = true;
    // Only the first sector holds anything: count its used entries.
    const uint32_t per_sector = v->bytes_per_sector / (v->fat_type == FAT_TYPE_32 ? 4 : 2);
    uint32_t used = 0;
    for (uint32_t c = 2; c < per_sector && c < v->cluster_count + 2; ++c)
        if ((raw_entry(v, table, entry_offset(v, c)) & entry_value_mask(v)) != 0) ++used;
    fc->free_count = v->cluster_count - used;
    return FSYS_OK;
}

namespace {

// On FAT32 the FSInfo sector records the number of free clusters; readers
// report a summary left unset, so it is brought up to date with the FAT.
int write_fsinfo(fsys_volume *v, uint32_t free_count) {
    if (v->existing) {
        // An existing volume keeps its own FSInfo sector (and its reserved
        // bytes); only the free count changes, and the next-free hint is
        // reset to "unknown", which every reader accepts.  Where it has none
        // (or an unreadable one), nothing is written.
        existing_state *x = v->old;
        if (!x || !x->fsinfo_valid) return FSYS_OK;
        st32(x->fsinfo + fsinfo::FREE_COUNT, free_count);
        st32(x->fsinfo + fsinfo::NEXT_FREE, fsinfo::UNKNOWN);
        return part_mutilsectwrite(v, v->fsinfo_sector, 1, x->fsinfo) == 1 ? FSYS_OK : FSYS_ERR_IO;
    }
    uint8_t sector[SECTOR_SIZE] = {};
    st32(sector + fsinfo::LEAD_SIG, fsinfo::LEAD_SIG_VALUE);
    st32(sector + fsinfo::STRUC_SIG, fsinfo::STRUC_SIG_VALUE);
    st32(sector + fsinfo::FREE_COUNT, free_count);
    st32(sector + fsinfo::NEXT_FREE, fsinfo::UNKNOWN);
    st32(sector + fsinfo::TRAIL_SIG, fsinfo::TRAIL_SIG_VALUE);
    return part_mutilsectwrite(v, FSINFO_SECTOR, 1, sector) == 1 ? FSYS_OK : FSYS_ERR_IO;
}

bool sector_dirty(const fat_cache *fc, uint32_t s) { return (fc->dirty[s / 8] >> (s % 8)) & 1; }

// Writes the table to the copy starting at first_sector: whole, or only the
// runs of dirty sectors when the image already holds the rest.
bool write_copy(fsys_volume *v, uint32_t first_sector) {
    const fat_cache *fc = v->fat;
    if (!fc->image_matches)
        return part_mutilsectwrite(v, first_sector, v->fat_sectors, fc->table) == v->fat_sectors;
    bool ok = true;
    for (uint32_t s = 0; s < v->fat_sectors;) {
        if (!sector_dirty(fc, s)) {
            ++s;
            continue;
        }
        uint32_t n = 1;
        while (s + n < v->fat_sectors && sector_dirty(fc, s + n)) ++n;
        const uint8_t *from = fc->table + static_cast<size_t>(s) * v->bytes_per_sector;
        if (part_mutilsectwrite(v, first_sector + s, n, from) != n) ok = false;
        s += n;
    }
    return ok;
}

}  // namespace

namespace {

uint32_t links_in(const existing_state *x, uint32_t c) {
    return (x->links_in[c / 4] >> (2 * (c % 4))) & 3u;
}

void add_link_in(existing_state *x, uint32_t c) {
    uint32_t n = links_in(x, c);
    if (n < 2) {
        x->links_in[c / 4] = static_cast<uint8_t>(x->links_in[c / 4] & ~(3u << (2 * (c % 4))));
        x->links_in[c / 4] = static_cast<uint8_t>(x->links_in[c / 4] | ((n + 1) << (2 * (c % 4))));
    }
}

// Reads the FSInfo sector; it is kept (and updated at exit) only when both
// signatures are there.
void read_fsinfo(fsys_volume *v, existing_state *x) {
    x->fsinfo_valid = false;
    if (v->fat_type != FAT_TYPE_32 || v->fsinfo_sector == 0) return;
    if (part_mutilsectread(v, v->fsinfo_sector, 1, x->fsinfo) != 1) return;
    x->fsinfo_valid = ld32(x->fsinfo + fsinfo::LEAD_SIG) == fsinfo::LEAD_SIG_VALUE &&
                      ld32(x->fsinfo + fsinfo::STRUC_SIG) == fsinfo::STRUC_SIG_VALUE;
}

}  // namespace

namespace {

// With two FATs, the second must equal the first: unmount writes the first to
// both, which on a volume whose copies differ would throw one of them away.
int second_fat_matches(fsys_volume *v) {
    if (v->num_fats != 2) return FSYS_OK;
    size_t bytes = static_cast<size_t>(v->bytes_per_sector) * v->fat_sectors;
    auto *second = static_cast<uint8_t *>(plat_malloc(bytes));
    if (!second) return FSYS_ERR_NOMEM;
    int r = FSYS_OK;
    if (part_mutilsectread(v, v->reserved_sectors + v->fat_sectors, v->fat_sectors, second) !=
        v->fat_sectors) {
        r = FSYS_ERR_IO;
    } else {
        for (size_t i = 0; i < bytes; ++i) {
            if (second[i] != v->fat->table[i]) {
                plat_log("the two FATs differ (first at byte %u of the FAT): the volume needs a check "
                         "before anything is added!\n",
                         static_cast<unsigned>(i));
                r = FSYS_ERR_BADFS;
                break;
            }
        }
    }
    plat_free(second);
    return r;
}

}  // namespace

int fat_existing_load(fsys_volume *v) {
    int same = second_fat_matches(v);
    if (same != FSYS_OK) return same;
    // Every FAT copy in the image now equals the table, so the unmount
    // writes only the FAT sectors that change.
    v->fat->image_matches = true;
    auto *x = static_cast<existing_state *>(plat_calloc(1, sizeof(existing_state)));
    if (!x) return FSYS_ERR_NOMEM;
    const uint64_t entries = static_cast<uint64_t>(v->cluster_count) + 2;
    x->links_in = static_cast<uint8_t *>(plat_calloc(static_cast<size_t>(entries / 4 + 1), 1));
    if (!x->links_in) {
        plat_free(x);
        return FSYS_ERR_NOMEM;
    }
    for (uint64_t c = 2; c < entries; ++c) {
        uint32_t n = fat_get(v, static_cast<uint32_t>(c));
        if (n == FAT_OUT_OF_RANGE) continue;  // the last cluster: past what the library reaches
        if (v->fat_type == FAT_TYPE_32) n &= 0x0FFFFFFF;
        if (n >= 2 && n < entries) add_link_in(x, n);
    }
    v->old = x;
    read_fsinfo(v, x);
    return FSYS_OK;
}

void fat_existing_free(fsys_volume *v) {
    if (!v || !v->old) return;
    plat_free(v->old->links_in);
    plat_free(v->old->loaded);
    plat_free(v->old);
    v->old = nullptr;
}

int fat_chain_check_private(fsys_volume *v, uint32_t first) {
    const existing_state *x = v->old;
    if (first < 2 || first >= v->cluster_count) return FSYS_ERR_CHAIN;
    if (x && links_in(x, first) != 0) return FSYS_ERR_CHAIN;
    const uint32_t limit = walk_limit(v);
    uint32_t c = first;
    for (uint32_t steps = 0; steps <= limit; ++steps) {
        uint32_t n = fat_get(v, c);
        if (fat_is_end(v, n)) return FSYS_OK;
        if (v->fat_type == FAT_TYPE_32) n &= 0x0FFFFFFF;
        if (n < 2 || n >= v->cluster_count) return FSYS_ERR_CHAIN;
        if (x && links_in(x, n) != 1) return FSYS_ERR_CHAIN;
        c = n;
    }
    return FSYS_ERR_CHAIN;
}

int fat_flush(fsys_volume *v) {
    if (!v || !v->fat) return FSYS_ERR_HANDLE;
    fat_cache *fc = v->fat;
    int r = FSYS_OK;
    // An existing volume whose FAT did not change is not written at all.
    const bool unchanged = v->existing && v->old && !v->old->fat_changed;
    if (fc->table && unchanged) {
        plat_free(fc->table);
    } else if (fc->table) {
        if (!write_copy(v, v->reserved_sectors)) r = FSYS_ERR_IO;
        // FAT 2 is written even when FAT 1 failed: either copy lets a reader
        // recover the volume.
        if (v->num_fats == 2 && !write_copy(v, v->reserved_sectors + v->fat_sectors)) r = FSYS_ERR_IO;
        if (v->fat_type == FAT_TYPE_32) r |= write_fsinfo(v, fc->free_count);
        plat_free(fc->table);
    } else {
        r = FSYS_ERR_HANDLE;
    }
    fc->table = nullptr;
    fc->dirty = nullptr;
    fc->get_entry = nullptr;
    fc->set_entry = nullptr;
    return r;
}

uint32_t fat_get(fsys_volume *v, uint32_t cluster) {
    if (cluster > v->cluster_count) return FAT_OUT_OF_RANGE;
    return v->fat->get_entry(v, v->fat->table, entry_offset(v, cluster));
}

uint32_t fat_set(fsys_volume *v, uint32_t cluster, uint32_t value) {
    if (cluster > v->cluster_count) return FAT_OUT_OF_RANGE;
    fat_cache *fc = v->fat;
    if (v->old) {
        v->old->fat_changed = true;
        // The top four bits of a FAT32 entry are reserved: other writers'
        // values there are kept.
        if (v->fat_type == FAT_TYPE_32) {
            uint32_t old = fc->get_entry(v, fc->table, entry_offset(v, cluster));
            value = (old & 0xF0000000u) | (value & 0x0FFFFFFFu);
        }
    }
    if (value == 0 && cluster >= 2 && cluster < fc->free_hint) fc->free_hint = cluster;
    const uint32_t offset = entry_offset(v, cluster);
    // Read directly: the entry accessors are for the chain operations.
    const uint32_t before = raw_entry(v, fc->table, offset);
    const uint32_t stored = fc->set_entry(v, fc->table, offset, value);
    if (stored != before) {
        const uint32_t s = offset / v->bytes_per_sector;
        fc->dirty[s / 8] = static_cast<uint8_t>(fc->dirty[s / 8] | (1u << (s % 8)));
    }
    if (cluster >= 2) {
        const uint32_t mask = entry_value_mask(v);
        const bool was_free = (before & mask) == 0;
        const bool now_free = (stored & mask) == 0;
        if (was_free && !now_free) --fc->free_count;
        if (!was_free && now_free) {
            ++fc->free_count;
            fc->free_unwritten = false;  // the cluster may hold data now
        }
    }
    return stored;
}

uint32_t fat_eoc(const fsys_volume *v) {
    switch (v->fat_type) {
    case FAT_TYPE_16: return 0xFFFF;
    case FAT_TYPE_32: return 0x0FFFFFFF;
    default: return 0;
    }
}

int fat_is_end(const fsys_volume *v, uint32_t value) {
    if (v->fat_type == FAT_TYPE_32) return (value & 0x0FFFFFFF) >= 0x0FFFFFF8;
    return value >= 0xFFF8 && value <= 0xFFFF;
}

uint32_t fat_next(fsys_volume *v, uint32_t cluster) {
    uint32_t n = fat_get(v, cluster);
    if (v->fat_type == FAT_TYPE_32 && n != FAT_OUT_OF_RANGE) n &= 0x0FFFFFFF;
    return n;
}

uint32_t fat_chain_length(fsys_volume *v, uint32_t first) {
    if (first == 1) return 1;
    if (first < 2 || first > v->cluster_count) return 0;
    const uint32_t limit = walk_limit(v);
    uint32_t count = 1;
    for (uint32_t c = first; count <= limit; ++count) {
        c = fat_next(v, c);
        // Any end-of-chain value ends it: other writers use 0xFFF8 and up.
        if (fat_is_end(v, c)) return count;
        if (c < 2 || c > v->cluster_count) return 0;  // free, reserved or out of range
    }
    return 0;
}

uint32_t fat_find_free(fsys_volume *v, uint32_t start) {
    fat_cache *fc = v->fat;
    uint32_t c = start;
    // Everything from 2 below the hint is in use, so the search may skip it.
    if (c < fc->free_hint && c >= 2) c = fc->free_hint;
    for (; c < v->cluster_count; ++c) {
        if (fat_get(v, c) == 0) {
            if (start <= fc->free_hint) fc->free_hint = c;
            return c;
        }
    }
    if (start <= fc->free_hint && fc->free_hint < v->cluster_count) fc->free_hint = v->cluster_count;
    return 0;
}

uint32_t fat_alloc(fsys_volume *v, uint32_t start) {
    uint32_t c = fat_find_free(v, start);
    if (c != 0) fat_set(v, c, fat_eoc(v));
    return c;
}

namespace {

// Free entries right after c (itself free), up to most clusters in all,
// within the clusters a search may hand out.  Free as fat_find_free counts
// it: the whole entry is zero (an entry holding only another writer's
// reserved top bits is left alone).
uint32_t free_run_at(const fsys_volume *v, uint32_t c, uint32_t most) {
    uint32_t n = 1;
    while (n < most && c + n < v->cluster_count &&
           raw_entry(v, v->fat->table, entry_offset(v, c + n)) == 0)
        ++n;
    return n;
}

// An entry stored as set_entry stores it (every value given fits the type).
void store_entry(fsys_volume *v, uint32_t cluster, uint32_t value) {
    uint8_t *at = v->fat->table + entry_offset(v, cluster);
    if (v->fat_type == FAT_TYPE_32)
        st32(at, value);
    else
        st16(at, value & 0xFFFF);
}

void mark_dirty(fat_cache *fc, uint32_t first_sector, uint32_t last_sector) {
    for (uint32_t s = first_sector; s <= last_sector; ++s)
        fc->dirty[s / 8] = static_cast<uint8_t>(fc->dirty[s / 8] | (1u << (s % 8)));
}

// Links last to the free run c .. c + n - 1 and ends the chain there: the
// entries fat_set would store, written straight into the table (a volume
// found in an image goes through fat_set, which keeps other writers' top
// bits).
void link_run(fsys_volume *v, uint32_t last, uint32_t c, uint32_t n) {
    if (v->old) {
        fat_set(v, last, c);
        for (uint32_t i = 0; i + 1 < n; ++i) fat_set(v, c + i, c + i + 1);
        fat_set(v, c + n - 1, fat_eoc(v));
        return;
    }
    fat_cache *fc = v->fat;
    fat_set(v, last, c);
    for (uint32_t i = 0; i + 1 < n; ++i) store_entry(v, c + i, c + i + 1);
    store_entry(v, c + n - 1, fat_eoc(v));
    mark_dirty(fc, entry_offset(v, c) / v->bytes_per_sector,
               entry_offset(v, c + n - 1) / v->bytes_per_sector);
    fc->free_count -= n;
    // Everything below the end of the run is in use when it was before c.
    if (fc->free_hint == c) fc->free_hint = c + n;
}

}  // namespace

uint32_t fat_extend(fsys_volume *v, uint32_t last, uint32_t k, uint32_t *end) {
    uint32_t appended = 0;
    while (appended < k) {
        const uint32_t c = fat_find_free(v, last);
        if (c == 0) break;
        const uint32_t n = free_run_at(v, c, k - appended);
        link_run(v, last, c, n);
        last = c + n - 1;
        appended += n;
    }
    *end = last;
    return appended;
}

uint32_t fat_run_length(fsys_volume *v, uint32_t first, uint32_t most) {
    // The entries read straight from the table, as fat_get gives them within
    // its range.
    uint32_t n = 1;
    for (uint32_t x = first; n < most && x <= v->cluster_count &&
                             raw_entry(v, v->fat->table, entry_offset(v, x)) == x + 1;
         ++x)
        ++n;
    return n;
}

uint32_t fat_chain_end(fsys_volume *v, uint32_t first) {
    uint32_t steps = 0;
    for (uint32_t c = first; c >= 2 && c < v->cluster_count && steps <= walk_limit(v); ++steps) {
        uint32_t n = fat_next(v, c);
        if (fat_is_end(v, n)) return c;
        if (n < 2) return 0;
        c = n;
    }
    return 0;
}
