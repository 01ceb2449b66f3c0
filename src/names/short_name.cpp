// 8.3 alias generation.  A long name that fits the 8.3 form is used as it is;
// any other name gets a "~digit" tail whose position moves left as candidates
// turn out to be taken, then fill letters, then longer numeric tails.  The
// alias holds the UTF-8 bytes of the name's characters; the caller upper-cases
// the ASCII letters.
#include <cstring>

#include "names/names.h"
#include "platform/platform.h"

int is_skip_char(uint16_t unit) { return unit == 0x2E || unit == 0x20; }

int is_replace_char(uint16_t unit) {
    switch (unit) {
    case 0x2B: case 0x2C: case 0x3B: case 0x3D: case 0x5B: case 0x5D:
        return 1;
    default:
        return 0;
    }
}

int short_name_char(const uint16_t *unit, int maxlen, uint8_t *out, const charset_ops *cs) {
    if (is_skip_char(*unit)) return 0;
    // DEL is legal in a long name but not in a short one; it is replaced like
    // the other characters short names forbid.
    if (is_replace_char(*unit) || *unit == 0x7F) {
        out[0] = '_';
        return 1;
    }
    if (*unit < 0x80 && spells_ascii_as_is(cs) && maxlen >= 1) {
        out[0] = static_cast<uint8_t>(*unit);
        return 1;
    }
    int r = cs->to_bytes(*unit, out, maxlen);
    if (r > 0) return r;
    out[0] = '_';  // half of a surrogate pair
    return 1;
}

