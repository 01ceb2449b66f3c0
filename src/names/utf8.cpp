// UTF-8 <-> UTF-16 conversion, the "utf8" character-set record and the
// ASCII-folding name comparison.
#include "names/names.h"


const utf8_seq utf8_seq_table[7] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

// Loaded as the identity, so that volumes mounting at once in several threads
// only read it; charset_init puts back a byte that differs.
#define QVX_ROW16(b)                                                                        \
    (b) + 0, (b) + 1, (b) + 2, (b) + 3, (b) + 4, (b) + 5, (b) + 6, (b) + 7, (b) + 8, (b) + 9, \
        (b) + 10, (b) + 11, (b) + 12, (b) + 13, (b) + 14, (b) + 15
uint8_t identity_case_table[256] = {
    QVX_ROW16(0),   QVX_ROW16(16),  QVX_ROW16(32),  QVX_ROW16(48),
    QVX_ROW16(64),  QVX_ROW16(80),  QVX_ROW16(96),  QVX_ROW16(112),
    QVX_ROW16(128), QVX_ROW16(144), QVX_ROW16(160), QVX_ROW16(176),
    QVX_ROW16(192), QVX_ROW16(208), QVX_ROW16(224), QVX_ROW16(240),
};
#undef QVX_ROW16

int utf8_decode_char(const uint8_t *s, int n, uint32_t *cp) {
    if (n <= 0) return -1;
    uint32_t b0 = s[0];
    uint32_t value = b0;
    int count = 0;
    for (const utf8_seq *row = utf8_seq_table; row->lead_mask != 0;) {
        ++count;
        if ((b0 & row->lead_mask) == row->lead_value) {
            value &= row->max_value;
            if (value < row->min_value) return -1;  // overlong form
            if (value > 0x10FFFF) return -1;
            if ((value & 0xFFFFF800u) == 0xD800) return -1;  // surrogate code point
            *cp = value;
            return count;
        }
        // The sequence is longer: the next byte must be a continuation byte.
        if (n <= count) return -1;
        uint32_t c = s[count] ^ 0x80u;
        if (c & 0xC0u) return -1;
        value = (value << 6) | c;
        ++row;
    }
    return -1;
}

int utf8_encode_char(uint32_t cp, uint8_t *buf, int maxlen) {
    if (!buf) return 0;
    // ASCII, the common case, is its own one byte.
    if (cp < 0x80) {
        if (maxlen < 1) return -1;
        buf[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp > 0x10FFFF || (cp & 0xFFFFF800u) == 0xD800) return -1;
    int len = 0;
    const utf8_seq *row = utf8_seq_table;
    for (;; ++row) {
        if (len >= maxlen) return -1;
        if (row->lead_mask == 0) return -1;
        ++len;
        if (row->max_value >= cp) break;
    }
    buf[0] = static_cast<uint8_t>((cp >> row->shift) | row->lead_value);
    int i = 1;
    for (int s = static_cast<int>(row->shift) - 6; s >= 0; s -= 6)
        buf[i++] = static_cast<uint8_t>(((cp >> s) & 0x3F) | 0x80);
    return len;
}

int utf8_to_utf16(const uint8_t *s, int n, uint16_t *out) {
    uint16_t *o = out;
    while (n > 0 && *s != 0) {
        if (*s < 0x80) {
            *o++ = *s++;
            --n;
            continue;
        }
        uint32_t cp;
        int used = utf8_decode_char(s, n, &cp);
        if (used < 0) return -1;
        if (cp < 0x10000) {
            *o++ = static_cast<uint16_t>(cp);
        } else {
            uint32_t r = cp - 0x10000;
            *o++ = static_cast<uint16_t>(0xD800 | ((r >> 10) & 0x3FF));
            *o++ = static_cast<uint16_t>(0xDC00 | (r & 0x3FF));
        }
        s += used;
        n -= used;
    }
    return static_cast<int>(o - out);
}

int name_to_lfn_units(const uint8_t *name, int n, uint16_t *buf, int *units, int *padded) {
    // At most LFN_UNIT_BUF bytes are converted, so the scratch buffer is never
    // overrun.  The result is the same: a name longer than that has more than
    // 255 units, or is cut inside a sequence, and fails either way.
    int len = utf8_to_utf16(name, n < LFN_UNIT_BUF ? n : LFN_UNIT_BUF, buf);
    *padded = len;
    if (len < 0 || len > LFN_MAX_UNITS) return -1;
    *units = len;
    if (len % LFN_CHUNK == 0) return 0;
    buf[len] = 0x0000;
    int p = len + 1;
    while (p % LFN_CHUNK != 0) buf[p++] = 0xFFFF;
    *padded = p;
    return 0;
}

int component_to_lfn_units(const char *name, uint16_t *buf, int *units, int *padded) {
    *units = 0;
    *padded = 0;
    // The conversion stops at the NUL and never reads past it (a sequence cut
    // by it is malformed), so the whole buffer's worth is offered instead of
    // the name's length: the same units, without a pass to count the bytes.
    return name_to_lfn_units(reinterpret_cast<const uint8_t *>(name), LFN_UNIT_BUF, buf, units,
                             padded);
}

int utf8_unit_to_bytes(uint16_t unit, uint8_t *out, int maxlen) {
    if (maxlen <= 0) return -1;
    int r = utf8_encode_char(unit, out, maxlen);
    if (r >= 0) return r;
    if (out) out[0] = '?';
    return -1;
}

int utf8_bytes_to_unit(const uint8_t *s, int n, uint16_t *unit) {
    uint32_t cp = 0;
    int r = utf8_decode_char(s, n, &cp);
    if (r < 0 || cp > 0xFFFF) {
        *unit = '?';
        return -1;
    }
    *unit = static_cast<uint16_t>(cp);
    return r;
}

int charset_init(charset_ops *cs) {
    for (int i = 0; i < 256; ++i)
        if (identity_case_table[i] != i) identity_case_table[i] = static_cast<uint8_t>(i);
    cs->charset = "utf8";
    cs->to_bytes = utf8_unit_to_bytes;
    cs->to_unicode = utf8_bytes_to_unit;
    cs->lower = identity_case_table;
    cs->upper = identity_case_table;
    cs->next = nullptr;
    return 0;
}

int name_equal(const charset_ops *, const uint8_t *a, int alen, const uint8_t *b, int blen) {
    if (alen != blen) return 0;
    for (int i = 0; i < alen; ++i)
        if (a[i] != b[i] && ascii_upper(a[i]) != ascii_upper(b[i])) return 0;
    return 1;
}
