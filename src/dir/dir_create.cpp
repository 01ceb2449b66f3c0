// Entry creation: the path walk, the entry set in the parent, and for a new
// directory its first cluster, "." and ".." and its node in the tree.
#include <cstring>

#include "common/volume.h"
#include "dir/dir.h"
#include "dir/dir_create.h"
#include "fat/fat.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

constexpr size_t PATH_COPY = 1024;

void dot_entry(uint8_t *slot, const char *name, uint32_t cluster) {
    std::memset(slot, 0, SLOT_SIZE);
    std::memset(slot, ' ', 11);
    std::memcpy(slot, name, std::strlen(name));
    slot[dir_entry::ATTR] = ATTR_DIRECTORY;
    dirent_set_cluster(slot, cluster);
}

// A new directory's first cluster, its node and its buffer holding "." and
// ".." (dotdot: the parent's cluster, 0 for a child of the root on both FAT
// types), all obtained before anything is linked.  On failure (logged)
// nothing is kept: the cluster is free again.
int new_directory(fsys_volume *v, const char *name, uint32_t dotdot, dir_node **out) {
    uint32_t c = fat_alloc(v, 2);
    if (c == 0) {
        plat_log("get free cluster failed, there is no space!\n");
        return FSYS_ERR_NOSPACE;
    }
    uint32_t cl = volume_cluster_bytes(v);
    dir_node *node = dir_node_new(name);
    uint8_t *buf = node ? static_cast<uint8_t *>(plat_calloc(1, cl)) : nullptr;
    if (node) {
        node->data->first_cluster = c;
        node->data->buf = buf;
        node->data->size = cl;
        node->data->capacity = cl;
        node->data->last_cluster = c;
        node->data->dirty = true;  // all of it new: old_size stays 0
    }
    if (buf) {
        dot_entry(buf, ".", c);
        dot_entry(buf + SLOT_SIZE, "..", dotdot);
    }
    if (!buf || dir_index_build(node->data) != FSYS_OK) {
        dir_node_free(node);
        fat_set(v, c, 0);  // the cluster was never used
        plat_log("there is no more memory!\n");
        return FSYS_ERR_NOMEM;
    }
    *out = node;
    return FSYS_OK;
}

// Walks the path from its first separator to the directory that is to hold
// its last component, which is left in name: a component that names no node
// leaves the walk where it stands.  FSYS_OK, or the error (logged) of a
// component too long or a directory that cannot be read in.
int walk_to_parent(fsys_volume *v, const char *start, const char *path, char *name,
                   dir_node **parent_out) {
    const charset_ops *cs = v->charset;
    dir_node *root = v->root->node;
    dir_node *parent = root;
    // The node whose children the next component is looked up among; null
    // once a component matched no node (the walk then stays at parent).
    dir_node *among = nullptr;
    bool at_top = true;
    const char *rest = start;
    for (;;) {
        bool too_long = false;
        rest = path_next_component(rest, name, &too_long);
        if (too_long) {
            plat_log("path %.300s has a component of more than 255 bytes!\n", path);
            return FSYS_ERR_NAME;
        }
        if (!rest || *rest == 0) break;
        // The first component is matched against the root node itself (the
        // "/" the split yields), every later one among the children.
        dir_node *match = nullptr;
        const uint32_t name_len = static_cast<uint32_t>(std::strlen(name));
        if (at_top)
            match = name_equal(cs, reinterpret_cast<const uint8_t *>(root->name),
                               static_cast<int>(root->name_len),
                               reinterpret_cast<const uint8_t *>(name), static_cast<int>(name_len))
                        ? root
                        : nullptr;
        else if (among)
            match = dir_node_find_child(among, name, name_len);
        // On an existing volume the directory may be on disk, not yet in
        // the tree: it is read in now.
        if (!match && !at_top && among && v->existing) {
            int r = dir_load_child(v, among, name, &match);
            if (r != FSYS_OK) return r;
        }
        at_top = false;
        if (match) parent = match;
        among = match;
    }
    *parent_out = parent;
    return FSYS_OK;
}

}  // namespace

