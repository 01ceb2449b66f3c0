// Directories of a volume found in an existing image: read into the tree
// when a path walk first needs them, checked before anything is added to
// them, and written back at unmount in an order that never loses an old file.
#include <cstring>

#include "device/device.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "common/volume.h"
#include "names/names.h"
#include "platform/platform.h"

int dir_find_fitting_run(uint8_t *buf, uint32_t size, dirent_pos *pos) {
    uint32_t start = 0;
    uint32_t counted = 0;
    for (uint32_t off = 0; off < size; off += SLOT_SIZE) {
        if (!slot_is_free(buf + off)) {
            counted = 0;
            continue;
        }
        if (counted == 0) start = off;
        if (++counted == pos->slot_count) {
            pos->first_slot = buf + start;
            pos->short_entry = buf + start + SLOT_SIZE * (pos->slot_count - 1);
            return 1;
        }
    }
    return 0;
}

void dir_check_end_mark(dir_data *d) {
    for (uint32_t off = 0; off < d->size; off += SLOT_SIZE) {
        if (d->buf[off] != 0x00) continue;
        for (uint32_t rest = off; rest < d->size; ++rest) {
            if (d->buf[rest] != 0) {
                d->past_end_mark = true;
                return;
            }
        }
        return;
    }
}

// ---- The set of loaded directories -----------------------------------------------

namespace {

uint32_t cluster_hash(uint32_t c) { return (c * 2654435761u) >> 7; }

bool loaded_has(const existing_state *x, uint32_t c) {
    if (!x->loaded) return false;
    for (uint32_t i = cluster_hash(c) & x->loaded_mask; x->loaded[i] != 0; i = (i + 1) & x->loaded_mask)
        if (x->loaded[i] == c + 1) return true;
    return false;
}

void loaded_insert(uint32_t *tab, uint32_t mask, uint32_t c) {
    uint32_t i = cluster_hash(c) & mask;
    while (tab[i] != 0) i = (i + 1) & mask;
    tab[i] = c + 1;
}

}  // namespace

int dir_loaded_add(fsys_volume *v, uint32_t c) {
    existing_state *x = v->old;
    if (!x) return FSYS_OK;
    if ((x->loaded_count + 1) * 2 > x->loaded_mask) {
        uint32_t size = x->loaded_mask ? (x->loaded_mask + 1) * 2 : 64;
        auto *tab = static_cast<uint32_t *>(plat_calloc(size, sizeof(uint32_t)));
        if (!tab) return FSYS_ERR_NOMEM;
        for (uint32_t i = 0; x->loaded && i <= x->loaded_mask; ++i)
            if (x->loaded[i] != 0) loaded_insert(tab, size - 1, x->loaded[i] - 1);
        plat_free(x->loaded);
        x->loaded = tab;
        x->loaded_mask = size - 1;
    }
    loaded_insert(x->loaded, x->loaded_mask, c);
    ++x->loaded_count;
    return FSYS_OK;
}

// ---- Finding an existing child -------------------------------------------------------

namespace {

// The 11 name bytes of name when it is written as an 8.3 name (a base of 1
// to 8 bytes, at most one dot, an extension of up to 3), ASCII letters
// upper-cased; false otherwise.  No alias is generated: this is the name an
// entry without a long name shows.
bool plain_short_form(const char *name, uint8_t out[11]) {
    size_t len = std::strlen(name);
    if (len == 0 || len > 12 || name[0] == '.' || name[0] == ' ') return false;
    const char *dot = std::strchr(name, '.');
    size_t base = dot ? static_cast<size_t>(dot - name) : len;
    size_t ext = dot ? len - base - 1 : 0;
    if (base == 0 || base > 8 || ext > 3 || (dot && (ext == 0 || std::strchr(dot + 1, '.'))))
        return false;
    std::memset(out, ' ', 11);
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<uint8_t>(name[i]);
        if (c < 0x20 || c == ' ' || std::strchr("\"*+,/:;<=>?[\\]|", c)) return false;
    }
    for (size_t i = 0; i < base; ++i) out[i] = ascii_upper(static_cast<uint8_t>(name[i]));
    for (size_t i = 0; i < ext; ++i) out[8 + i] = ascii_upper(static_cast<uint8_t>(dot[1 + i]));
    if (out[0] == 0xE5) out[0] = 0x05;
    return true;
}

