// The FAT cache and the cluster-chain operations.
#include "fat/fat.h"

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

int fat_load(fsys_volume *v) {
    if (!v || !v->fat) return FSYS_ERR_HANDLE;
    size_t bytes = static_cast<size_t>(v->bytes_per_sector) * v->fat_sectors;
    auto *table = static_cast<uint8_t *>(plat_malloc(bytes));
    if (!table) return FSYS_ERR_NOMEM;
    if (part_mutilsectread(v, v->reserved_sectors, v->fat_sectors, table) != v->fat_sectors) {
        plat_free(table);
        return FSYS_ERR_IO;
    }
    // The table must hold an entry for every cluster number handed out; a
    // shorter FAT would be indexed past its end.
    uint64_t needed = (static_cast<uint64_t>(v->cluster_count) + 2) * (v->fat_type == FAT_TYPE_32 ? 4 : 2);
    if (needed > bytes) {
        plat_free(table);
        return FSYS_ERR_BADFS;
    }
    v->fat->table = table;
    if (v->fat_type == FAT_TYPE_32) {
        v->fat->get_entry = get_entry32;
        v->fat->set_entry = set_entry32;
    } else {
        v->fat->get_entry = get_entry16;
        v->fat->set_entry = set_entry16;
    }
    v->fat->free_hint = 2;
    return FSYS_OK;
}

namespace {

// On FAT32 the FSInfo sector records the number of free clusters; readers
// report a summary left unset, so it is brought up to date with the FAT.
int write_fsinfo(fsys_volume *v, const uint8_t *table) {
    uint32_t free_count = 0;
    for (uint64_t c = 2; c < static_cast<uint64_t>(v->cluster_count) + 2; ++c)
        if ((ld32(table + c * 4) & 0x0FFFFFFF) == 0) ++free_count;
    uint8_t sector[SECTOR_SIZE] = {};
    st32(sector + fsinfo::LEAD_SIG, fsinfo::LEAD_SIG_VALUE);
    st32(sector + fsinfo::STRUC_SIG, fsinfo::STRUC_SIG_VALUE);
    st32(sector + fsinfo::FREE_COUNT, free_count);
    st32(sector + fsinfo::NEXT_FREE, fsinfo::UNKNOWN);
    st32(sector + fsinfo::TRAIL_SIG, fsinfo::TRAIL_SIG_VALUE);
    return part_mutilsectwrite(v, FSINFO_SECTOR, 1, sector) == 1 ? FSYS_OK : FSYS_ERR_IO;
}

}  // namespace

int fat_flush(fsys_volume *v) {
    if (!v || !v->fat) return FSYS_ERR_HANDLE;
    fat_cache *fc = v->fat;
    int r = FSYS_OK;
    if (fc->table) {
        if (part_mutilsectwrite(v, v->reserved_sectors, v->fat_sectors, fc->table) != v->fat_sectors)
            r = FSYS_ERR_IO;
        // FAT 2 is written even when FAT 1 failed: either copy lets a reader
        // recover the volume.
        if (v->num_fats == 2 &&
            part_mutilsectwrite(v, v->reserved_sectors + v->fat_sectors, v->fat_sectors,
                                fc->table) != v->fat_sectors)
            r = FSYS_ERR_IO;
        if (v->fat_type == FAT_TYPE_32) r |= write_fsinfo(v, fc->table);
        plat_free(fc->table);
    } else {
        r = FSYS_ERR_HANDLE;
    }
    fc->table = nullptr;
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
    if (value == 0 && cluster >= 2 && cluster < fc->free_hint) fc->free_hint = cluster;
    return fc->set_entry(v, fc->table, entry_offset(v, cluster), value);
}

uint32_t fat_eoc(const fsys_volume *v) {
    switch (v->fat_type) {
    case FAT_TYPE_16: return 0xFFFF;
    case FAT_TYPE_32: return 0x0FFFFFFF;
    default: return 0;
    }
}

uint32_t fat_chain_length(fsys_volume *v, uint32_t first) {
    if (first == 1) return 1;
    const uint32_t eoc = fat_eoc(v);
    const uint32_t limit = walk_limit(v);
    uint32_t count = 1;
    for (uint32_t c = first; count <= limit; ++count) {
        c = fat_get(v, c);
        if (c == eoc) return count;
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

uint32_t fat_chain_end(fsys_volume *v, uint32_t first) {
    const uint32_t eoc = fat_eoc(v);
    uint32_t steps = 0;
    for (uint32_t c = first; c < v->cluster_count && steps <= walk_limit(v); ++steps) {
        uint32_t n = fat_get(v, c);
        if (n == eoc) return c;
        if (n < 2) return 0;
        c = n;
    }
    return 0;
}
