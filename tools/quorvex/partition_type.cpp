/*
 * Turns the text of a partition type into one form, checks that form against the chosen table, and
 * translates it into the MBR byte or GPT GUID to store. Parsing knows nothing of the table, so
 * partition_type_problem has to be asked before either translation: these don't report a mismatch
 * but fall back to the plain data type.
 */
#include "partition_type.h"

#include "mbr.h"

namespace qcli {

namespace {

constexpr uint8_t mbr_type_esp = 0xEF;
constexpr uint8_t mbr_type_unused = 0x00;
constexpr uint8_t mbr_type_protective = 0xEE;

// Folds the ASCII capitals of text only, whatever the locale, so word must be given in lower case.
bool same_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// One or two hex digits, with or without 0x: the byte, or -1.
int hex_byte(std::string_view text) {
    // Needs more than two characters, so a bare "0x" keeps its prefix and fails at the x. "0x0C"
    // becomes "0C", while "0x123" leaves three digits and is refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 2) return -1;
    int value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        // "EF" gives 14, then 14 * 16 + 15 = 239.
        value = value * 16 + digit;
    }
    return value;
}

// Text in single quotes, appended piece by piece: GCC 12's -Wrestrict takes
// "'" + std::string(text) for an overlapping copy in an optimized i686 build.
std::string quoted(std::string_view text) {
    std::string q;
    q.reserve(text.size() + 2);
    q += '\'';
    q += text;
    q += '\'';
    return q;
}

}  // namespace

// The forms can't be confused: both words are longer than the two digits hex_byte takes, so "da"
// is the byte 0xDA. On a complaint out keeps its old value, as the result is built in a local and
// copied at the end.
std::string parse_partition_type(std::string_view text, partition_type &out) {
    partition_type t;
    if (same_word(text, "esp")) {
        t.given = partition_type::kind::esp;
    } else if (same_word(text, "data")) {
        t.given = partition_type::kind::data;
    } else if (const int byte = hex_byte(text); byte >= 0) {
        // Compared by value, so "0", "00" and "0x0" are all refused.
        if (byte == mbr_type_unused) return "--partition-type 0x00 marks an unused MBR entry";
        if (byte == mbr_type_protective)
            return "--partition-type 0xEE marks the protective MBR of a GPT disk (use --gpt "
                   "for a GPT disk)";
        t.given = partition_type::kind::mbr_byte;
        t.byte = static_cast<uint8_t>(byte);
    } else if (const auto g = parse_guid(text)) {
        if (*g == guid{})
            return "--partition-type 00000000-0000-0000-0000-000000000000 marks an "
                   "unused GPT entry";
        t.given = partition_type::kind::gpt_guid;
        t.type_guid = *g;
    } else {
        return "--partition-type takes esp, data, an MBR type byte (like 0x0C) or a GPT type "
               "GUID (like EBD0A0A2-B9E5-4433-87C0-68B6B72699C7), not " +
               quoted(text);
    }
    out = t;
    return std::string();
}

std::string partition_type_problem(const partition_type &t, table_kind table) {
    switch (table) {
    // Applies to every type, the default data included.
    case table_kind::none: return "--partition-type needs a partition table (--mbr or --gpt)";
    case table_kind::mbr:
        if (t.given == partition_type::kind::gpt_guid)
            return "with --mbr, --partition-type takes esp, data or a type byte (like 0x0C), "
                   "not a GUID";
        return std::string();
    case table_kind::gpt:
        if (t.given == partition_type::kind::mbr_byte)
            return "with --gpt, --partition-type takes esp, data or a GUID, not a type byte";
        return std::string();
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return std::string();
}

uint8_t mbr_type_byte(const partition_type &t, bool fat32) {
    switch (t.given) {
    case partition_type::kind::esp: return mbr_type_esp;
    case partition_type::kind::mbr_byte: return t.byte;
    // Covers data, where the FAT type picks the byte, and also a GUID, which
    // partition_type_problem refuses for an MBR.
    default: return fat32 ? mbr_type_fat32_lba : mbr_type_fat16_lba;
    }
}

guid gpt_type_guid(const partition_type &t) {
    switch (t.given) {
    case partition_type::kind::esp: return gpt_type_esp;
    case partition_type::kind::gpt_guid: return t.type_guid;
    // Covers data whatever its FAT type, and also an MBR byte, which partition_type_problem
    // refuses for a GPT disk.
    default: return gpt_type_basic_data;
    }
}

}  // namespace qcli
