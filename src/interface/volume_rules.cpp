// The volume's rules asked without building a volume: the formatter's layout,
// the checks of entry creation on names, the aliases of a directory, how a
// directory fills up, the label test.  Each runs the very functions that
// formatting and entry creation run, so a host that plans with them plans
// what the library then does.
#include <cstring>

#include "dir/dir.h"
#include "format/format.h"
#include "interface/records.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

// The boot-sector test accepts 1 to 64 sectors per cluster, powers of two.
bool cluster_size_mountable(uint32_t spc) {
    return spc >= 1 && spc <= 64 && (spc & (spc - 1)) == 0;
}

int32_t layout_of(uint32_t sectors, uint32_t cluster_bytes, const format_settings &settings,
                  quorvex_layout_info &out) {
    format_params fp;
    format_choose_typed(sectors, cluster_bytes, settings.fat_type, &fp);
    const uint32_t fat_sectors = fp.fat_sz16 + fp.fat_sz32;
    uint64_t lo = 0, hi = 0;
    const format_refusal refusal = format_check(fp, &lo, &hi);
    out.fat_type = fp.fat_selector == 1 ? QUORVEX_FAT16 : QUORVEX_FAT32;
    out.total_sectors = sectors;
    out.sectors_per_cluster = fp.sectors_per_cluster;
    out.cluster_bytes = fp.sectors_per_cluster * SECTOR_SIZE;
    out.reserved_sectors = fp.reserved;
    out.fat_count = 2;
    out.fat_sectors = fat_sectors;
    out.root_entries = fp.root_entries;
    out.root_dir_sectors = (fp.root_entries * SLOT_SIZE + SECTOR_SIZE - 1) / SECTOR_SIZE;
    out.first_data_sector = fp.reserved + 2 * fat_sectors + out.root_dir_sectors;
    out.cluster_count = static_cast<uint32_t>(fp.cluster_count);
    // Entry creation and file writes take cluster numbers from 2 up to
    // cluster_count - 1.
    out.allocatable_clusters = out.cluster_count > 2 ? out.cluster_count - 2 : 0;
    out.min_clusters = static_cast<uint32_t>(lo);
    out.max_clusters = static_cast<uint32_t>(hi);
    out.same_choice_up_to = format_same_choice_up_to(sectors, cluster_bytes, settings.fat_type);
    if (refusal == FORMAT_CLUSTER_BELOW_SECTOR || !cluster_size_mountable(fp.sectors_per_cluster))
        return QUORVEX_LAYOUT_BAD_CLUSTER_SIZE;
    if (fat_sectors == 0 || fp.cluster_count == 0) return QUORVEX_LAYOUT_TOO_SMALL;
    if (refusal == FORMAT_CLUSTER_COUNT) return QUORVEX_LAYOUT_CLUSTER_COUNT;
    return QUORVEX_LAYOUT_OK;
}

// The character set entry creation uses, set up once.
const charset_ops &name_charset() {
    static const charset_ops cs = [] {
        charset_ops c;
        std::memset(&c, 0, sizeof c);
        charset_init(&c);
        return c;
    }();
    return cs;
}

// The checks entry creation applies to a new name, in its order: the path
// walk's component length, the conversion to UTF-16, the long-name test and
// the alias.  checked.units receives the padded UTF-16 name; checked is
// filled (text, count, padded, shape) when the name passes.
int32_t check_name(const charset_ops &cs, const char *name, uint16_t *units,
                   quorvex_name_info &info, entry_name &checked, short_name_shape &shape) {
    if (!name || name[0] == 0) return QUORVEX_NAME_EMPTY;
    const size_t bytes = std::strlen(name);
    char component[LFN_UNIT_BUF];
    bool too_long = false;
    path_next_component(name, component, &too_long);
    if (too_long) return QUORVEX_NAME_TOO_MANY_BYTES;
    int count = 0;
    int padded = 0;
    if (component_to_lfn_units(name, units, &count, &padded) != 0) {
        uint16_t scratch[LFN_UNIT_BUF];
        return utf8_to_utf16(reinterpret_cast<const uint8_t *>(name), static_cast<int>(bytes),
                             scratch) < 0
                   ? QUORVEX_NAME_BAD_UTF8
                   : QUORVEX_NAME_TOO_MANY_UNITS;
    }
    info.units = static_cast<uint32_t>(count);
    if (validate_long_name(count, units) != 0) {
        for (int i = 0; i < count; ++i) {
            if (is_invalid_lfn_char(units[i])) {
                info.bad_char = units[i];
                return QUORVEX_NAME_FORBIDDEN;
            }
        }
        return QUORVEX_NAME_TRAILING_SPACE;
    }
    if (short_name_shape_of(count, &cs, units, &shape) != 0) return QUORVEX_NAME_NO_ALIAS;
    info.own_alias = shape.lossless ? 1 : 0;
    if (shape.lossless) {
        for (int i = 0; i < 11; ++i)
            info.short_name[i] = static_cast<char>(ascii_upper(shape.candidate[i]));
        info.reads_as_alias =
            static_cast<uint32_t>(short_name_reads_as(count, &cs, units, shape.candidate));
    }
    checked = entry_name{name, units, count, padded, &shape, false};
    info.slots = entry_set_slots(checked);
    return QUORVEX_NAME_OK;
}

