#include "geometry.h"

#include <cstdio>
#include <vector>

#include "text.h"

namespace qcli {

namespace {

struct limit_row {
    uint32_t limit;
    uint32_t value;
};

// Root directory entries of a FAT16 volume, by size in sectors.
constexpr limit_row root_entry_rows[] = {
    {256, 64}, {512, 128}, {2880, 224}, {127945, 256}, {0xFFFFFFFF, 512}};
// Sectors per cluster, by size in sectors (FAT16 rows, then FAT32 rows).
constexpr limit_row cluster_rows[] = {{2880, 1},      {32680, 2},    {262144, 4},
                                      {524288, 8},    {1048576, 16}, {16777216, 8},
                                      {33554432, 16}, {67108864, 32}, {0xFFFFFFFF, 64}};

template <size_t N>
uint32_t look_up(const limit_row (&rows)[N], uint32_t sectors) {
    for (const auto &r : rows)
        if (sectors <= r.limit) return r.value;
    return rows[N - 1].value;
}

}  // namespace

geometry derive_geometry(uint32_t sectors, uint32_t cluster_size) {
    geometry g;
    g.total_sectors = sectors;
    g.fat32 = sectors > fat16_max_sectors;
    g.root_entries = g.fat32 ? 0 : look_up(root_entry_rows, sectors);
    g.sectors_per_cluster = look_up(cluster_rows, sectors);
    if (cluster_size != 0 && cluster_size <= 65536) g.sectors_per_cluster = cluster_size >> 9;
    g.root_dir_sectors = (g.root_entries * 32 + 511) / 512;
    if (g.sectors_per_cluster == 0) return g;
    uint64_t divisor = 256ULL * g.sectors_per_cluster + 2;
    if (g.fat32) divisor >>= 1;
    const uint64_t reserved_estimate = g.fat32 ? 32 : 1;
    const uint64_t base = static_cast<uint64_t>(sectors) - g.root_dir_sectors - reserved_estimate;
    if (static_cast<uint64_t>(sectors) < g.root_dir_sectors + reserved_estimate) return g;
    g.fat_sectors = static_cast<uint32_t>((base + divisor - 1) / divisor);
    auto settle = [&] {
        if (g.fat32) {
            // The data region starts on a multiple of 8 sectors.
            g.reserved_sectors = 32;
            while ((g.reserved_sectors + 2ULL * g.fat_sectors) % 8 != 0) ++g.reserved_sectors;
        } else {
            g.reserved_sectors = 1;
        }
        const uint64_t system = 2ULL * g.fat_sectors + g.reserved_sectors + g.root_dir_sectors;
        g.cluster_count = system < sectors
                              ? static_cast<uint32_t>((sectors - system) / g.sectors_per_cluster)
                              : 0;
    };
    settle();
    // Like the formatter: the FAT grows a sector while it cannot hold an entry
    // for every cluster plus the two reserved ones.
    const uint32_t spc = g.sectors_per_cluster;
    const uint64_t per_sector = g.fat32 ? 128 : 256;
    while (spc <= 64 && (spc & (spc - 1)) == 0 &&
           static_cast<uint64_t>(g.fat_sectors) * per_sector < uint64_t{g.cluster_count} + 2) {
        ++g.fat_sectors;
        settle();
    }
    return g;
}

std::string geometry_problem(const geometry &g) {
    const uint32_t spc = g.sectors_per_cluster;
    if (spc == 0 || spc > 64 || (spc & (spc - 1)) != 0)
        return "the cluster size must be a power of two from 512 to 32768 bytes";
    if (g.fat_sectors == 0 || g.cluster_count == 0)
        return "the volume is too small for its system areas";
    if (!g.fat32 && g.cluster_count < fat16_min_clusters)
        return "a FAT16 volume of this size and cluster size would have " +
               std::to_string(g.cluster_count) + " clusters, fewer than the " +
               std::to_string(fat16_min_clusters) + " FAT16 needs (choose a larger size or a "
               "smaller cluster size)";
    if (!g.fat32 && g.cluster_count > fat16_max_clusters)
        return "a FAT16 volume of this size and cluster size would have " +
               std::to_string(g.cluster_count) + " clusters, more than the " +
               std::to_string(fat16_max_clusters) + " FAT16 can number (choose a larger "
               "cluster size)";
    if (g.fat32 && g.cluster_count < fat32_min_clusters)
        return "a FAT32 volume of this size and cluster size would have " +
               std::to_string(g.cluster_count) + " clusters, fewer than the " +
               std::to_string(fat32_min_clusters) + " FAT32 needs (choose a smaller cluster "
               "size)";
    return std::string();
}

uint32_t entry_slots(const std::string &name) {
    const size_t units = utf16_units(name);
    return static_cast<uint32_t>((units + 12) / 13 + 1);
}

namespace {

std::string find_oversized(const src_entry &dir, const std::string &vol_path, uint64_t used) {
    for (const auto &child : dir.children) used += entry_slots(child.name);
    if (used > max_dir_slots)
        return "directory /" + printable(vol_path) + " needs " + std::to_string(used) +
               " directory slots, more than the " + std::to_string(max_dir_slots) +
               " a FAT directory holds (use shorter names or fewer entries per directory)";
    for (const auto &child : dir.children) {
        if (!child.is_dir) continue;
        std::string why = find_oversized(
            child, vol_path.empty() ? child.name : vol_path + "/" + child.name, 2);
        if (!why.empty()) return why;
    }
    return std::string();
}

struct planner {
    const geometry &g;
    usage &u;
    uint32_t slots_per_cluster;
    bool label;  // the root holds a label entry