int dir_create_entry_in(fsys_volume *v, dirent_pos *pos, const char *path, int is_dir,
                        dir_node **parent_out) {
    size_t len = std::strlen(path);
    if (len >= PATH_COPY) {
        plat_log("path is too long (%u bytes, at most 1023)!\n", static_cast<unsigned>(len));
        return FSYS_ERR_NAME;
    }
    char copy[PATH_COPY];
    std::memcpy(copy, path, len + 1);

    // The walk starts at the first separator; whatever stands before it (a
    // drive prefix, a first relative component) is ignored.
    char *start = copy;
    while (*start && *start != '/' && *start != '\\') ++start;
    if (*start == 0) {
        plat_log("path %.300s has no separator, it names no entry!\n", path);
        return FSYS_ERR_NAME;
    }
    for (char *p = start; *p; ++p)
        if (*p == '\\') *p = '/';

    pos->volume = v;
    pos->short_entry = nullptr;
    pos->first_slot = nullptr;
    pos->slot_count = 0;
    pos->position = 0;
    pos->size = 0;
    pos->parent_cluster = 0;
    pos->attr = is_dir ? ATTR_DIRECTORY : ATTR_ARCHIVE;

    char name[260];
    dir_node *parent = nullptr;
    int walked = walk_to_parent(v, start, path, name, &parent);
    if (walked != FSYS_OK) return walked;
    const charset_ops *cs = v->charset;
    dir_node *root = v->root->node;

    if (parent->data->past_end_mark) {
        plat_log("directory %s holds data behind its end mark: nothing is added to it!\n", parent->name);
        return FSYS_ERR_BADFS;
    }

    // An entry other writers made without a long name is named by its 8.3
    // name alone: the same name again is a duplicate.
    if (v->existing && dir_short_only_duplicate(cs, parent->data, name)) {
        plat_log("the file %s exit!!\n", name);
        plat_log("build log filename:%s failed!\n", name);
        return FSYS_ERR_NAME;
    }

    if (!v->root->find_slots(v, parent, name, pos)) {
        plat_log("there is no free space!\n");
        return FSYS_ERR_NOSPACE;
    }

    // The set is built aside and copied into the run only once everything the
    // new entry needs is in hand, so a failure leaves the parent as it was.
    uint8_t set[ENTRY_SET_MAX_SLOTS * SLOT_SIZE];
    int n = build_entry_set(cs, parent, set, name, is_dir);
    if (n <= 0 || static_cast<uint32_t>(n) != pos->slot_count) {
        plat_log("build log filename:%s failed!\n", name);
        return FSYS_ERR_NAME;
    }
    uint8_t *short_in_set = set + SLOT_SIZE * static_cast<uint32_t>(n - 1);

    dir_node *node = nullptr;
    if (is_dir) {
        const uint32_t dotdot = parent == root ? 0 : pos->parent_cluster;
        int r = new_directory(v, name, dotdot, &node);
        if (r != FSYS_OK) return r;
        dirent_set_cluster(short_in_set, node->data->first_cluster);
    }

    std::memcpy(pos->first_slot, set, SLOT_SIZE * static_cast<uint32_t>(n));
    dir_data *pd = parent->data;
    pd->dirty = true;
    dir_index_add_set(pd, static_cast<uint32_t>(pos->first_slot - pd->buf), static_cast<uint32_t>(n));
    pos->slot_count = static_cast<uint32_t>(n);
    pos->short_entry = pos->first_slot + SLOT_SIZE * static_cast<uint32_t>(n - 1);
    pos->attr = pos->short_entry[dir_entry::ATTR];
    if (node) dir_node_add_child(parent, node);
    if (parent_out) *parent_out = parent;
    return FSYS_OK;
}

int dir_create_entry(fsys_volume *v, dirent_pos *pos, const char *path, int is_dir) {
    return dir_create_entry_in(v, pos, path, is_dir, nullptr);
}