// Index of the first of names[0..before) with the same long name (ASCII
// letters folded), or before when there is none.
uint32_t earlier_long(const charset_ops &cs, const char *const *names, uint32_t before,
                      const char *name) {
    const int len = static_cast<int>(std::strlen(name));
    for (uint32_t j = 0; j < before; ++j) {
        const char *other = names[j];
        if (other && name_equal(&cs, reinterpret_cast<const uint8_t *>(other),
                                static_cast<int>(std::strlen(other)),
                                reinterpret_cast<const uint8_t *>(name), len))
            return j;
    }
    return before;
}

// Index of the first created name whose alias is this 8.3 name.
uint32_t earlier_short(const quorvex_name_info *results, uint32_t before, const char *alias) {
    for (uint32_t j = 0; j < before; ++j) {
        const quorvex_name_info &r = results[j];
        bool same = r.status == QUORVEX_NAME_OK;
        for (int k = 0; same && k < 11; ++k)
            same = ascii_upper(static_cast<uint8_t>(r.short_name[k])) ==
                   ascii_upper(static_cast<uint8_t>(alias[k]));
        if (same) return j;
    }
    return before;
}

// The most slots the entry set of a name can take, told from its length
// alone: at most one UTF-16 unit per byte of UTF-8, 13 units to a long-name
// slot, and the 8.3 entry.  (A longer name is refused and takes none.)
uint64_t slots_at_most(const char *name) {
    if (!name) return 0;
    const size_t bytes = std::strlen(name);
    const size_t units = bytes < LFN_MAX_UNITS ? bytes : LFN_MAX_UNITS;
    return (units + LFN_CHUNK - 1) / LFN_CHUNK + 1;
}

// A directory in memory only, with room for slots entry slots, indexed as
// the library indexes every directory.
dir_node *scratch_directory(uint64_t slots) {
    const uint64_t bytes = (slots == 0 ? 1 : slots) * SLOT_SIZE;
    if (bytes > 0xFFFFFFFFull) return nullptr;
    dir_node *node = dir_node_new("");
    if (!node) return nullptr;
    auto *buf = static_cast<uint8_t *>(plat_calloc(1, static_cast<size_t>(bytes)));
    if (!buf) {
        dir_node_free(node);
        return nullptr;
    }
    node->data->first_cluster = 0;
    node->data->buf = buf;
    node->data->size = static_cast<uint32_t>(bytes);
    node->data->capacity = static_cast<uint32_t>(bytes);
    if (dir_index_build(node->data) != FSYS_OK) {
        dir_node_free(node);
        return nullptr;
    }
    return node;
}

