// The floor every subsystem stands on: the volume context of one mounted
// volume (its four component records and its geometry) and the geometry
// helpers derived from it.  The host holds the context as an opaque handle.
// Everything here is a plain function of the context; nothing reaches up into
// a subsystem.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "common/le.h"
#include "common/types.h"

struct part_dev;
struct fat_cache;
struct charset_ops;
struct dir_root;
struct existing_state;

struct fsys_volume {
    part_dev *dev;
    fat_cache *fat;
    charset_ops *charset;
    dir_root *root;
    uint32_t bytes_per_sector;
    uint32_t sectors_per_cluster;
    uint32_t reserved_sectors;
    uint32_t num_fats;
    uint32_t root_entries;
    uint32_t total_sectors;
    uint32_t fat_sectors;
    uint32_t root_cluster;
    uint32_t root_dir_sectors;
    uint32_t root_start_sector;
    uint32_t cluster_count;
    uint32_t fat_type;  // 2 = FAT16, 3 = FAT32
    // Set when the volume was mounted as found in an existing image (doformat
    // 0): its directories are read on demand, only what changed is written at
    // exit, and nothing on disk but free clusters is touched before then.
    uint32_t existing;
    uint32_t fsinfo_sector;  // FAT32: the FSInfo sector, 0 when there is none
    existing_state *old;     // what the existing-volume checks need, or null
    // The buffer every file write fills its last, partly used cluster in
    // (the tail), and a small call all its clusters (16 KiB, or one cluster
    // where clusters are larger): allocated by the first use, freed at
    // unmount.
    uint8_t *tail_buffer;
};

constexpr uint32_t FAT_TYPE_16 = 2;
constexpr uint32_t FAT_TYPE_32 = 3;

// Bytes in one cluster.
inline uint32_t volume_cluster_bytes(const fsys_volume *v) {
    return v->sectors_per_cluster * v->bytes_per_sector;
}

// The volume sector where a data cluster (2 and up) starts: after the
// reserved sectors, the FATs and, on FAT16, the fixed root directory.
inline uint32_t cluster_first_sector(const fsys_volume *v, uint32_t cluster) {
    uint32_t s =
        v->reserved_sectors + v->num_fats * v->fat_sectors + (cluster - 2) * v->sectors_per_cluster;
    if (v->fat_type != FAT_TYPE_32) s += v->root_dir_sectors;
    return s;
}
