#include "geometry.h"

#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "library.h"
#include "text.h"

namespace qcli {

geometry derive_geometry(uint32_t sectors, uint32_t cluster_size, uint32_t fat_type) {
    geometry g;
    g.layout.struct_size = sizeof g.layout;
    quorvex_format_options options{};
    options.struct_size = sizeof options;
    options.fat_type = fat_type;
    g.status = rules().layout(sectors, cluster_size, &options, &g.layout);
    const quorvex_layout_info &l = g.layout;
    g.total_sectors = sectors;
    g.sectors_per_cluster = l.sectors_per_cluster;
    g.reserved_sectors = l.reserved_sectors;
    g.root_entries = l.root_entries;
    g.root_dir_sectors = l.root_dir_sectors;
    g.fat_sectors = l.fat_sectors;
    g.cluster_count = l.cluster_count;
    g.fat32 = l.fat_type == QUORVEX_FAT32;
    return g;
}

std::string geometry_problem(const geometry &g) {
    const char *type = g.fat32 ? "FAT32" : "FAT16";
    const quorvex_layout_info &l = g.layout;
    switch (g.status) {
    case QUORVEX_LAYOUT_OK:
        return std::string();
    case QUORVEX_LAYOUT_BAD_CLUSTER_SIZE:
        return "the cluster size must be a power of two from 512 to 32768 bytes";
    case QUORVEX_LAYOUT_TOO_SMALL:
        return "the volume is too small for its system areas";
    case QUORVEX_LAYOUT_CLUSTER_COUNT:
        if (l.cluster_count < l.min_clusters)
            return std::string("a ") + type + " volume of this size and cluster size would have " +
                   std::to_string(l.cluster_count) + " clusters, fewer than the " +
                   std::to_string(l.min_clusters) + " " + type + " needs (choose a " +
                   (g.fat32 ? "smaller cluster size)" : "larger size or a smaller cluster size)");
        return std::string("a ") + type + " volume of this size and cluster size would have " +
               std::to_string(l.cluster_count) + " clusters, more than the " +
               std::to_string(l.max_clusters) + " " + type + " can number (choose a larger "
               "cluster size)";
    default:
        return "the library cannot lay out such a volume";
    }
}

uint32_t entry_slots(const std::string &name) {
    quorvex_name_info info{};
    info.struct_size = sizeof info;
    rules().name_check(name.c_str(), &info);
    return info.slots;
}

namespace {

uint32_t slots_of(const src_entry &e) { return e.slots ? e.slots : entry_slots(e.name); }

// How a directory of these entry sets fills up, as the library says.
quorvex_dir_usage usage_of_sets(const quorvex_layout_info *layout, uint32_t kind,
                                const uint32_t *sets, size_t count) {
    quorvex_dir_usage u{};
    u.struct_size = sizeof u;
    rules().dir_usage_of(layout, kind, sets, static_cast<uint32_t>(count), &u);
    return u;
}

// How one directory of the tree fills up.
quorvex_dir_usage dir_usage(const src_entry &dir, const quorvex_layout_info *layout, uint32_t kind) {
    std::vector<uint32_t> sets;
    sets.reserve(dir.children.size());
    for (const auto &child : dir.children) sets.push_back(slots_of(child));
    return usage_of_sets(layout, kind, sets.data(), sets.size());
}

uint32_t root_kind(bool label) { return label ? QUORVEX_DIR_ROOT_LABELLED : QUORVEX_DIR_ROOT; }

std::string find_oversized(const src_entry &dir, const std::string &vol_path, uint32_t kind) {
    const quorvex_dir_usage u = dir_usage(dir, nullptr, kind);
    if (u.status == QUORVEX_DIR_TOO_MANY_SLOTS)
        return "directory /" + printable(vol_path) + " needs " + std::to_string(u.slots_used) +
               " directory slots, more than the " + std::to_string(u.slot_limit) +
               " a FAT directory holds: every entry takes one slot for each 13 characters of "
               "its name and one more, at least two even for a short name, since each entry "
               "also stores its long name; split it into subdirectories";
    for (const auto &child : dir.children) {
        if (!child.is_dir) continue;
        std::string why = find_oversized(
            child, vol_path.empty() ? child.name : vol_path + "/" + child.name,
            QUORVEX_DIR_SUBDIRECTORY);
        if (!why.empty()) return why;
    }
    return std::string();
}

// What planning takes of a tree, gathered in one walk: each directory's
// kind and the slots of its entry sets, in the order the build creates
// them, and every file's size.  A search for a size plans the tree for a
// dozen layouts or more; this lies in a few arrays, where the tree's
// entries lie all over the memory.
struct tree_outline {
    struct directory {
        uint32_t kind;
        size_t first_set;  // in sets
        size_t set_count;
    };
    std::vector<directory> dirs;  // each before the directories below it
    std::vector<uint32_t> sets;
    std::vector<uint64_t> file_sizes;

    tree_outline(const src_entry &root, bool label) { add(root, root_kind(label)); }