// The byte offset of the short entry that carries name in d: by its long
// name first, then by its 8.3 name; -1 when there is none.
int64_t find_named_entry(const charset_ops *cs, const dir_data *d, const char *name) {
    uint16_t units[LFN_UNIT_BUF];
    int count = 0;
    int padded = 0;
    if (component_to_lfn_units(name, units, &count, &padded) == 0) {
        int64_t first = dir_index_find_long(d, units, count);
        if (first >= 0) {
            uint32_t slots = d->buf[first] & 0x3F;
            return first + static_cast<int64_t>(SLOT_SIZE) * slots;
        }
    }
    uint8_t cand[11];
    if (!plain_short_form(name, cand)) return -1;
    return dir_index_find_short(cs, d, cand);
}

dir_node *child_with_cluster(dir_node *parent, uint32_t c) {
    for (dir_node *n = parent->child; n; n = n->next)
        if (n->data && n->data->first_cluster == c) return n;
    return nullptr;
}

}  // namespace

int dir_short_only_duplicate(const charset_ops *cs, const dir_data *d, const char *name) {
    uint8_t cand[11];
    if (!plain_short_form(name, cand)) return 0;
    int64_t off = dir_index_find_short(cs, d, cand);
    return off >= 0 && !dir_entry_has_long_name(d, static_cast<uint32_t>(off)) ? 1 : 0;
}

