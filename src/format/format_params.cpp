// The choice of format parameters from the volume size.
#include <cstring>

#include "device/device.h"
#include "format/format.h"
#include "platform/platform.h"

const size_row root_entry_table[5] = {
    {256, 64}, {512, 128}, {2880, 224}, {127945, 256}, {0xFFFFFFFFu, 512},
};

const size_row cluster_size_table[9] = {
    {2880, 1},      {32680, 2},     {262144, 4},    {524288, 8},         {1048576, 16},
    {16777216, 8},  {33554432, 16}, {67108864, 32}, {0xFFFFFFFFu, 64},
};

namespace {

constexpr uint32_t FAT16_LIMIT = 1048576;  // larger volumes are FAT32

// Cluster counts every common reader agrees on for each type.  Outside them
// some reader takes the volume for another FAT type (or the cluster numbers
// collide with the reserved values) and reads its files wrongly.
constexpr uint32_t FAT16_MIN_CLUSTERS = 4087;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;
constexpr uint32_t FAT32_MIN_CLUSTERS = 65526;
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;

bool boot_accepts_cluster_size(uint32_t spc) {
    return spc >= 1 && spc <= 64 && (spc & (spc - 1)) == 0;
}

// Bytes a short name and a volume label must not hold.
bool label_byte_forbidden(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    return std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr && c != 0;
}

}  // namespace

uint32_t size_table_lookup(const size_row *table, uint32_t sectors) {
    if (sectors <= table[0].limit) return table[0].value;
    for (int i = 1;; ++i)
        if (table[i].limit >= sectors) return table[i].value;
}

uint32_t format_reserved_sectors(uint32_t fat_selector, uint32_t fat_size) {
    if (fat_selector == 1) return 1;
    // The FAT32 data region, and with it the root cluster, starts on a 4 KiB
    // boundary of the volume.
    uint32_t r = 32;
    while ((static_cast<uint64_t>(r) + 2ull * fat_size) % 8 != 0) ++r;
    return r;
}

void format_choose(uint32_t setcnt, uint32_t clussz, format_params *out) {
    std::memset(out, 0, sizeof *out);
    bool fat16 = setcnt <= FAT16_LIMIT;
    uint32_t reserved_estimate = fat16 ? 1 : 32;
    out->fat_selector = fat16 ? 1 : 2;
    out->root_entries = fat16 ? size_table_lookup(root_entry_table, setcnt) : 0;
    out->sectors_per_cluster = size_table_lookup(cluster_size_table, setcnt);
    if (clussz != 0 && clussz <= 0x10000) out->sectors_per_cluster = clussz >> 9;

    uint32_t root_dir_sectors = (out->root_entries * 32 + 511) / 512;
    uint64_t divisor = 256ull * out->sectors_per_cluster + 2;
    if (!fat16) divisor >>= 1;
    // 64-bit arithmetic: near 2^32 sectors the sum would wrap in 32 bits.
    int64_t num = static_cast<int64_t>(setcnt) - root_dir_sectors - reserved_estimate +
                  static_cast<int64_t>(divisor) - 1;
    uint64_t fat_size = num > 0 ? static_cast<uint64_t>(num) / divisor : 0;
    if (setcnt < 0x10000) {
        out->tot_sec16 = setcnt;
    } else {
        out->tot_sec32 = setcnt;
    }
    auto clusters_for = [&](uint64_t f, uint32_t reserved) -> uint64_t {
        int64_t data = static_cast<int64_t>(setcnt) - reserved - 2 * static_cast<int64_t>(f) -
                       root_dir_sectors;
        return (data > 0 && out->sectors_per_cluster != 0)
                   ? static_cast<uint64_t>(data) / out->sectors_per_cluster
                   : 0;
    };
    out->reserved = format_reserved_sectors(out->fat_selector, static_cast<uint32_t>(fat_size));
    out->cluster_count = clusters_for(fat_size, out->reserved);

    // The size formula can fall one entry short: the FAT must hold an entry
    // for every cluster plus the two reserved ones, or readers refuse the
    // volume.  Then the FAT grows by a sector (which can only lower the
    // cluster count) until it does.
    const uint64_t per_sector = fat16 ? 256 : 128;
    while (boot_accepts_cluster_size(out->sectors_per_cluster) &&
           fat_size * per_sector < out->cluster_count + 2) {
        ++fat_size;
        out->reserved = format_reserved_sectors(out->fat_selector, static_cast<uint32_t>(fat_size));
        out->cluster_count = clusters_for(fat_size, out->reserved);
    }
    out->fat_size = static_cast<uint32_t>(fat_size);
    if (fat16) {
        out->fat_sz16 = out->fat_size & 0xFFFF;
    } else {
        out->fat_sz32 = out->fat_size;
    }
}

