// --partition-type: what kind of partition holds the volume, in one form for
// both partition tables: the names both know (esp, data), an MBR type byte
// or a GPT type GUID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gpt.h"

namespace qcli {

struct partition_type {
    enum class kind {
        esp,       // EFI system partition: MBR 0xEF, GPT C12A7328-...
        data,      // a FAT data partition: MBR 0x0C/0x0E by FAT type, GPT basic data
        mbr_byte,  // an MBR type byte as given
        gpt_guid,  // a GPT type GUID as given
    };
    kind given = kind::data;
    uint8_t byte = 0;  // kind::mbr_byte
    guid type_guid{};  // kind::gpt_guid
};

// "esp" or "data" (any case), a type byte in hex ("0xEF", "ef", "0c"), or a
// GUID (text form, braces allowed).  Returns the complaint, or the empty
// text with out set.  Type 0 and the all-zero GUID mark unused entries, and
// 0xEE a GPT disk's protective entry: those are refused.
std::string parse_partition_type(std::string_view text, partition_type &out);

// Which table the type is meant for.
enum class table_kind { none, mbr, gpt };

// Why the type cannot be used with this table (a GUID with an MBR, a byte
// with a GPT, any type without a table), or the empty text.
std::string partition_type_problem(const partition_type &t, table_kind table);

// The MBR type byte of a volume of this FAT type.
uint8_t mbr_type_byte(const partition_type &t, bool fat32);

// The GPT type GUID.
guid gpt_type_guid(const partition_type &t);

}  // namespace qcli
