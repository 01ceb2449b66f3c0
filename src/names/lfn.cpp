// Long-name entry sets: the long-name entries carrying the name in UTF-16 and
// the short entry with the 8.3 alias, attribute and time stamps.
#include <cstring>

#include "common/layout.h"
#include "common/le.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t bit_of(int unit) { return uint64_t{1} << (unit & 63); }

// The printable characters a long name may not hold: " * / : < > ? below
// 0x40, \ and | above.
constexpr uint64_t FORBIDDEN_BELOW_40 =
    bit_of('"') | bit_of('*') | bit_of('/') | bit_of(':') | bit_of('<') | bit_of('>') | bit_of('?');
constexpr uint64_t FORBIDDEN_40_TO_7F = bit_of('\\') | bit_of('|');

}  // namespace

int is_invalid_lfn_char(uint16_t u) {
    if (u < 0x20) return 1;
    if (u < 0x40) return static_cast<int>((FORBIDDEN_BELOW_40 >> u) & 1);
    if (u < 0x80) return static_cast<int>((FORBIDDEN_40_TO_7F >> (u - 0x40)) & 1);
    return 0;
}

int validate_long_name(int count, const uint16_t *name) {
    for (int i = 0; i < count; ++i)
        if (is_invalid_lfn_char(name[i])) return -1;
    if (count > 0 && name[count - 1] == 0x20) return -1;
    return 0;
}

uint8_t lfn_checksum(const uint8_t name[11]) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

namespace {

// Chunk k (from 1) of the padded units goes into one long-name entry.
void fill_lfn(uint8_t *e, int ordinal, uint8_t checksum, const uint16_t *chunk) {
    std::memset(e, 0, lfn_entry::SIZE);
    e[lfn_entry::ORDINAL] = static_cast<uint8_t>(ordinal);
    e[lfn_entry::ATTR] = ATTR_LONG_NAME;
    e[lfn_entry::TYPE] = 0;
    e[lfn_entry::CHECKSUM] = checksum;
    for (int i = 0; i < 5; ++i) st16(e + lfn_entry::NAME1 + 2 * i, chunk[i]);
    for (int i = 0; i < 6; ++i) st16(e + lfn_entry::NAME2 + 2 * i, chunk[5 + i]);
    for (int i = 0; i < 2; ++i) st16(e + lfn_entry::NAME3 + 2 * i, chunk[11 + i]);
}

// One directory never holds two entries of the same long name; the caller
// may have found out already that the name is free.
bool long_name_taken(const entry_set_env &env, const entry_name &name) {
    return !name.long_free && env.long_taken(env.long_ctx, name.units, name.count) != 0;
}

// A name that is no duplicate always gets an alias: when its own 8.3 form is
// taken by another name, a numeric one.  A duplicate fails here when it fits
// 8.3 (its form is taken), and is refused after the search otherwise.
int alias_of(const charset_ops *cs, const entry_set_env &env, const entry_name &name,
             bool duplicate, uint8_t out[11]) {
    const int fitting_taken_gets_tail = duplicate ? 0 : 1;
    if (name.shape)
        return make_short_name_from_shape(*name.shape, name.count, cs, name.units, out,
                                          env.alias_taken, env.alias_ctx, env.cursors,
                                          fitting_taken_gets_tail);
    return make_short_name_resume(name.count, cs, name.units, out, env.alias_taken, env.alias_ctx,
                                  env.cursors, fitting_taken_gets_tail);
}

// The long-name entries, last chunk first, the first of them marked last.
void write_long_entries(uint8_t *first_slot, const entry_name &name, uint8_t checksum) {
    const int n = name.padded / LFN_CHUNK;
    for (int i = 0; i < n; ++i) {
        const int ordinal = n - i;
        fill_lfn(first_slot + SLOT_SIZE * static_cast<uint32_t>(i), ordinal, checksum,
                 name.units + LFN_CHUNK * (ordinal - 1));
    }
    first_slot[lfn_entry::ORDINAL] = static_cast<uint8_t>(first_slot[lfn_entry::ORDINAL] + lfn_entry::LAST);
}

void write_short_entry(uint8_t *e, const uint8_t short_name[11], int is_dir,
                       const entry_set_env &env) {
    std::memset(e, 0, dir_entry::SIZE);
    std::memcpy(e + dir_entry::SHORT_NAME, short_name, 11);
    e[dir_entry::ATTR] = is_dir ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    st16(e + dir_entry::CREATE_TIME, env.time);
    st16(e + dir_entry::CREATE_DATE, env.date);
    st16(e + dir_entry::ACCESS_DATE, env.date);
    st16(e + dir_entry::WRITE_TIME, env.time);
    st16(e + dir_entry::WRITE_DATE, env.date);
}

}  // namespace

int entry_set_build_from(const charset_ops *cs, const entry_set_env &env, uint8_t *first_slot,
                         const entry_name &name, int is_dir) {
    if (validate_long_name(name.count, name.units) != 0) return 0;
    const bool duplicate = long_name_taken(env, name);
    uint8_t short_name[12];
    std::memset(short_name, 0, sizeof short_name);
    if (alias_of(cs, env, name, duplicate, short_name) != 0) {
        plat_log("create short name failed!\n");
        return 0;
    }
    if (duplicate) {
        plat_log("the file %s exit!!\n", name.text);
        return 0;
    }
    for (int i = 0; i < 11; ++i) short_name[i] = ascii_upper(short_name[i]);
    write_long_entries(first_slot, name, lfn_checksum(short_name));
    const int n = name.padded / LFN_CHUNK;
    write_short_entry(first_slot + SLOT_SIZE * static_cast<uint32_t>(n), short_name, is_dir, env);
    return n + 1;
}

int entry_set_build(const charset_ops *cs, const entry_set_env &env, uint8_t *first_slot,
                    const char *name, int is_dir) {
    uint16_t units[LFN_UNIT_BUF];
    entry_name converted{};
    converted.text = name;
    converted.units = units;
    if (component_to_lfn_units(name, units, &converted.count, &converted.padded) != 0) return 0;
    return entry_set_build_from(cs, env, first_slot, converted, is_dir);
}