int format_volume(fsys_volume *volume, const part_info *part) {
    plat_log("part size is %d mbytes\n", static_cast<int32_t>(part->LAB_setcnt) >> 11);
    format_params fp;
    format_choose(part->LAB_setcnt, part->clussz, &fp);

    // The label is used up to its NUL, at most 11 bytes.
    char label[12];
    std::memset(label, 0, sizeof label);
    for (int i = 0; i < 11 && part->valume[i] != 0; ++i) label[i] = part->valume[i];
    // Hosts that pad their fields send a missing label as blanks: that is no
    // label, like an empty one.
    if (std::strspn(label, " ") == std::strlen(label)) std::memset(label, 0, sizeof label);
    for (int i = 0; label[i] != 0; ++i) {
        if (label_byte_forbidden(static_cast<uint8_t>(label[i]))) {
            plat_log("volume label \"%s\" holds a character that FAT labels forbid!\n", label);
            return -1;
        }
    }
    // As in a short name, the first byte may not be a blank: readers take such
    // a label for invalid and remove it.
    if (label[0] == ' ') {
        plat_log("volume label \"%s\" starts with a blank, which FAT labels forbid!\n", label);
        return -1;
    }

    // A cluster size below one sector would make the whole volume a "FAT" to
    // clear before the format fails; refuse it before writing anything.
    if (fp.sectors_per_cluster == 0) {
        plat_log("a cluster size of %u bytes is smaller than one sector!\n", part->clussz);
        return -1;
    }

    if (boot_accepts_cluster_size(fp.sectors_per_cluster)) {
        bool fat16 = fp.fat_selector == 1;
        uint64_t lo = fat16 ? FAT16_MIN_CLUSTERS : FAT32_MIN_CLUSTERS;
        uint64_t hi = fat16 ? FAT16_MAX_CLUSTERS : FAT32_MAX_CLUSTERS;
        if (fp.cluster_count < lo || fp.cluster_count > hi) {
            plat_log("a FAT%d volume of %u sectors with %u-byte clusters has %u clusters, "
                     "outside the %u to %u that FAT%d readers agree on!\n",
                     fat16 ? 16 : 32, part->LAB_setcnt, fp.sectors_per_cluster * 512,
                     static_cast<uint32_t>(fp.cluster_count), static_cast<uint32_t>(lo),
                     static_cast<uint32_t>(hi), fat16 ? 16 : 32);
            return -1;
        }
    }

    // Zero sectors per track or heads make some readers refuse the volume;
    // 63 and 255 are the values every partitioning tool uses.
    int r = format_write(volume, static_cast<uint8_t>(fp.sectors_per_cluster),
                         static_cast<uint16_t>(fp.root_entries), static_cast<uint16_t>(fp.tot_sec16),
                         fp.tot_sec32, 0xF8, static_cast<uint16_t>(fp.fat_sz16), fp.fat_sz32, 63, 255,
                         0, static_cast<uint8_t>(fp.fat_selector), label);
    if (r != 0) return r;

    // Readers expect the image to reach the volume's last sector.
    if (part_extend_to_volume_end(volume) != FSYS_OK) {
        plat_log("image file could not be extended to the end of the volume!\n");
        return -1;
    }
    return 0;
}
