/*
 * Builds the sectors of a GPT disk with a single partition, and converts GUIDs and partition names
 * to their stored form. A caller describes the disk in a gpt_disk, asks gpt_problem whether it can
 * be laid out, and then has make_gpt produce two buffers: the head for the start of the disk and
 * the tail for its end. Both functions take their sector positions from gpt_regions_of, so the
 * checks and the written headers agree. Checksums run from the inside out: the entry array is
 * filled first, its CRC goes into each header, and each header is then summed itself.
 */
#include "gpt.h"

#include <algorithm>

#include "common/layout.h"
#include "common/le.h"
#include "mbr.h"

namespace qcli {

namespace {

static_assert(gpt_entry::SIZE == gpt_entry_bytes && gpt_entry::NAME_UNITS == gpt_name_units,
              "the writer's entries are the layout's");
// make_gpt sums whole sectors while the header announces count times entry size; the array CRC is
// right only because the two lengths are equal.
static_assert(gpt_array_sectors * SECTOR_SIZE == gpt_entry_count * gpt_entry_bytes,
              "the entry array fills whole sectors");

constexpr uint8_t mbr_type_protective = 0xEE;

// Positions of the text form's 32 hex digits, in stored byte order: the
// first three fields are stored little-endian.
constexpr std::array<size_t, 16> text_byte_of_stored = {3, 2, 1,  0,  5,  4,  7,  6,
                                                        8, 9, 10, 11, 12, 13, 14, 15};

// Returns -1 for a character that is no hex digit, which parse_guid takes as a refusal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The dashes of the 8-4-4-4-12 text form.
bool is_dash_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Built on the first call and kept. Each entry is the effect of one byte on the CRC, worked out
// low bit first with the reflected polynomial.
const std::array<uint32_t, 256> &crc_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Expects e to be zeroed, so that the units after a short name stay zero. The name's length is not
// checked here: a name longer than gpt_name_units, which gpt_problem refuses, would run past the
// entry.
void put_entry(uint8_t *e, const gpt_partition &p) {
    std::copy(p.type.begin(), p.type.end(), e + gpt_entry::TYPE_GUID);
    std::copy(p.unique.begin(), p.unique.end(), e + gpt_entry::UNIQUE_GUID);
    st64(e + gpt_entry::FIRST_LBA, p.first_lba);
    st64(e + gpt_entry::LAST_LBA, p.last_lba);
    st64(e + gpt_entry::ATTRIBUTES, p.attributes);
    for (size_t i = 0; i < p.name.size(); ++i) st16(e + gpt_entry::NAME + 2 * i, p.name[i]);
}

// One header sector: the header for the copy at my_lba, whose entry array
// lies at entries_lba and has the CRC entries_crc.
void put_header(uint8_t *h, const gpt_disk &disk, uint64_t my_lba, uint64_t alternate_lba,
                uint64_t entries_lba, uint32_t entries_crc) {
    const gpt_regions r = gpt_regions_of(disk.sectors);
    std::copy_n("EFI PART", 8, h + gpt_header::SIGNATURE);
    st32(h + gpt_header::REVISION, gpt_header::REVISION_1_0);
    st32(h + gpt_header::HEADER_SIZE, gpt_header::SIZE);
    st32(h + gpt_header::HEADER_CRC, 0);
    st64(h + gpt_header::MY_LBA, my_lba);
    st64(h + gpt_header::ALTERNATE_LBA, alternate_lba);
    st64(h + gpt_header::FIRST_USABLE, r.first_usable);
    st64(h + gpt_header::LAST_USABLE, r.last_usable);
    std::copy(disk.disk_guid.begin(), disk.disk_guid.end(), h + gpt_header::DISK_GUID);
    st64(h + gpt_header::ENTRIES_LBA, entries_lba);
    st32(h + gpt_header::ENTRY_COUNT, gpt_entry_count);
    st32(h + gpt_header::ENTRY_SIZE, gpt_entry_bytes);
    st32(h + gpt_header::ENTRIES_CRC, entries_crc);
    // Has to come last: the sum covers every field above, with the CRC field itself still zero as
    // set earlier.
    st32(h + gpt_header::HEADER_CRC, crc32(h, gpt_header::SIZE));
}

}  // namespace

const guid gpt_type_esp = *parse_guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const guid gpt_type_basic_data = *parse_guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");

// Takes the 36-character form, bare or in braces, with digits of either case. A text beginning
// C12A7328 is stored as 28 73 2A C1.
std::optional<guid> parse_guid(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> in_text_order{};
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_dash_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        // The first digit of a pair ends up as the high nibble. 36 characters less 4 dashes leave
        // 32 digits, so the index stays below 16.
        in_text_order[digits / 2] = static_cast<uint8_t>((in_text_order[digits / 2] << 4) | v);
        ++digits;
    }
    guid g{};
    for (size_t i = 0; i < g.size(); ++i) g[i] = in_text_order[text_byte_of_stored[i]];
    return g;
}

