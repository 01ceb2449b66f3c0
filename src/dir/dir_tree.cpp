// The in-memory directory tree: loading, flushing, growing and releasing
// directory buffers, splitting paths, and finding room for entry sets.
#include <cstring>

#include "device/device.h"
#include "dir/dir.h"
#include "common/volume.h"
#include "fat/fat.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

void release_buffer(dir_data *d) {
    plat_free(d->buf);
    d->buf = nullptr;
    d->capacity = 0;
    dir_index_free(d);
}

}  // namespace

int dir_io(fsys_volume *v, dir_data *d, int mode) {
    int r = FSYS_OK;
    if (d->first_cluster == 1) {
        if (v->fat_type != FAT_TYPE_16) {
            r = FSYS_ERR_HANDLE;
        } else if (mode == DIR_LOAD) {
            uint32_t bytes = v->bytes_per_sector * v->root_dir_sectors;
            d->buf = static_cast<uint8_t *>(plat_malloc(bytes));
            if (!d->buf) return FSYS_ERR_NOMEM;
            d->size = bytes;
            d->capacity = bytes;
            if (part_mutilsectread(v, v->root_start_sector, v->root_dir_sectors, d->buf) !=
                v->root_dir_sectors)
                r = FSYS_ERR_IO;
        } else if (part_mutilsectwrite(v, v->root_start_sector, v->root_dir_sectors, d->buf) !=
                   v->root_dir_sectors) {
            r = FSYS_ERR_IO;
        }
    } else {
        uint32_t n = fat_chain_length(v, d->first_cluster);
        uint32_t cl = volume_cluster_bytes(v);
        if (n == 0) {
            r = FSYS_ERR_CHAIN;
        } else if (mode == DIR_LOAD) {
            uint64_t bytes = static_cast<uint64_t>(cl) * n;
            if (bytes > DIR_MAX_BYTES) {
                r = FSYS_ERR_NOSPACE;
            } else {
                d->size = static_cast<uint32_t>(bytes);
                d->buf = static_cast<uint8_t *>(plat_malloc(d->size));
                if (!d->buf) return FSYS_ERR_NOMEM;
                d->capacity = d->size;
            }
        } else if (static_cast<uint64_t>(cl) * n != d->size) {
            r = FSYS_ERR_CHAIN;  // chain and buffer disagree: never write a partial directory
        }
        uint32_t c = d->first_cluster;
        for (uint32_t i = 0; r == FSYS_OK && i < n; ++i) {
            uint32_t s = cluster_first_sector(v, c);
            if (s > v->total_sectors) {
                r = FSYS_ERR_NOSPACE;
                break;
            }
            uint8_t *part = d->buf + static_cast<size_t>(i) * cl;
            uint32_t moved = mode == DIR_LOAD
                                 ? part_mutilsectread(v, s, v->sectors_per_cluster, part)
                                 : part_mutilsectwrite(v, s, v->sectors_per_cluster, part);
            if (moved != v->sectors_per_cluster) {
                r = FSYS_ERR_IO;
                break;
            }
            if (i + 1 == n) d->last_cluster = c;
            c = fat_next(v, c);
        }
    }

    if (r == FSYS_OK && mode == DIR_LOAD && v->existing) {
        dir_check_end_mark(d);
        d->old_size = d->size;
        d->on_disk = true;
    }
    if (r == FSYS_OK && mode == DIR_LOAD) r = dir_index_build(d);
    if (r != FSYS_OK || mode == DIR_FLUSH) release_buffer(d);
    return r;
}

dir_node *dir_node_new(const char *name) {
    auto *node = static_cast<dir_node *>(plat_calloc(1, sizeof(dir_node)));
    if (!node) return nullptr;
    size_t len = std::strlen(name);
    if (len > 255) len = 255;
    std::memcpy(node->name, name, len);
    node->name_len = static_cast<uint32_t>(len);
    node->data = static_cast<dir_data *>(plat_calloc(1, sizeof(dir_data)));
    if (!node->data) {
        plat_free(node);
        return nullptr;
    }
    return node;
}