int dir_load_child(fsys_volume *v, dir_node *parent, const char *name, dir_node **out) {
    *out = nullptr;
    dir_data *pd = parent->data;
    if (!pd || !pd->on_disk || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return FSYS_OK;
    int64_t off = find_named_entry(v->charset, pd, name);
    if (off < 0) return FSYS_OK;
    const uint8_t *e = pd->buf + off;
    if ((e[dir_entry::ATTR] & ATTR_DIRECTORY) == 0) {
        plat_log("path component %s is a file, not a directory!\n", name);
        return FSYS_ERR_NAME;
    }
    uint32_t c = dirent_cluster(e);
    if (v->fat_type != FAT_TYPE_32) c &= 0xFFFF;
    dir_node *known = child_with_cluster(parent, c);
    if (known) {
        *out = known;  // the same directory, reached by its other name
        return FSYS_OK;
    }
    if (c < 2 || c >= v->cluster_count) {
        plat_log("directory %s starts at cluster %u, outside the volume!\n", name, c);
        return FSYS_ERR_CHAIN;
    }
    if (loaded_has(v->old, c)) {
        plat_log("directory %s (cluster %u) is already in the tree elsewhere: the volume is damaged!\n",
                 name, c);
        return FSYS_ERR_CHAIN;
    }
    if (fat_chain_check_private(v, c) != FSYS_OK) {
        plat_log("directory %s has a damaged cluster chain (from cluster %u)!\n", name, c);
        return FSYS_ERR_CHAIN;
    }
    dir_node *node = dir_node_new(name);
    if (!node) {
        plat_log("there is no more memory!\n");
        return FSYS_ERR_NOMEM;
    }
    node->data->first_cluster = c;
    int r = dir_io(v, node->data, DIR_LOAD);
    if (r == FSYS_OK) r = dir_loaded_add(v, c);
    if (r != FSYS_OK) {
        plat_log("directory %s cannot be read (%d)!\n", name, r);
        dir_node_free(node);
        return r;
    }
    dir_node_add_child(parent, node);
    *out = node;
    return FSYS_OK;
}

// ---- Writing back ----------------------------------------------------------------------

namespace {

// Writes the bytes [from, to) of d (whole clusters) to its chain.
int write_range(fsys_volume *v, dir_data *d, uint32_t from, uint32_t to) {
    if (from >= to) return FSYS_OK;
    if (d->first_cluster == 1) {
        uint32_t first = from / SECTOR_SIZE;
        uint32_t n = (to - from) / SECTOR_SIZE;
        return part_mutilsectwrite(v, v->root_start_sector + first, n, d->buf + from) == n
                   ? FSYS_OK
                   : FSYS_ERR_IO;
    }
    const uint32_t cl = volume_cluster_bytes(v);
    uint32_t c = d->first_cluster;
    uint32_t limit = d->size / cl;
    for (uint32_t i = 0, at = 0; i < limit && at < to; ++i, at += cl) {
        if (c < 2 || c >= v->cluster_count) return FSYS_ERR_CHAIN;
        if (at >= from) {
            uint32_t s = cluster_first_sector(v, c);
            if (part_mutilsectwrite(v, s, v->sectors_per_cluster, d->buf + at) != v->sectors_per_cluster)
                return FSYS_ERR_IO;
        }
        c = fat_next(v, c);
    }
    return FSYS_OK;
}

// Pass 1 writes what no old entry reaches yet: whole new directories and the
// clusters old ones grew by.  Pass 2 writes the old clusters of changed
// directories, each sector holding its old entries and the new ones.
int write_pass(fsys_volume *v, dir_node *node, int pass) {
    int result = FSYS_OK;
    for (dir_node *n = node; n; n = n->next) {
        dir_data *d = n->data;
        if (d && d->dirty && d->buf) {
            int r = pass == 1 ? write_range(v, d, d->old_size, d->size)
                              : write_range(v, d, 0, d->old_size);
            if (r != FSYS_OK && result == FSYS_OK) result = r;
        }
        if (n->child) {
            int r = write_pass(v, n->child, pass);
            if (r != FSYS_OK && result == FSYS_OK) result = r;
        }
    }
    return result;
}

void free_tree(dir_node *node) {
    while (node) {
        dir_node *next = node->next;
        if (node->child) free_tree(node->child);
        dir_node_free(node);
        node = next;
    }
}

}  // namespace

int dir_existing_release(fsys_volume *v, bool *new_failed) {
    *new_failed = false;
    if (!v->root) return FSYS_ERR_HANDLE;
    dir_node *root = v->root->node;
    int r = FSYS_OK;
    if (root) {
        r = write_pass(v, root, 1);
        // When a new cluster could not be written, no old sector is touched:
        // an old entry must never lead to a cluster that holds no directory.
        if (r != FSYS_OK)
            *new_failed = true;
        else
            r = write_pass(v, root, 2);
        free_tree(root);
    }
    v->root->node = nullptr;
    v->root->find_slots = nullptr;
    return r;
}

int dir_lookup(fsys_volume *v, const char *path, int *kind) {
    *kind = 0;
    size_t len = std::strlen(path);
    if (len >= 1024) return FSYS_ERR_NAME;
    char copy[1024];
    std::memcpy(copy, path, len + 1);
    for (char *p = copy; *p; ++p)
        if (*p == '\\') *p = '/';
    dir_node *node = v->root->node;
    char *p = copy;
    while (*p == '/') ++p;
    if (*p == 0) {
        *kind = 2;  // the root
        return FSYS_OK;
    }
    for (;;) {
        char *end = std::strchr(p, '/');
        if (end) *end = 0;
        const bool last = !end || end[1] == 0;
        if (std::strlen(p) > 255) return FSYS_ERR_NAME;
        if (last) {
            int64_t off = find_named_entry(v->charset, node->data, p);
            if (off >= 0) *kind = (node->data->buf[off + dir_entry::ATTR] & ATTR_DIRECTORY) ? 2 : 1;
            return FSYS_OK;
        }
        dir_node *next = nullptr;
        for (dir_node *n = node->child; n && !next; n = n->next)
            if (name_equal(v->charset, reinterpret_cast<const uint8_t *>(n->name),
                           static_cast<int>(n->name_len), reinterpret_cast<const uint8_t *>(p),
                           static_cast<int>(std::strlen(p))))
                next = n;
        if (!next) {
            int r = dir_load_child(v, node, p, &next);
            if (r == FSYS_ERR_NAME) return FSYS_OK;  // a file on the way: nothing below it
            if (r != FSYS_OK) return r;
            if (!next) return FSYS_OK;
        }
        node = next;
        p = end + 1;
        while (*p == '/') ++p;
    }
}

void dir_tree_discard(fsys_volume *v) {
    if (!v->root) return;
    if (v->root->node) free_tree(v->root->node);
    v->root->node = nullptr;
    v->root->find_slots = nullptr;
}