    void problem(const std::string &text) {
        if (u.problem.empty()) u.problem = text;
    }

    // Walks one directory the way the library fills it: entry sets in
    // creation order, each in the first free slots at the tail, the
    // directory growing by as many clusters as the entry set needs when the
    // tail is too short.

    void plan_dir(const src_entry &dir, bool is_root) {
        const bool fixed = is_root && !g.fat32;
        uint64_t capacity = fixed ? g.root_entries : slots_per_cluster;
        // The label entry (the root of a labelled volume), or "." and "..".
        uint64_t used = is_root ? (label ? 1 : 0) : 2;
        for (const auto &child : dir.children) {
            const uint32_t need = entry_slots(child.name);
            if (used + need > capacity) {
                if (fixed) {
                    if (u.problem.empty()) u.root_full = true;
                    problem("the FAT16 root directory holds " + std::to_string(g.root_entries) +
                            " slots, fewer than its entries need (a larger volume is FAT32, "
                            "whose root can grow)");
                } else {
                    while (used + need > capacity) capacity += slots_per_cluster;
                }
            }
            used += need;
            if (child.is_dir) {
                u.dir_clusters += 1;
                plan_dir(child, false);
            } else {
                const uint64_t cl = g.cluster_bytes();
                u.file_clusters += (child.size + cl - 1) / cl;
            }
        }
        if (!fixed) {
            // The directory's own first cluster is counted by its parent
            // (or, for the FAT32 root, here).
            const uint64_t clusters = capacity / slots_per_cluster;
            u.dir_clusters += clusters - (is_root ? 0 : 1);
        }
    }
};

}  // namespace

std::string oversized_directory(const src_entry &root, bool label) {
    return find_oversized(root, "", label ? 1 : 0);
}

usage plan_usage(const src_entry &root, const geometry &g, bool label) {
    usage u;
    if (g.sectors_per_cluster == 0) {
        u.problem = "no cluster size";
        return u;
    }
    planner p{g, u, g.cluster_bytes() / 32, label};
    p.plan_dir(root, true);
    return u;
}

bool volume_fits(const src_entry &root, const geometry &g, const usage &u,
                 uint64_t room_clusters, std::string &why) {
    (void)root;
    why = geometry_problem(g);
    if (!why.empty()) return false;
    if (!u.problem.empty()) {
        why = u.problem;
        return false;
    }
    if (u.total() + room_clusters > g.allocatable()) {
        why = "the tree needs " + std::to_string(u.total()) + " clusters of " +
              std::to_string(g.cluster_bytes()) + " bytes, the volume has " +
              std::to_string(g.allocatable()) + " to give";
        return false;
    }
    return true;
}

namespace {

uint64_t room_for(const usage &u, const geometry &g) {
    const uint64_t two_percent = (u.total() + 49) / 50;
    const uint64_t sixty_four_k = (65536 + g.cluster_bytes() - 1) / g.cluster_bytes();
    return two_percent > sixty_four_k ? two_percent : sixty_four_k;
}

struct evaluator {
    const src_entry &root;
    uint32_t cluster_size;
    bool label;
    bool free_room;