namespace {

// A node gets its name table once it has this many children; below that the
// list is as quick.
constexpr uint32_t CHILD_TAB_FROM = 32;

uint32_t child_name_hash(const char *name, uint32_t len) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < len; ++i) h = (h ^ ascii_upper(static_cast<uint8_t>(name[i]))) * 16777619u;
    return h;
}

bool child_name_equal(const dir_node *n, const char *name, uint32_t len) {
    return name_equal(nullptr, reinterpret_cast<const uint8_t *>(n->name), static_cast<int>(n->name_len),
                      reinterpret_cast<const uint8_t *>(name), static_cast<int>(len)) != 0;
}

// Enters node unless a node of an equal name is there already: the list's
// first such node is the one a walk finds.
void child_tab_insert(dir_node **tab, uint32_t mask, dir_node *node) {
    for (uint32_t i = child_name_hash(node->name, node->name_len) & mask;; i = (i + 1) & mask) {
        if (!tab[i]) {
            tab[i] = node;
            return;
        }
        if (child_name_equal(tab[i], node->name, node->name_len)) return;
    }
}

// Builds the table anew for the whole list, at twice its length or more.  On
// a failed allocation the node keeps no table and walks search the list.
void child_tab_rebuild(dir_node *parent) {
    plat_free(parent->child_tab);
    parent->child_tab = nullptr;
    parent->child_mask = 0;
    uint32_t size = 64;
    while (size < 2 * parent->child_count) size <<= 1;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): a table of node pointers
    auto *tab = static_cast<dir_node **>(plat_calloc(size, sizeof(dir_node *)));
    if (!tab) return;
    for (dir_node *n = parent->child; n; n = n->next) child_tab_insert(tab, size - 1, n);
    parent->child_tab = tab;
    parent->child_mask = size - 1;
}

}  // namespace

void dir_node_add_child(dir_node *parent, dir_node *node) {
    if (!parent->child) {
        parent->child = node;
    } else {
        dir_node *last = parent->last_child;
        if (!last)
            for (last = parent->child; last->next; last = last->next) {}
        last->next = node;
    }
    parent->last_child = node;
    ++parent->child_count;
    if (parent->child_count < CHILD_TAB_FROM) return;
    if (parent->child_tab && 2 * parent->child_count <= parent->child_mask + 1)
        child_tab_insert(parent->child_tab, parent->child_mask, node);
    else
        child_tab_rebuild(parent);
}

dir_node *dir_node_find_child(const dir_node *parent, const char *name, uint32_t len) {
    if (!parent) return nullptr;
    if (parent->child_tab) {
        const uint32_t mask = parent->child_mask;
        for (uint32_t i = child_name_hash(name, len) & mask; parent->child_tab[i]; i = (i + 1) & mask)
            if (child_name_equal(parent->child_tab[i], name, len)) return parent->child_tab[i];
        return nullptr;
    }
    for (dir_node *n = parent->child; n; n = n->next)
        if (child_name_equal(n, name, len)) return n;
    return nullptr;
}

void dir_node_free(dir_node *node) {
    if (!node) return;
    plat_free(node->child_tab);
    node->child_tab = nullptr;
    if (node->data) {
        release_buffer(node->data);
        plat_free(node->data);
    }
    plat_free(node);
}

namespace {

// Releases a node and everything below it without writing anything.
void dir_subtree_free(dir_node *node) {
    dir_node *child = node->child;
    dir_node_free(node);
    while (child) {
        dir_node *next = child->next;
        dir_subtree_free(child);
        child = next;
    }
}

}  // namespace

