// The volume context: the four component records and the geometry of one
// mounted volume.  The host holds it as an opaque handle.
#pragma once

#include <cstdint>

#include "quorvex.h"

struct part_dev;
struct fat_cache;
struct charset_ops;
struct dir_root;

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
};

constexpr uint32_t FAT_TYPE_16 = 2;
constexpr uint32_t FAT_TYPE_32 = 3;

inline uint32_t volume_cluster_bytes(const fsys_volume *v) {
    return v->sectors_per_cluster * v->bytes_per_sector;
}

// Slots of the operation table (cdecl on 32-bit Windows).
extern "C" {
int32_t QVX_CALL fsys_mkdir(fsys_volume *volume, const char *path);
fsys_file *QVX_CALL fsys_open(fsys_volume *volume, const char *path);
int32_t QVX_CALL fsys_close(fsys_file *file);
uint32_t QVX_CALL fsys_write(const void *data, uint32_t size, uint32_t count, fsys_file *file);
fsys_volume *QVX_CALL fsys_init(const part_info *part);
int32_t QVX_CALL fsys_exit(fsys_volume *volume);
}

int fsys_mount(fsys_volume *volume, const part_info *part);
int fsys_unmount(fsys_volume *volume);