    bool operator()(uint32_t sectors, size_choice &c) const {
        c.g = derive_geometry(sectors, cluster_size);
        c.u = plan_usage(root, c.g, label);
        const uint64_t room = free_room && c.g.sectors_per_cluster ? room_for(c.u, c.g) : 0;
        c.found = volume_fits(root, c.g, c.u, room, c.why_not);
        return c.found;
    }
};

}  // namespace

size_choice choose_size(const src_entry &root, uint32_t cluster_size, bool label,
                        uint32_t max_sectors, bool free_room) {
    // Sizes at which a table of the formatter changes its value: within
    // each span the layout parameters stay the same and a larger size
    // never holds less.
    static const uint32_t bounds[] = {256,      512,      2880,     32680,
                                      127945,   262144,   524288,   1048576,
                                      16777216, 33554432, 67108864, 0xFFFFFFFF};
    const evaluator fits{root, cluster_size, label, free_room};
    size_choice best;
    best.why_not = "the tree does not fit on any volume of up to " +
                   human_bytes(static_cast<uint64_t>(max_sectors) * 512);
    uint32_t lo = 64;
    for (uint32_t hi : bounds) {
        if (lo > max_sectors) break;
        if (hi > max_sectors) hi = max_sectors;
        const uint32_t span_end = hi;
        // With a fixed cluster size the top of a FAT16 span can hold more
        // clusters than FAT16 allows; test the largest size of the span
        // that stays within the limit instead.
        if (cluster_size != 0 && hi <= fat16_max_sectors && hi >= lo &&
            derive_geometry(hi, cluster_size).cluster_count > fat16_max_clusters) {
            uint32_t a = lo, b = hi;
            while (a < b) {
                const uint32_t mid = a + (b - a + 1) / 2;
                if (derive_geometry(mid, cluster_size).cluster_count <= fat16_max_clusters)
                    a = mid;
                else
                    b = mid - 1;
            }
            hi = a;
        }
        size_choice c;
        if (hi >= lo && fits(hi, c)) {
            uint32_t a = lo, b = hi;  // b always fits
            while (a < b) {
                const uint32_t mid = a + (b - a) / 2;
                size_choice m;
                if (fits(mid, m))
                    b = mid;
                else
                    a = mid + 1;
            }
            fits(b, best);
            break;
        }
        if (span_end == max_sectors) break;
        lo = span_end + 1;
    }
    if (!best.found) {
        size_choice c;
        fits(max_sectors, c);
        if (!c.u.problem.empty()) best.why_not = c.u.problem;
        return best;
    }
    if (!free_room) return best;
    // Whole MiB where possible, else whole 4 KiB.
    for (uint32_t step : {2048u, 8u}) {
        const uint64_t rounded =
            (static_cast<uint64_t>(best.g.total_sectors) + step - 1) / step * step;
        if (rounded > max_sectors) continue;
        size_choice c;
        if (fits(static_cast<uint32_t>(rounded), c)) return c;
    }
    return best;
}

std::string human_bytes(uint64_t bytes) {
    static const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (v == static_cast<double>(static_cast<uint64_t>(v)))
        std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(v), units[u]);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace qcli
