// The GUID partition table that turns an image into a GPT disk image with one
// partition holding the volume: a protective MBR in sector 0, the primary
// header in sector 1 followed by its entry array, and the backup entry array
// and backup header in the disk's last 33 sectors.
//
// Everything here is pure: the caller supplies the GUIDs (random or derived)
// and writes the returned sectors where they belong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qcli {

// A GUID as its 16 bytes in the order GPT stores them: the first three
// fields of the text form little-endian, the last two in text order.
using guid = std::array<uint8_t, 16>;

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" (either case, optionally in
// braces) to its stored bytes; nothing for any other text.
std::optional<guid> parse_guid(std::string_view text);

// The stored bytes as upper-case 8-4-4-4-12 text.
std::string format_guid(const guid &g);

// The 16 bytes (random, or a digest) made into a version-4 GUID of the
// RFC 4122 variant: the version nibble and the variant bits are set, the
// other 122 bits are taken as they are.
guid version4_guid(const std::array<uint8_t, 16> &bits);

// Partition types.
extern const guid gpt_type_esp;         // C12A7328-F81F-11D2-BA4B-00A0C93EC93B
extern const guid gpt_type_basic_data;  // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7

// CRC-32 as GPT, zip and Ethernet use it (reflected polynomial 0xEDB88320,
// initial value and final mask all ones); crc continues an earlier result.
uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc = 0);

constexpr uint32_t gpt_entry_count = 128;
constexpr uint32_t gpt_entry_bytes = 128;
constexpr uint64_t gpt_array_sectors = gpt_entry_count * gpt_entry_bytes / 512;  // 32
constexpr uint64_t gpt_head_sectors = 2 + gpt_array_sectors;  // MBR, header, array: 34
constexpr uint64_t gpt_tail_sectors = gpt_array_sectors + 1;  // backup array, header: 33
constexpr size_t gpt_name_units = 36;                         // UTF-16 units of a name

struct gpt_partition {
    guid type{};
    guid unique{};
    uint64_t first_lba = 0;
    uint64_t last_lba = 0;  // inclusive
    uint64_t attributes = 0;
    std::u16string name;  // at most gpt_name_units units
};

struct gpt_disk {
    uint64_t sectors = 0;  // of the whole disk
    guid disk_guid{};
    gpt_partition partition;
};

// Where the table's parts lie on a disk of disk_sectors sectors.
struct gpt_regions {
    uint64_t first_usable;   // the first sector after the primary array
    uint64_t last_usable;    // the last sector before the backup array
    uint64_t backup_array;   // first sector of the backup entry array
    uint64_t backup_header;  // the disk's last sector
};
gpt_regions gpt_regions_of(uint64_t disk_sectors);

// What keeps the disk from being written as described (the partition
// outside the usable sectors, a name too long, a disk too small), or the
// empty text.
std::string gpt_problem(const gpt_disk &disk);

// The table's sectors of a disk for which gpt_problem is empty.
struct gpt_sectors {
    std::vector<uint8_t> head;  // sectors 0 .. 33: protective MBR, header, entry array
    std::vector<uint8_t> tail;  // the disk's last 33 sectors: backup array, backup header
    uint64_t tail_offset = 0;   // byte position of tail on the disk
};
gpt_sectors make_gpt(const gpt_disk &disk);

// Decodes the UTF-8 character at text (left bytes available): its length
// (1 to 4) with its code point stored, or a negative value when the bytes are
// not well-formed UTF-8.
using utf8_decoder = std::function<int32_t(const char *text, uint32_t left, uint32_t *code_point)>;

// A partition name given as UTF-8 in UTF-16 units; nothing when the text is
// not well-formed UTF-8.  The length is not checked here.
std::optional<std::u16string> gpt_name_from_utf8(const std::string &text,
                                                 const utf8_decoder &decode);

}  // namespace qcli
