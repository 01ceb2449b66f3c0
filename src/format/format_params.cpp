// The choice of format parameters from the volume size: a pure function of
// the size, the requested cluster size and FAT type, which writes and logs
// nothing; and the test of the cluster count the choice gives.
#include <algorithm>
#include <cstring>

#include "format/format.h"

const size_row root_entry_table[5] = {
    {256, 64}, {512, 128}, {2880, 224}, {127945, 256}, {0xFFFFFFFFu, 512},
};

const size_row cluster_size_table[9] = {
    {2880, 1},      {32680, 2},     {262144, 4},    {524288, 8},         {1048576, 16},
    {16777216, 8},  {33554432, 16}, {67108864, 32}, {0xFFFFFFFFu, 64},
};

namespace {

constexpr uint32_t FAT16_LIMIT = 1048576;  // larger volumes are FAT32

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
    format_choose_typed(setcnt, clussz, 0, out);
}

void format_choose_typed(uint32_t setcnt, uint32_t clussz, uint32_t fat_type,
                         format_params *out) {
    std::memset(out, 0, sizeof *out);
    bool fat16 = fat_type == 0 ? setcnt <= FAT16_LIMIT : fat_type == 16;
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

namespace {

// The limit of the row size_table_lookup takes for sectors: the last size
// that row serves.
uint32_t size_table_row_limit(const size_row *table, uint32_t sectors) {
    if (sectors <= table[0].limit) return table[0].limit;
    for (int i = 1;; ++i)
        if (table[i].limit >= sectors) return table[i].limit;
}

}  // namespace

uint32_t format_same_choice_up_to(uint32_t setcnt, uint32_t clussz, uint32_t fat_type) {
    const bool by_size = fat_type == 0;
    const bool fat16 = by_size ? setcnt <= FAT16_LIMIT : fat_type == 16;
    uint32_t last = 0xFFFFFFFFu;
    if (by_size && fat16) last = FAT16_LIMIT;
    if (fat16) last = std::min(last, size_table_row_limit(root_entry_table, setcnt));
    if (clussz == 0 || clussz > 0x10000)
        last = std::min(last, size_table_row_limit(cluster_size_table, setcnt));
    return last;
}

format_refusal format_check(const format_params &fp, uint64_t *lo, uint64_t *hi) {
    const bool fat16 = fp.fat_selector == 1;
    *lo = fat16 ? FAT16_MIN_CLUSTERS : FAT32_MIN_CLUSTERS;
    *hi = fat16 ? FAT16_MAX_CLUSTERS : FAT32_MAX_CLUSTERS;
    if (fp.sectors_per_cluster == 0) return FORMAT_CLUSTER_BELOW_SECTOR;
    if (boot_accepts_cluster_size(fp.sectors_per_cluster) &&
        (fp.cluster_count < *lo || fp.cluster_count > *hi))
        return FORMAT_CLUSTER_COUNT;
    return FORMAT_ACCEPTED;
}
