// A test-only reader that walks a finished FAT16/FAT32 volume and reports the
// first structural inconsistency it meets.  It shares no code with the
// library: the sweeps and the fuzz target use it where running fsck.fat per
// case would be too slow, and its verdicts are cross-checked against fsck.fat.
//
// What it checks, in this order:
//   - the boot sector (signature, geometry, a cluster count that fits its FAT
//     type, the image file reaching the volume's last sector), on FAT32 the
//     backup boot sector and the FSInfo sector;
//   - every FAT copy equal to the first, the two reserved entries, no entry
//     pointing outside the volume, nothing set beyond the last cluster;
//   - the directory tree from the root: long-name sets (ordinals, checksums,
//     padding, characters), short names, "." and "..", no live entry after the
//     end-of-directory mark, no two entries with the same name (long names
//     with the ASCII letters folded, short names), valid time stamps;
//   - every chain ends, no cluster belongs to two chains, no cluster in use
//     belongs to nothing, every file's chain is exactly as long as its size
//     needs and an empty file owns no cluster;
//   - on FAT32 the free count of the FSInfo sector, when one is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fatcheck {

struct Entry {
    std::string path;        // "/dir/name", built from the long names (UTF-8)
    std::string short_name;  // the 8.3 alias as shown, "NAME.EXT"
    bool is_dir = false;
    uint32_t size = 0;
    uint32_t first_cluster = 0;
    uint64_t entry_pos = 0;  // image byte position of the short entry
    uint32_t lfn_slots = 0;  // long-name entries before it
};

struct Volume {
    std::string problem;  // empty when the volume is consistent

    // Geometry, valid once the boot sector was accepted.
    int fat_bits = 0;  // 16 or 32
    uint64_t offset = 0;
    uint32_t total_sectors = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t reserved_sectors = 0;
    uint32_t num_fats = 0;
    uint32_t fat_sectors = 0;
    uint32_t root_entries = 0;
    uint32_t root_cluster = 0;
    uint32_t cluster_count = 0;
    uint64_t data_pos = 0;  // image byte position of cluster 2
    uint32_t cluster_bytes = 0;
    std::string label;  // from the root's volume-label entry, trailing spaces cut

    std::vector<uint8_t> fat;     // the first FAT copy, raw
    std::vector<Entry> entries;   // every file and directory, parents first

    bool ok() const { return problem.empty(); }
    uint32_t fat_entry(uint32_t cluster) const;
    uint64_t cluster_pos(uint32_t cluster) const { return data_pos + uint64_t(cluster - 2) * cluster_bytes; }
    const Entry *find(const std::string &path) const;  // exact path
};

// Walks the volume that starts offset bytes into the image file.
Volume check_image(const std::string &image, uint64_t offset = 0);

// The contents of a file entry of an accepted volume (size bytes along its
// chain).
std::vector<uint8_t> read_file(const std::string &image, const Volume &vol, const Entry &e);

}  // namespace fatcheck