// Undoes parse_guid with the same table, now used to index the destination; the result is upper
// case without braces.
std::string format_guid(const guid &g) {
    static const char digits[] = "0123456789ABCDEF";
    std::array<uint8_t, 16> in_text_order{};
    for (size_t i = 0; i < g.size(); ++i) in_text_order[text_byte_of_stored[i]] = g[i];
    std::string text;
    for (size_t i = 0; i < in_text_order.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[in_text_order[i] >> 4];
        text += digits[in_text_order[i] & 0x0F];
    }
    return text;
}

guid version4_guid(const std::array<uint8_t, 16> &bits) {
    guid g = bits;
    // The version is the high nibble of the third field, stored little-endian
    // in bytes 6 and 7; the variant is the top two bits of byte 8.
    g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to 10, so 0xFF becomes 0xBF.
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
    return g;
}

// The inversion on entry and exit lets a sum be continued: pass the result for one piece as crc
// for the next, or 0 to start. With len 0, crc comes back unchanged.
uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc) {
    const auto &table = crc_table();
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The subtractions are unsigned and wrap on a disk smaller than the GPT itself, so the size must
// have been checked before. The backup mirrors the primary: its array comes first and its header
// takes the disk's last sector.
gpt_regions gpt_regions_of(uint64_t disk_sectors) {
    gpt_regions r{};
    r.first_usable = gpt_head_sectors;
    r.backup_header = disk_sectors - 1;
    r.backup_array = disk_sectors - gpt_tail_sectors;
    r.last_usable = r.backup_array - 1;
    return r;
}

std::string gpt_problem(const gpt_disk &disk) {
    const gpt_partition &p = disk.partition;
    // Tested before gpt_regions_of is called, whose results mean nothing for a smaller disk. The 1
    // leaves at least one usable sector.
    if (disk.sectors < gpt_head_sectors + 1 + gpt_tail_sectors)
        return "a GPT disk needs at least " +
               std::to_string(gpt_head_sectors + 1 + gpt_tail_sectors) + " sectors";
    const gpt_regions r = gpt_regions_of(disk.sectors);
    if (p.first_lba < r.first_usable)
        return "the partition starts at sector " + std::to_string(p.first_lba) +
               ", inside the primary GPT (the first usable sector is " +
               std::to_string(r.first_usable) + ")";
    // last_lba is inclusive, so a partition with both ends equal is one sector long and is
    // accepted.
    if (p.last_lba < p.first_lba) return "the partition ends before it starts";
    if (p.last_lba > r.last_usable)
        return "the partition ends at sector " + std::to_string(p.last_lba) +
               ", inside the backup GPT (the last usable sector is " +
               std::to_string(r.last_usable) + ")";
    if (p.name.size() > gpt_name_units)
        return "the partition name has " + std::to_string(p.name.size()) +
               " UTF-16 units, more than the " + std::to_string(gpt_name_units) +
               " a GPT entry holds";
    return "";
}

// Does no checking of its own; the disk must be one for which gpt_problem returns the empty text.
gpt_sectors make_gpt(const gpt_disk &disk) {
    const gpt_regions r = gpt_regions_of(disk.sectors);
    gpt_sectors out;
    out.head.assign(gpt_head_sectors * SECTOR_SIZE, 0);
    out.tail.assign(gpt_tail_sectors * SECTOR_SIZE, 0);
    out.tail_offset = r.backup_array * SECTOR_SIZE;

    // The protective MBR: one 0xEE entry from sector 1 over the rest of the
    // disk, as far as its 32-bit size reaches.
    const uint32_t protected_sectors =
        static_cast<uint32_t>(std::min<uint64_t>(disk.sectors - 1, 0xFFFFFFFF));
    const auto mbr = make_mbr(1, protected_sectors, mbr_type_protective, 0);
    std::copy(mbr.begin(), mbr.end(), out.head.begin());

    // The entry array, the same in both copies.
    uint8_t *primary_array = out.head.data() + 2 * SECTOR_SIZE;
    put_entry(primary_array, disk.partition);
    const size_t array_bytes = gpt_array_sectors * SECTOR_SIZE;
    // Taken once the entry is in place, over the unused zero entries too.
    const uint32_t array_crc = crc32(primary_array, array_bytes);
    std::copy_n(primary_array, array_bytes, out.tail.begin());

    // The two headers swap their own and alternate positions and point at different arrays, so
    // each gets its own header CRC, while the array CRC is shared.
    put_header(out.head.data() + SECTOR_SIZE, disk, 1, r.backup_header, 2, array_crc);
    put_header(out.tail.data() + gpt_array_sectors * SECTOR_SIZE, disk, r.backup_header, 1,
               r.backup_array, array_crc);
    return out;
}

// Gives no value if any character fails to decode, and an empty name for empty text. The length is
// not limited here; gpt_problem does that.
std::optional<std::u16string> gpt_name_from_utf8(const std::string &text,
                                                 const utf8_decoder &decode) {
    std::u16string units;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const int32_t len = decode(text.data() + i, static_cast<uint32_t>(text.size() - i), &cp);
        // A length of zero is refused as well, since i would never advance.
        if (len <= 0) return std::nullopt;
        i += static_cast<size_t>(len);
        if (cp < 0x10000) {
            units += static_cast<char16_t>(cp);
        } else {
            // Above 0xFFFF a character becomes a surrogate pair and counts as two units of the
            // name: 0x1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
            cp -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (cp >> 10));
            units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return units;
}

}  // namespace qcli
