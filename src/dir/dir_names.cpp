// The directory-aware faces of the name functions: the parent's index says
// which aliases and long names are taken, its cursors where alias searches
// resume, and the volume clock stamps the entry.
#include "dir/dir.h"
#include "names/names.h"

namespace {

struct parent_ctx {
    const charset_ops *cs;
    dir_node *parent;
};

int parent_has_alias(void *ctx, const uint8_t cand[11]) {
    auto *pc = static_cast<parent_ctx *>(ctx);
    return short_name_exists(pc->cs, pc->parent, cand);
}

int parent_has_long_name(void *ctx, const uint16_t *units, int count) {
    auto *pc = static_cast<parent_ctx *>(ctx);
    return dir_index_has_long(pc->parent->data, units, count);
}

}  // namespace

int short_name_exists(const charset_ops *cs, dir_node *parent, const uint8_t cand[11]) {
    return dir_index_has_short(cs, parent->data, cand);
}

int make_short_name(dir_node *parent, int L, const charset_ops *cs, const uint16_t *name,
                    uint8_t out[11]) {
    parent_ctx pc{cs, parent};
    return make_short_name_resume(L, cs, name, out, parent_has_alias, &pc,
                                  &parent->data->index.cursors, 0);
}

int make_short_name_beside(dir_node *parent, int L, const charset_ops *cs, const uint16_t *name,
                           uint8_t out[11]) {
    parent_ctx pc{cs, parent};
    return make_short_name_resume(L, cs, name, out, parent_has_alias, &pc,
                                  &parent->data->index.cursors, 1);
}

namespace {

// What the parent knows, and the volume clock's stamp.
entry_set_env parent_env(parent_ctx &pc) {
    entry_set_env env{};
    env.alias_taken = parent_has_alias;
    env.alias_ctx = &pc;
    env.cursors = &pc.parent->data->index.cursors;
    env.long_taken = parent_has_long_name;
    env.long_ctx = &pc;
    fat_stamp_now(&env.time, &env.date);
    return env;
}

}  // namespace

int build_entry_set(const charset_ops *cs, dir_node *parent, uint8_t *first_slot, const char *name,
                    int is_dir) {
    parent_ctx pc{cs, parent};
    return entry_set_build(cs, parent_env(pc), first_slot, name, is_dir);
}

int build_entry_set_from(const charset_ops *cs, dir_node *parent, uint8_t *first_slot,
                         const entry_name &name, int is_dir) {
    parent_ctx pc{cs, parent};
    return entry_set_build_from(cs, parent_env(pc), first_slot, name, is_dir);
}