    void add(const src_entry &dir, uint32_t kind) {
        dirs.push_back({kind, sets.size(), dir.children.size()});
        for (const auto &child : dir.children) {
            sets.push_back(slots_of(child));
            if (!child.is_dir) file_sizes.push_back(child.size);
        }
        for (const auto &child : dir.children)
            if (child.is_dir) add(child, QUORVEX_DIR_SUBDIRECTORY);
    }
};

usage plan_outline(const tree_outline &tree, const geometry &g) {
    usage u;
    if (g.sectors_per_cluster == 0) {
        u.problem = "no cluster size";
        return u;
    }
    for (const tree_outline::directory &dir : tree.dirs) {
        const quorvex_dir_usage d =
            usage_of_sets(&g.layout, dir.kind, tree.sets.data() + dir.first_set, dir.set_count);
        if (d.status == QUORVEX_DIR_ROOT_FULL && u.problem.empty()) {
            u.root_full = true;
            u.problem = "the FAT16 root directory holds " + std::to_string(d.slot_limit) +
                        " slots, fewer than its entries need (a larger volume is FAT32, "
                        "whose root can grow)";
        }
        u.dir_clusters += d.clusters;
    }
    const uint64_t cl = g.cluster_bytes();
    for (const uint64_t size : tree.file_sizes) u.file_clusters += (size + cl - 1) / cl;
    return u;
}

}  // namespace

std::string oversized_directory(const src_entry &root, bool label) {
    return find_oversized(root, "", root_kind(label));
}

usage plan_usage(const src_entry &root, const geometry &g, bool label) {
    return plan_outline(tree_outline(root, label), g);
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

// The search tries a few dozen sizes, but what the tree takes depends only
// on the cluster size, the FAT type and the fixed root's slots: the tree is
// planned once per such layout, not once per size tried.
struct evaluator {
    const src_entry &root;
    const tree_outline &tree;
    uint32_t cluster_size;
    bool free_room;
    uint32_t fat_type;
    mutable std::map<std::tuple<uint32_t, uint32_t, bool>, usage> planned;

    const usage &usage_for(const geometry &g) const {
        const auto key = std::make_tuple(g.sectors_per_cluster, g.root_entries, g.fat32);
        auto it = planned.find(key);
        if (it == planned.end()) it = planned.emplace(key, plan_outline(tree, g)).first;
        return it->second;
    }

    bool operator()(uint32_t sectors, size_choice &c) const {
        c.g = derive_geometry(sectors, cluster_size, fat_type);
        c.u = c.g.sectors_per_cluster ? usage_for(c.g) : plan_outline(tree, c.g);
        const uint64_t room = free_room && c.g.sectors_per_cluster ? room_for(c.u, c.g) : 0;
        c.found = volume_fits(root, c.g, c.u, room, c.why_not);
        return c.found;
    }
};

// The largest size of [lo, hi] whose cluster count the FAT type can still
// number, when hi has too many (the cluster count grows with the size).
uint32_t last_numberable(uint32_t lo, uint32_t hi, uint32_t cluster_size, uint32_t fat_type) {
    uint32_t a = lo, b = hi;
    while (a < b) {
        const uint32_t mid = a + (b - a + 1) / 2;
        const geometry m = derive_geometry(mid, cluster_size, fat_type);
        if (m.cluster_count <= m.layout.max_clusters)
            a = mid;
        else
            b = mid - 1;
    }
    return a;
}

}  // namespace

namespace {

size_choice choose_size_of(const src_entry &root, const tree_outline &tree, uint32_t cluster_size,
                           uint32_t max_sectors, bool free_room, uint32_t fat_type) {
    // The sizes are searched span by span, where a span is a run of sizes
    // that the formatter by itself gives the same FAT type, cluster size and
    // root slots (the library tells where each ends): within a span a
    // larger size never holds less.
    const evaluator fits{root, tree, cluster_size, free_room, fat_type, {}};
    size_choice best;
    best.why_not = "the tree does not fit on any volume of up to " +
                   human_bytes(static_cast<uint64_t>(max_sectors) * 512);
    uint32_t lo = 64;
    while (lo <= max_sectors) {
        const geometry first = derive_geometry(lo, 0, fat_type);
        uint32_t hi = first.layout.same_choice_up_to;
        if (hi > max_sectors || hi < lo) hi = max_sectors;
        const uint32_t span_end = hi;
        // With a fixed cluster size the top of a span can hold more
        // clusters than its FAT type allows; test the largest size of the
        // span that stays within the limit instead.
        if (cluster_size != 0) {
            const geometry top = derive_geometry(hi, cluster_size, fat_type);
            if (top.cluster_count > top.layout.max_clusters)
                hi = last_numberable(lo, hi, cluster_size, fat_type);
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

}  // namespace

size_choice choose_size(const src_entry &root, uint32_t cluster_size, bool label,
                        uint32_t max_sectors, bool free_room, uint32_t fat_type) {
    return choose_size_of(root, tree_outline(root, label), cluster_size, max_sectors, free_room,
                          fat_type);
}

size_choice choose_volume(const src_entry &root, uint32_t cluster_size, bool label,
                          uint32_t max_sectors, bool free_room, uint32_t fat_type) {
    const tree_outline tree(root, label);
    size_choice best;
    if (fat_type != 32) {
        best = choose_size_of(root, tree, cluster_size, max_sectors, free_room, fat_type);
        best.cluster_size = cluster_size;
        if (fat_type == 16 || (best.found && !best.g.fat32)) return best;
    }
    // FAT32 with clusters small enough for its 65,526 at small sizes; from
    // 8 KiB clusters on the formatter's own FAT32 sizes are as small.
    const uint32_t fixed[] = {cluster_size};
    const uint32_t own_and_small[] = {0, 512, 1024, 2048, 4096};
    for (uint32_t c : cluster_size ? std::vector<uint32_t>(fixed, fixed + 1)
                                   : std::vector<uint32_t>(own_and_small, own_and_small + 5)) {
        size_choice s = choose_size_of(root, tree, c, max_sectors, free_room, 32);
        if (!s.found) {
            if (!best.found && best.why_not.empty()) best.why_not = s.why_not;
            continue;
        }
        if (!best.found || s.g.total_sectors < best.g.total_sectors) {
            best = s;
            best.cluster_size = c;
        }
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