int dir_tree_release(fsys_volume *v, dir_node *node) {
    if (node->data) {
        int r = dir_io(v, node->data, DIR_FLUSH);
        if (r != FSYS_OK) {
            // The subtree of a directory that could not be written is not
            // written either, but its memory is still released.
            dir_subtree_free(node);
            return r;
        }
        plat_free(node->data);
        node->data = nullptr;
    }
    dir_node *child = node->child;
    plat_free(node->child_tab);
    plat_free(node);
    int result = FSYS_OK;
    while (child) {
        dir_node *next = child->next;
        int r = dir_tree_release(v, child);
        if (r != FSYS_OK && result == FSYS_OK) result = r;
        child = next;
    }
    return result;
}

const char *path_next_component(const char *p, char *out, bool *too_long) {
    if (too_long) *too_long = false;
    if (*p == '/') {
        out[0] = '/';
        out[1] = 0;
        return p + 1;
    }
    const size_t n = std::strcspn(p, "/");
    if (n == 0) {
        out[0] = 0;
        return nullptr;
    }
    if (n > 255) {
        // Refused whole: an 8-bit count would wrap into a shorter name.
        out[0] = 0;
        if (too_long) *too_long = true;
        return nullptr;
    }
    std::memcpy(out, p, n);
    out[n] = 0;
    return p[n] == 0 ? p + n : p + n + 1;
}

namespace {

// The index of d's bytes in grown's larger buffer.  A directory made in this
// mount holds only what its index recorded, which moves over as it is; one
// read from the image is indexed anew.
int index_grown(dir_data *grown, const dir_data *d) {
    if (!d->on_disk) return dir_index_build_from(grown, d->index);
    grown->index = dir_index{};
    grown->index.cursors = d->index.cursors;
    return dir_index_build(grown);
}

}  // namespace

int dir_grow(fsys_volume *v, dir_data *d) {
    const uint32_t cl = volume_cluster_bytes(v);
    uint32_t e = d->last_cluster ? d->last_cluster : fat_chain_end(v, d->first_cluster);
    if (e == 0) return FSYS_ERR_CHAIN;
    if (static_cast<uint64_t>(d->size) + cl > DIR_MAX_BYTES) return FSYS_ERR_NOSPACE;
    uint32_t c = fat_find_free(v, e);
    if (c == 0) return FSYS_ERR_NOSPACE;

    // Room for the new cluster comes first, so the chain never gets longer
    // than the buffer.  The buffer grows geometrically (up to the directory
    // limit) so that filling a huge directory copies it only a few times.
    uint32_t need = d->size + cl;
    if (need > d->capacity) {
        uint64_t cap = static_cast<uint64_t>(d->capacity) * 2;
        if (cap < need) cap = need;
        if (cap > DIR_MAX_BYTES) cap = DIR_MAX_BYTES;
        auto *nb = static_cast<uint8_t *>(plat_malloc(static_cast<size_t>(cap)));
        if (!nb) return FSYS_ERR_NOMEM;
        dir_data grown = *d;
        grown.buf = nb;
        grown.capacity = static_cast<uint32_t>(cap);
        std::memcpy(nb, d->buf, d->size);
        std::memset(nb + d->size, 0, static_cast<size_t>(cap) - d->size);
        if (index_grown(&grown, d) != FSYS_OK) {
            plat_free(nb);
            return FSYS_ERR_NOMEM;
        }
        plat_free(d->buf);
        dir_index_free(d);
        *d = grown;
    }

    fat_set(v, e, c);
    fat_set(v, c, fat_eoc(v));
    d->last_cluster = c;
    d->dirty = true;
    std::memset(d->buf + d->size, 0, cl);
    d->size += cl;
    return FSYS_OK;
}