namespace {

// Writes "~n" (n from 1 to 999999) after as much of the base as leaves room,
// the way the last resort of the alias search shapes its candidates.
void numeric_tail_candidate(uint8_t out[11], const uint8_t *base, int nb, const uint8_t *ext,
                            int ne, uint32_t n) {
    char digits[8];
    int t = 0;
    do {
        digits[t++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    int keep = nb < 7 - t ? nb : 7 - t;
    std::memset(out, ' ', 11);
    std::memcpy(out, base, static_cast<size_t>(keep));
    out[keep] = '~';
    for (int i = 0; i < t; ++i) out[keep + 1 + i] = static_cast<uint8_t>(digits[t - 1 - i]);
    std::memcpy(out + 8, ext, static_cast<size_t>(ne));
}

// The bytes of a long name in the character set when they are at most 12
// (what an 8.3 name can show), else -1.
int spell_up_to_12(int L, const charset_ops *cs, const uint16_t *name, uint8_t spelled[12]) {
    if (L > 12) return -1;  // every unit spells as one byte at least
    int m = 0;
    for (int i = 0; i < L; ++i) {
        if (name[i] < 0x80 && spells_ascii_as_is(cs)) {
            spelled[m++] = static_cast<uint8_t>(name[i]);
            continue;
        }
        uint8_t ch[6];
        int count = cs->to_bytes(name[i], ch, 6);
        if (count <= 0 || m + count > 12) return -1;
        for (int k = 0; k < count; ++k) spelled[m++] = ch[k];
    }
    return m;
}

// Whether the long name reads exactly as the 8.3 name in out ("BASE.EXT",
// ASCII case aside): then it is that very name, which readers also look
// entries up by, and not merely a name that shortens to it.
bool long_name_is_the_short_name(int L, const charset_ops *cs, const uint16_t *name,
                                 const uint8_t out[11]) {
    uint8_t shown[12];
    int n = 0;
    for (int i = 0; i < 8 && out[i] != ' '; ++i) shown[n++] = out[i];
    if (n > 0 && shown[0] == 0x05) shown[0] = 0xE5;
    if (out[8] != ' ') {
        shown[n++] = '.';
        for (int i = 8; i < 11 && out[i] != ' '; ++i) shown[n++] = out[i];
    }
    uint8_t spelled[12];
    const int m = spell_up_to_12(L, cs, name, spelled);
    return m >= 0 && name_equal(cs, shown, n, spelled, m) != 0;
}

}  // namespace

int short_name_reads_as(int L, const charset_ops *cs, const uint16_t *name, const uint8_t form[11]) {
    return long_name_is_the_short_name(L, cs, name, form) ? 1 : 0;
}

namespace {

// Where the base ends and the extension starts: at the last dot, unless only
// dots and spaces stand before it or it is the last unit; then the whole name
// is the base (ext_start -1).
void split_at_last_dot(int L, const uint16_t *name, int *base_len, int *ext_start) {
    int last_dot = -1;
    for (int i = 0; i < L; ++i)
        if (name[i] == 0x2E) last_dot = i;
    *base_len = L;
    *ext_start = -1;
    if (last_dot < 0 || last_dot == L - 1) return;
    for (int i = 0; i < last_dot; ++i) {
        if (!is_skip_char(name[i])) {
            *base_len = last_dot;
            *ext_start = last_dot + 1;
            return;
        }
    }
}

// Up to 8 bytes of base; a character that would straddle byte 6 moves the
// tail position before it.
void take_base(const uint16_t *name, int base_len, const charset_ops *cs,
               short_name_shape *shape) {
    uint8_t ch[6];
    for (int i = 0; i < base_len && shape->nb < 8; ++i) {
        int count = short_name_char(&name[i], 6, ch, cs);
        int start = shape->nb;
        if (start < 6 && start + count > 6) shape->tail_pos = start;
        for (int k = 0; k < count; ++k) {
            shape->base[shape->nb++] = ch[k];
            if (shape->nb == 8) {
                if (k < count - 1 || i < base_len - 1) shape->lossless = false;
                break;
            }
        }
    }
}

// Up to 3 bytes of extension, whole characters only.
void take_extension(const uint16_t *name, int ext_start, int L, const charset_ops *cs,
                    short_name_shape *shape) {
    if (ext_start < 0) return;
    uint8_t ch[6];
    for (int j = ext_start; j < L && shape->ne < 3; ++j) {
        int count = short_name_char(&name[j], 6, ch, cs);
        if (count == 0) continue;
        if (shape->ne + count > 3) {
            shape->lossless = false;
            break;
        }
        for (int k = 0; k < count; ++k) shape->ext[shape->ne++] = ch[k];
        if (shape->ne == 3 && j != L - 1) shape->lossless = false;
    }
}

}  // namespace

int short_name_shape_of(int L, const charset_ops *cs, const uint16_t *name,
                        short_name_shape *shape) {
    if (L <= 0) return -1;
    int base_len = 0;
    int ext_start = -1;
    split_at_last_dot(L, name, &base_len, &ext_start);
    shape->nb = 0;
    shape->ne = 0;
    shape->tail_pos = 6;
    shape->lossless = true;
    take_base(name, base_len, cs, shape);
    if (shape->nb == 0) return -1;
    take_extension(name, ext_start, L, cs, shape);

    // 0xE5 in the first byte marks a free slot; the alias stores 0x05 instead.
    if (shape->base[0] == 0xE5) shape->base[0] = 0x05;
    std::memset(shape->candidate, ' ', 11);
    std::memcpy(shape->candidate, shape->base, static_cast<size_t>(shape->nb));
    std::memcpy(shape->candidate + 8, shape->ext, static_cast<size_t>(shape->ne));
    return 0;
}

int make_short_name_from_shape(const short_name_shape &shape, int L, const charset_ops *cs,
                               const uint16_t *name, uint8_t out[11], short_name_taken_fn taken,
                               void *ctx, short_name_cursors *cursors,
                               int fitting_taken_gets_tail) {
    const uint8_t *base = shape.base;
    const uint8_t *ext = shape.ext;
    const int nb = shape.nb;
    const int ne = shape.ne;
    const int tail_pos = shape.tail_pos;
    const bool lossless = shape.lossless;
    std::memcpy(out, shape.candidate, 11);

    if (lossless) {
        if (!taken(ctx, out)) return 0;
        if (!fitting_taken_gets_tail || long_name_is_the_short_name(L, cs, name, out)) {
            char shown[12];
            std::memcpy(shown, out, 11);
            shown[11] = 0;
            plat_log("the file %s exit!!\n", shown);
            return 1;
        }
        // The 8.3 form is taken by another name that shortens to it too
        // ("1.7.1.1.txt" beside "1.7.11.txt"): a numeric tail as for any
        // name that does not fit.
    }

    int p = nb > 6 ? tail_pos : nb;
    if (nb > 6) out[7] = ' ';

    // Resume this family's search where it last stopped, if it is known.
    short_name_cursor *cur = nullptr;
    if (cursors) {
        for (auto &c : cursors->slot) {
            if (c.used && c.key_p == p && c.key_nb == nb && std::memcmp(c.key, out, 11) == 0) {
                cur = &c;
                break;
            }
        }
        if (!cur) {
            cur = &cursors->slot[cursors->next];
            cursors->next = (cursors->next + 1) % SHORT_NAME_CURSORS;
            *cur = short_name_cursor{};
            cur->used = true;
            std::memcpy(cur->key, out, 11);
            cur->key_p = static_cast<uint8_t>(p);
            cur->key_nb = static_cast<uint8_t>(nb);
            std::memcpy(cur->out, out, 11);
            cur->p = static_cast<uint8_t>(p);
            cur->digit = '0';
            cur->fill_letter = 'A';
        }
    }
    uint8_t digit = '0';
    uint8_t fill_letter = 'A';
    int stage = 0;
    uint32_t n = 1;
    if (cur) {
        std::memcpy(out, cur->out, 11);
        p = cur->p;
        digit = cur->digit;
        fill_letter = cur->fill_letter;
        stage = cur->stage;
        n = cur->n ? cur->n : 1;
    }
    auto stop = [&](int result) {
        if (cur) {
            std::memcpy(cur->out, out, 11);
            cur->p = static_cast<uint8_t>(p);
            cur->digit = digit;
            cur->fill_letter = fill_letter;
            cur->stage = static_cast<uint8_t>(stage);
            cur->n = n;
        }
        return result;
    };

    while (stage == 0) {
        out[p] = '~';
        for (; digit <= '8'; ++digit) {
            out[p + 1] = digit;
            if (!taken(ctx, out)) return stop(0);
        }
        digit = '0';
        if (p > 1) {
            --p;
            continue;
        }
        if (fill_letter > 'Z') {
            stage = 1;
            break;
        }
        std::memset(out, fill_letter, 11);
        ++fill_letter;
        p = 6;
    }

    // Every fill letter is taken: longer numeric tails on the name's own base,
    // each checked like the others, before giving up.
    for (; stage == 1 && n <= 999999; ++n) {
        numeric_tail_candidate(out, base, nb, ext, ne, n);
        if (!taken(ctx, out)) return stop(0);
    }
    stage = 2;
    return stop(-1);
}

int make_short_name_resume(int L, const charset_ops *cs, const uint16_t *name, uint8_t out[11],
                           short_name_taken_fn taken, void *ctx, short_name_cursors *cursors,
                           int fitting_taken_gets_tail) {
    short_name_shape shape;
    if (short_name_shape_of(L, cs, name, &shape) != 0) return -1;
    return make_short_name_from_shape(shape, L, cs, name, out, taken, ctx, cursors,
                                      fitting_taken_gets_tail);
}

int make_short_name_with(int L, const charset_ops *cs, const uint16_t *name, uint8_t out[11],
                         short_name_taken_fn taken, void *ctx) {
    return make_short_name_resume(L, cs, name, out, taken, ctx, nullptr, 0);
}
