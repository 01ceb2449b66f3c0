// Names and character set: UTF-8/UTF-16 conversion, the character-set record,
// ASCII-folding comparison, long-name entry sets with their time stamps, and
// 8.3 short-name generation.  Everything here except the *_now clock readers is
// a pure function of its arguments: what a directory knows (which aliases and
// long names it holds) comes in as callbacks, the time stamp as a value.  The
// directory-aware faces of these functions are in dir/.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/layout.h"

// ---- UTF-8 / UTF-16 ---------------------------------------------------------

// One row per UTF-8 sequence length (1 to 6 bytes) and an all-zero end row.
struct utf8_seq {
    uint32_t lead_mask;
    uint32_t lead_value;
    uint32_t shift;
    uint32_t max_value;
    uint32_t min_value;
};
extern const utf8_seq utf8_seq_table[7];

// Decodes the character at s (n bytes available).  Returns the bytes consumed
// (1 to 4) and stores the code point, or returns -1 and stores nothing.
int utf8_decode_char(const uint8_t *s, int n, uint32_t *cp);

// Encodes cp into at most maxlen bytes of buf.  Returns the length, -1 when cp
// is not a scalar value or needs more room, 0 when buf is null.
int utf8_encode_char(uint32_t cp, uint8_t *buf, int maxlen);

// Converts at most n bytes (stopping at a NUL) into UTF-16 units with surrogate
// pairs.  Writes no terminator; out needs room for n units.  Returns the units
// written or -1 at the first malformed sequence.
int utf8_to_utf16(const uint8_t *s, int n, uint16_t *out);

// Converts a name and pads it to whole 13-unit chunks for long-name entries:
// one 0x0000 and then 0xFFFF up to the next multiple of 13.  buf needs room for
// n units (LFN_UNIT_BUF when n is larger) and at least 260.  Returns 0 (units,
// padded set) or -1 for invalid UTF-8 or more than 255 units.
int name_to_lfn_units(const uint8_t *name, int n, uint16_t *buf, int *units, int *padded);

// name_to_lfn_units of a whole NUL-terminated component into a buffer of
// LFN_UNIT_BUF units; units past the padded set are left as they were.
int component_to_lfn_units(const char *name, uint16_t *buf, int *units, int *padded);

// The "utf8" character set's two conversions of a single UTF-16 unit.
int utf8_unit_to_bytes(uint16_t unit, uint8_t *out, int maxlen);
int utf8_bytes_to_unit(const uint8_t *s, int n, uint16_t *unit);

// The character-set record a mounted volume carries.
struct charset_ops {
    const char *charset;
    int (*to_bytes)(uint16_t unit, uint8_t *out, int maxlen);
    int (*to_unicode)(const uint8_t *s, int n, uint16_t *unit);
    const uint8_t *lower;
    const uint8_t *upper;
    charset_ops *next;
};

// Whether the character set's to_bytes spells every unit below 0x80 as that
// one byte ("utf8" does), so that a short name may take such a unit as it is
// without the call.
inline bool spells_ascii_as_is(const charset_ops *cs) {
    return cs->to_bytes == utf8_unit_to_bytes;
}

extern uint8_t identity_case_table[256];

int charset_init(charset_ops *cs);

inline uint8_t ascii_upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// 1 when the byte strings are equal with only the 26 ASCII letters folded.
int name_equal(const charset_ops *cs, const uint8_t *a, int alen, const uint8_t *b, int blen);

// ---- Long-name entry set ----------------------------------------------------

// The long-name entry's layout is in common/layout.h.
constexpr int LFN_CHUNK = 13;
constexpr int LFN_MAX_UNITS = 255;
constexpr int LFN_UNIT_BUF = 1024;    // scratch units for one name
constexpr int ENTRY_SET_MAX_SLOTS = 21;

int validate_long_name(int count, const uint16_t *name);
int is_invalid_lfn_char(uint16_t unit);
uint8_t lfn_checksum(const uint8_t name[11]);

// FAT time and date of the volume clock.  Times before 1980 are stamped
// 1980-01-01 00:00:00 and times after 2107 as 2107-12-31 23:59:58, the range
// the 7-bit year field can hold.
// Time and date from one reading of the clock (so they never straddle a
// midnight, and the clock is converted once per entry).
void fat_stamp_now(uint16_t *time, uint16_t *date);
uint16_t fat_time_now();
uint16_t fat_date_now();
uint16_t fat_time_encode(const std::tm &t);
uint16_t fat_date_encode(const std::tm &t);

// ---- Short names ------------------------------------------------------------

int is_skip_char(uint16_t unit);
int is_replace_char(uint16_t unit);
int short_name_char(const uint16_t *unit, int maxlen, uint8_t *out, const charset_ops *cs);

// The 8.3 form of a long name of L units before any numeric tail: base and
// extension bytes as the alias search assembles them, the 11-byte candidate
// (space padded, a leading 0xE5 stored as 0x05, letters as in the name) and
// whether it holds the whole name (lossless: the name is its own alias).
struct short_name_shape {
    uint8_t base[8];
    uint8_t ext[3];
    int nb;
    int ne;
    int tail_pos;  // where the first "~digit" goes when the base is full
    bool lossless;
    uint8_t candidate[11];
};
// 0 with shape filled, or -1 when no alias can be made (no units, or only
// dots and spaces in the base).
int short_name_shape_of(int L, const charset_ops *cs, const uint16_t *name,
                        short_name_shape *shape);