int dir_find_free_run(uint8_t *buf, uint32_t size, dirent_pos *pos) {
    uint32_t start = 0;
    uint32_t counted = 0;
    for (uint32_t off = 0; off < size; off += SLOT_SIZE) {
        if (!slot_is_free(buf + off)) continue;
        if (counted == 0) {
            start = off;
        } else if (off != start + SLOT_SIZE * counted) {
            return 0;  // only the first run of free slots counts
        }
        if (++counted == pos->slot_count) {
            pos->first_slot = buf + start;
            pos->short_entry = buf + start + SLOT_SIZE * (pos->slot_count - 1);
            return 1;
        }
    }
    return 0;
}

namespace {

// The first run of free slots, found through the index when the free slots
// form the directory's tail (always, for directories this library builds).
int find_run(const fsys_volume *v, dir_data *d, dirent_pos *pos) {
    if (!d->index.tail_free) {
        // Directories other writers left with gaps (deleted entries) take a
        // new entry set in the first run of free slots that is long enough.
        if (v->existing) return dir_find_fitting_run(d->buf, d->size, pos);
        return dir_find_free_run(d->buf, d->size, pos);
    }
    uint32_t start = d->index.free_start;
    if (static_cast<uint64_t>(start) + SLOT_SIZE * pos->slot_count > d->size) return 0;
    pos->first_slot = d->buf + start;
    pos->short_entry = d->buf + start + SLOT_SIZE * (pos->slot_count - 1);
    return 1;
}

}  // namespace

uint32_t dir_growth_clusters(uint32_t free_tail_bytes, uint32_t set_bytes, uint32_t cluster_bytes) {
    const uint32_t need = set_bytes - free_tail_bytes;
    return (need + cluster_bytes - 1) / cluster_bytes;
}

int dir_find_slots(fsys_volume *v, dir_node *parent, const char *name, dirent_pos *pos) {
    uint16_t units[LFN_UNIT_BUF];
    entry_name converted{};
    converted.text = name;
    converted.units = units;
    if (component_to_lfn_units(name, units, &converted.count, &converted.padded) != 0) return 0;
    pos->slot_count = entry_set_slots(converted);
    dir_data *d = parent->data;
    if (d->first_cluster != 1) pos->parent_cluster = d->first_cluster;
    if (find_run(v, d, pos)) return 1;
    if (d->first_cluster == 1) return 0;  // the fixed root never grows

    // Grow by as many clusters as the entry set still needs beyond the free
    // tail (one, when the free slots are not a tail).
    const uint32_t clusters = d->index.tail_free
                                  ? dir_growth_clusters(d->size - d->index.free_start,
                                                        SLOT_SIZE * pos->slot_count,
                                                        volume_cluster_bytes(v))
                                  : 1;
    for (uint32_t i = 0; i < clusters; ++i)
        if (dir_grow(v, d) != FSYS_OK) return 0;
    return find_run(v, d, pos);
}

int dir_root_load(fsys_volume *v) {
    dir_node *node = dir_node_new("/");
    if (!node) return FSYS_ERR_NOMEM;
    node->data->first_cluster = v->root_cluster;
    if (v->existing && v->root_cluster != 1) {
        if (fat_chain_check_private(v, v->root_cluster) != FSYS_OK) {
            plat_log("the root directory's cluster chain (from cluster %u) is damaged!\n",
                     v->root_cluster);
            dir_node_free(node);
            return FSYS_ERR_CHAIN;
        }
        if (dir_loaded_add(v, v->root_cluster) != FSYS_OK) {
            dir_node_free(node);
            return FSYS_ERR_NOMEM;
        }
    }
    int r = dir_io(v, node->data, DIR_LOAD);
    if (r != FSYS_OK) {
        dir_node_free(node);
        return r;
    }
    v->root->node = node;
    v->root->find_slots = dir_find_slots;
    return FSYS_OK;
}

int dir_root_release(fsys_volume *v) {
    if (!v->root) return FSYS_ERR_HANDLE;
    int r = v->root->node ? dir_tree_release(v, v->root->node) : FSYS_OK;
    v->root->node = nullptr;
    v->root->find_slots = nullptr;
    return r;
}
