// The volume layout the library will give a volume of a given size, and how
// much of it a source tree takes.  The command works these out before it
// creates an image, to choose a size, to refuse a tree that does not fit and
// to print the summary.  Every rule comes from the library (quorvex_layout,
// quorvex_dir_usage_of); this file only searches and adds up.
#pragma once

#include <cstdint>
#include <string>

#include "source_tree.h"

namespace qcli {

struct geometry {
    uint32_t total_sectors = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t reserved_sectors = 0;
    uint32_t root_entries = 0;      // fixed root slots, 0 on FAT32
    uint32_t root_dir_sectors = 0;  // 0 on FAT32
    uint32_t fat_sectors = 0;       // one FAT
    uint32_t cluster_count = 0;
    bool fat32 = false;
    quorvex_layout_info layout{};   // the library's answer, in full
    int32_t status = QUORVEX_LAYOUT_BAD_ARGUMENT;  // whether the library would format it

    uint32_t cluster_bytes() const { return sectors_per_cluster * 512; }
    // Clusters the library can hand out on the empty volume.
    uint32_t allocatable() const { return layout.allocatable_clusters; }
};

// The layout the formatter writes for sectors (LAB_setcnt) and cluster_size
// (clussz, 0 = by size).
// fat_type: 0 (by size, the formatter's own choice), 16 or 32.
geometry derive_geometry(uint32_t sectors, uint32_t cluster_size, uint32_t fat_type = 0);

// Why the library would refuse such a volume, or the empty text.
std::string geometry_problem(const geometry &g);

// Clusters a tree takes on a volume of this layout.
struct usage {
    uint64_t file_clusters = 0;
    uint64_t dir_clusters = 0;  // every directory's chain, the FAT32 root included
    uint64_t total() const { return file_clusters + dir_clusters; }
    std::string problem;        // a directory that cannot hold its entries
    bool root_full = false;     // the problem is the fixed FAT16 root
};
// label: the volume has a label, whose entry takes a slot of the root.
// Directories no volume can hold are the caller's to refuse first
// (oversized_directory).  The tree's names must have been checked
// (check_names), which records each entry set's slots.
usage plan_usage(const src_entry &root, const geometry &g, bool label);

// Directory slots (32 bytes each) the entry set of a name takes, as the
// library counts them; 0 for a name it refuses.
uint32_t entry_slots(const std::string &name);

// Why a directory of the checked tree cannot exist on any volume (it needs
// more slots than a FAT directory holds), or the empty text.  label: the
// root also holds the label entry.
std::string oversized_directory(const src_entry &root, bool label);

struct size_choice {
    bool found = false;
    geometry g;
    usage u;
    uint32_t cluster_size = 0;  // the clussz to format with (choose_volume)
    std::string why_not;  // when not found
};

// The volume is usable for the tree: the library accepts the layout, every
// directory can hold its entries and the clusters suffice, keeping
// room_clusters clusters free beyond the tree.
bool volume_fits(const src_entry &root, const geometry &g, const usage &u,
                 uint64_t room_clusters, std::string &why);

// The smallest volume, of at most max_sectors sectors, that holds the tree.
// With free_room, a little room is kept free (2 % of the tree's clusters or
// 64 KiB, whichever is more) and the size is rounded up to whole MiB where
// that still gives a usable volume.
size_choice choose_size(const src_entry &root, uint32_t cluster_size, bool label,
                        uint32_t max_sectors, bool free_room, uint32_t fat_type = 0);

// The smallest volume that holds the tree as the build chooses it: the
// formatter's own choice by size, unless FAT16 cannot hold the tree (a full
// root, too many clusters) and a FAT32 volume with small clusters is
// smaller than the FAT32 volume that choice gives (FAT32 needs 65,526
// clusters: about 33 MiB with 512-byte clusters).  fat_type 16 or 32 keeps
// to that type; a fixed cluster_size is kept.  The cluster size to format
// with is in the result (0: the formatter's own).
size_choice choose_volume(const src_entry &root, uint32_t cluster_size, bool label,
                          uint32_t max_sectors, bool free_room, uint32_t fat_type);

// Bytes as text: "64 MiB", "1.5 GiB", "4096 bytes".
std::string human_bytes(uint64_t bytes);

}  // namespace qcli