// 1 when the long name of L units reads exactly as the 8.3 name form
// ("BASE.EXT", ASCII case aside): it is that very name, which readers also
// look entries up by.
int short_name_reads_as(int L, const charset_ops *cs, const uint16_t *name, const uint8_t form[11]);

// Makes the 8.3 alias of a long name of L units, asking taken(ctx, candidate)
// whether a candidate is in use.  0: a free alias is in out; 1: the name fits
// 8.3 but that alias is taken (logged); -1: no alias can be made (no units,
// only dots and spaces, or every candidate taken).
typedef int (*short_name_taken_fn)(void *ctx, const uint8_t cand[11]);
int make_short_name_with(int L, const charset_ops *cs, const uint16_t *name, uint8_t out[11],
                         short_name_taken_fn taken, void *ctx);

// Where the alias search of one family of names (same starting candidate)
// last stopped in a directory.  Every candidate before that point was found
// taken, and taken aliases stay taken while the volume is mounted, so the next
// name of the family resumes there: a directory of thousands of photo_NNNNN
// files costs one check per name instead of one per earlier sibling.  The
// aliases produced are exactly those of a search from the start.
struct short_name_cursor {
    bool used;
    uint8_t key[11];  // the assembled candidate before any tail
    uint8_t key_p;    // where its first tail goes
    uint8_t key_nb;   // its base length
    uint8_t out[11];  // the candidate the search stopped at
    uint8_t p;
    uint8_t digit;
    uint8_t fill_letter;
    uint8_t stage;    // 0 tails and fill letters, 1 long numeric tails, 2 none left
    uint32_t n;
};
constexpr int SHORT_NAME_CURSORS = 16;
struct short_name_cursors {
    short_name_cursor slot[SHORT_NAME_CURSORS];
    uint32_t next;  // slot replaced next
};

// make_short_name_with that resumes each family's search from cursors (null:
// search from the start).  With fitting_taken_gets_tail, a name that fits 8.3
// but whose form is taken goes on to the numeric tail instead of giving 1,
// unless the long name reads exactly as that 8.3 name.
int make_short_name_resume(int L, const charset_ops *cs, const uint16_t *name, uint8_t out[11],
                           short_name_taken_fn taken, void *ctx, short_name_cursors *cursors,
                           int fitting_taken_gets_tail);

// make_short_name_resume from the name's shape made already by
// short_name_shape_of (which succeeded): the name is not shaped again.
int make_short_name_from_shape(const short_name_shape &shape, int L, const charset_ops *cs,
                               const uint16_t *name, uint8_t out[11], short_name_taken_fn taken,
                               void *ctx, short_name_cursors *cursors,
                               int fitting_taken_gets_tail);

// ---- Entry set from its parts -------------------------------------------------

// What building an entry set needs to know of the directory it goes into, and
// the time stamp it carries.
typedef int (*long_name_taken_fn)(void *ctx, const uint16_t *units, int count);
struct entry_set_env {
    short_name_taken_fn alias_taken;  // is this 8.3 alias in use?
    void *alias_ctx;
    short_name_cursors *cursors;      // where alias searches stopped (null: from the start)
    long_name_taken_fn long_taken;    // does an entry set carry this long name?
    void *long_ctx;
    uint16_t time;                    // FAT time and date of the new entry
    uint16_t date;
};

// A name converted once for all the steps of its creation: the UTF-8 text
// (for the log lines), its UTF-16 units as component_to_lfn_units gives them
// (count units, padded to whole 13-unit chunks), and what the caller has
// found out already.
struct entry_name {
    const char *text;
    const uint16_t *units;
    int count;
    int padded;
    const short_name_shape *shape;  // its 8.3 shape when made already, else null
    bool long_free;                 // no entry set of the directory carries this long name
};

// The slots of its entry set: one per 13-unit chunk and the short entry.
inline uint32_t entry_set_slots(const entry_name &name) {
    return static_cast<uint32_t>(name.padded / LFN_CHUNK + 1);
}

// The entry set of a converted name: the long-name entries and the short
// entry, written into the slots at first_slot.  The long name is looked up
// (env.long_taken) only when name.long_free is not set, and shaped only when
// name.shape is null.  Returns the slot count (2 to 21), or 0 with nothing
// written when the name is refused: invalid, no alias ("create short name
// failed!\n"), or a long name already taken ("the file %s exit!!\n").
int entry_set_build_from(const charset_ops *cs, const entry_set_env &env, uint8_t *first_slot,
                         const entry_name &name, int is_dir);

// entry_set_build_from for name, a NUL-terminated UTF-8 component: converts
// it, then builds.  0 as well when the name cannot be converted.
int entry_set_build(const charset_ops *cs, const entry_set_env &env, uint8_t *first_slot,
                    const char *name, int is_dir);