// Creates the entry set of each name, in order, in the scratch directory, as
// entry creation does; fills the results.  Returns the count refused.
int32_t create_in_scratch(const charset_ops &cs, dir_node *dir, const char *const *names,
                          uint32_t count, quorvex_name_info *results) {
    int32_t refused = 0;
    uint16_t units[LFN_UNIT_BUF];
    for (uint32_t i = 0; i < count; ++i) {
        quorvex_name_info info{};
        entry_name checked{};
        short_name_shape shape;
        int32_t status = check_name(cs, names[i], units, info, checked, shape);
        if (status == QUORVEX_NAME_OK &&
            dir_index_has_long(dir->data, checked.units, checked.count)) {
            status = QUORVEX_NAME_LONG_TAKEN;
            info.earlier = earlier_long(cs, names, i, names[i]);
        }
        if (status == QUORVEX_NAME_OK) {
            // Converted, shaped and looked up once: the set is built from
            // what the check found.
            checked.long_free = true;
            dir_data *d = dir->data;
            const uint32_t offset = d->index.free_start;
            uint8_t *slot = d->buf + offset;
            const int n = build_entry_set_from(&cs, dir, slot, checked, 0);
            if (n > 0) {
                dir_index_add_named_set(d, offset, static_cast<uint32_t>(n), checked.units,
                                        checked.count);
                std::memcpy(info.short_name, slot + SLOT_SIZE * static_cast<uint32_t>(n - 1), 11);
            } else if (info.reads_as_alias) {
                status = QUORVEX_NAME_SHORT_TAKEN;
                info.earlier = earlier_short(results, i, info.short_name);
            } else {
                status = QUORVEX_NAME_ALIASES_USED_UP;
            }
        }
        info.status = status;
        if (status != QUORVEX_NAME_OK) ++refused;
        record_out(results[i], info);
    }
    return refused;
}

}  // namespace

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_layout(uint32_t sectors, uint32_t cluster_bytes,
                                                      const quorvex_format_options *options,
                                                      quorvex_layout_info *out) {
    if (!record_out_fits(out)) return QUORVEX_LAYOUT_BAD_ARGUMENT;
    format_settings settings;
    if (!format_settings_from(options, settings, nullptr)) return QUORVEX_LAYOUT_BAD_OPTIONS;
    quorvex_layout_info layout{};
    const int32_t status = layout_of(sectors, cluster_bytes, settings, layout);
    record_out(*out, layout);
    return status;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_name_check(const char *name,
                                                          quorvex_name_info *info) {
    const charset_ops &cs = name_charset();
    uint16_t units[LFN_UNIT_BUF];
    quorvex_name_info found{};
    entry_name checked{};
    short_name_shape shape;
    found.status = check_name(cs, name, units, found, checked, shape);
    if (found.status != QUORVEX_NAME_OK) {
        found.slots = 0;
        found.own_alias = 0;
        found.reads_as_alias = 0;
        std::memset(found.short_name, 0, sizeof found.short_name);
    }
    if (info && record_out_fits(info)) record_out(*info, found);
    return found.status;
}

extern "C" QVX_EXPORT uint32_t QVX_CALL quorvex_entry_slots(const char *name) {
    quorvex_name_info info{};
    info.struct_size = sizeof info;
    return quorvex_name_check(name, &info) == QUORVEX_NAME_OK ? info.slots : 0;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_dir_names(const char *const *names, uint32_t count,
                                                         quorvex_name_info *results) {
    if (count == 0) return 0;
    if (!names || !results) return -1;
    for (uint32_t i = 0; i < count; ++i)
        if (!record_out_fits(&results[i])) return -1;
    const charset_ops &cs = name_charset();
    // Room for every name, sized without converting the names: each is
    // converted and checked once, as it is created.
    uint64_t slots = 0;
    for (uint32_t i = 0; i < count; ++i) slots += slots_at_most(names[i]);
    dir_node *dir = scratch_directory(slots);
    if (!dir) return -1;
    // Entry creation logs its refusals; this dry run logs nothing.
    plat_log_quiet_begin();
    const int32_t refused = create_in_scratch(cs, dir, names, count, results);
    plat_log_quiet_end();
    dir_node_free(dir);
    return refused;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_dir_usage_of(const quorvex_layout_info *layout,
                                                            uint32_t kind,
                                                            const uint32_t *set_slots,
                                                            uint32_t count,
                                                            quorvex_dir_usage *out) {
    if (!out || !record_out_fits(out) || (count > 0 && !set_slots) ||
        kind > QUORVEX_DIR_ROOT_LABELLED)
        return -1;
    quorvex_layout_info lay{};
    if (layout && !record_in(layout, lay)) return -1;
    const bool root = kind != QUORVEX_DIR_SUBDIRECTORY;
    const bool fixed = layout && root && lay.fat_type == QUORVEX_FAT16;
    const uint32_t slots_per_cluster = lay.cluster_bytes / SLOT_SIZE;
    quorvex_dir_usage u{};
    u.slot_limit = fixed ? lay.root_entries : DIR_MAX_BYTES / SLOT_SIZE;
    // The label entry of the root, or "." and "..".
    uint64_t used = kind == QUORVEX_DIR_ROOT_LABELLED ? 1 : kind == QUORVEX_DIR_ROOT ? 0 : 2;
    uint64_t capacity = fixed ? lay.root_entries : slots_per_cluster;
    bool root_full = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t need = set_slots[i];
        if (used + need > capacity && !fixed && slots_per_cluster != 0) {
            const uint64_t tail = capacity - used;
            capacity += slots_per_cluster *
                        static_cast<uint64_t>(dir_growth_clusters(
                            static_cast<uint32_t>(tail * SLOT_SIZE),
                            static_cast<uint32_t>(need * SLOT_SIZE), lay.cluster_bytes));
        }
        if (used + need > capacity && fixed) root_full = true;
        used += need;
    }
    u.slots_used = used > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(used);
    u.clusters =
        fixed || slots_per_cluster == 0 ? 0 : static_cast<uint32_t>(capacity / slots_per_cluster);
    u.status = used > u.slot_limit && !fixed ? QUORVEX_DIR_TOO_MANY_SLOTS
               : root_full                   ? QUORVEX_DIR_ROOT_FULL
                                             : QUORVEX_DIR_OK;
    record_out(*out, u);
    return u.status;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_label_check(const char *label, uint8_t *bad) {
    char field[12];
    std::memset(field, 0, sizeof field);
    for (int i = 0; label && i < 11 && label[i] != 0; ++i) field[i] = label[i];
    format_label_normalize(field);
    uint8_t refused = 0;
    const label_refusal r = format_label_check(field, &refused);
    if (bad) *bad = refused;
    return r == LABEL_FORBIDDEN_BYTE ? 1 : r == LABEL_LEADING_BLANK ? 2 : 0;
}

extern "C" QVX_EXPORT int32_t QVX_CALL quorvex_utf8_decode(const char *s, uint32_t n,
                                                           uint32_t *code_point) {
    if (!s || !code_point) return -1;
    const int len = utf8_decode_char(reinterpret_cast<const uint8_t *>(s),
                                     n > 8 ? 8 : static_cast<int>(n), code_point);
    return len < 0 ? -1 : len;
}
