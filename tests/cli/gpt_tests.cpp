// Tests of the command's GUID partition table writer: CRC-32 and GUID forms
// against published values, every header and entry field of the sectors it
// makes, and disks assembled from those sectors around a real volume, read
// by sgdisk, sfdisk, fdisk, gdisk, blkid and 7z.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/le.h"
#include "gpt.h"
#include "names/names.h"
#include "partition_type.h"
#include "support.h"

namespace {

using qcli::guid;

// The length comes from the string object, so no terminating zero joins the data; one extra byte
// would change the checksums below.
std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

TEST(GptCrc32, KnownVectors) {
    struct row {
        std::vector<uint8_t> data;
        uint32_t crc;
    };
    // The rows run from no bytes to 16384 zero bytes, which is 128 entries of 128 bytes. Zeros
    // alone still give a nonzero checksum, so an array with no entries in use needs its CRC
    // computed like one in use.
    const row rows[] = {
        {{}, 0x00000000},
        {bytes_of("a"), 0xE8B7BE43},
        {bytes_of("123456789"), 0xCBF43926},
        {bytes_of("The quick brown fox jumps over the lazy dog"), 0x414FA339},
        {std::vector<uint8_t>(16384, 0), 0xAB54D286},  // an empty entry array
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.data.size());
        // For the empty row the length is zero and data() may be null, so crc32 has to give 0
        // without reading through the pointer.
        EXPECT_EQ(qcli::crc32(r.data.data(), r.data.size()), r.crc);
        // Continued over two pieces, the same value.
        const size_t half = r.data.size() / 2;
        // The third argument is the checksum of the bytes before this piece. Nine bytes split into
        // 4 and 5; the single byte of "a" splits into 0 and 1, so there the first call returns 0
        // and the second does all the work, which shows that 0 is the value to start from.
        EXPECT_EQ(qcli::crc32(r.data.data() + half, r.data.size() - half,
                              qcli::crc32(r.data.data(), half)),
                  r.crc);
    }
}

TEST(GptGuid, TextAndStoredForms) {
    struct row {
        const char *text;
        // The first three groups are stored low byte first and the last two in the order written:
        // 00112233-4455-6677-8899-... becomes 33 22 11 00, 55 44, 77 66, 88 99 and so on.
        std::vector<uint8_t> stored;
        const char *canonical;
    };
    // The checks after the loop take rows 0 and 1 by index as the ESP and basic data types, so
    // those two must stay in front.
    const row rows[] = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
         {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9,
          0x3B},
         "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
         {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99,
          0xC7},
         "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}",
         {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
          0xFF},
         "00112233-4455-6677-8899-AABBCCDDEEFF"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        const auto g = qcli::parse_guid(r.text);
        // Fatal on purpose: the next lines dereference g, which is undefined when the text did not
        // parse.
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(std::vector<uint8_t>(g->begin(), g->end()), r.stored);
        // Formatting always gives capitals without braces, so lower-case or braced input does not
        // come back as it was typed, while the sixteen bytes stay the same.
        EXPECT_EQ(qcli::format_guid(*g), r.canonical);
    }
    EXPECT_EQ(qcli::gpt_type_esp, *qcli::parse_guid(rows[0].text));
    EXPECT_EQ(qcli::gpt_type_basic_data, *qcli::parse_guid(rows[1].text));
}

TEST(GptGuid, MalformedTextIsRefused) {
    // The malformed GUIDs stay close to a valid one, so a parser that only counts digits, skips
    // stray characters or ignores its surroundings would let one of them through.
    const char *bad[] = {
        "",
        "C12A7328F81F11D2BA4B00A0C93EC93B",        // no dashes
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93",     // a digit short
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93B0",   // a digit too many
        "C12A7328-F81F-11D2-BA4B0-0A0C93EC93B",    // a dash out of place
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",    // not hex
        "C12A7328-F81F-11D2-BA4B+00A0C93EC93B",    // not a dash
        "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B",   // one brace
        "(C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",  // other brackets
        " C12A7328-F81F-11D2-BA4B-00A0C93EC93B",   // blank
        "C12A7328-F81F-11D2-BA4B-00A0C93EC9 B",
        "esp",
    };
    for (const char *text : bad) EXPECT_FALSE(qcli::parse_guid(text).has_value()) << text;
}

TEST(GptGuid, VersionFourForm) {
    std::array<uint8_t, 16> zeros{}, ones{};
    ones.fill(0xFF);
    // With zeros as input, only the bits the function sets itself show up: the 4 that opens the
    // third group and the 8 that opens the fourth.
    EXPECT_EQ(qcli::format_guid(qcli::version4_guid(zeros)),
              "00000000-0000-4000-8000-000000000000");
    // With ones as input, the bits it clears show up instead: the third group opens with 4 rather
    // than F, and the fourth with B, because the top two bits of that byte are forced to 10.
    EXPECT_EQ(qcli::format_guid(qcli::version4_guid(ones)), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    // Every other bit is kept.
    std::array<uint8_t, 16> bits{};
    // The sixteen values all differ (0x07, 0x18, ... and 0x06 for the last, where 0x106 is cut to
    // a byte), so a byte moved to another place would be noticed as well as a changed one.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(0x11 * i + 7);
    const guid g = qcli::version4_guid(bits);
    // The version digit sits in byte 7, not 6, because the third group is stored low byte first:
    // 0x7E there becomes 0x4E. The fourth group is stored as written, so its marker is in byte 8,
    // where 0x8F keeps its value.
    for (size_t i = 0; i < bits.size(); ++i) {
        if (i == 7)
            EXPECT_EQ(g[i], (bits[i] & 0x0F) | 0x40);
        else if (i == 8)
            EXPECT_EQ(g[i], (bits[i] & 0x3F) | 0x80);
        else
            EXPECT_EQ(g[i], bits[i]) << i;
    }
}

// With the decoder the library uses for names, as the command has it.
std::optional<std::u16string> name_units(const std::string &text) {
    // The lambda only adapts types: the name converter passes a char pointer, the bytes left and a
    // place for the code point, and the library's decoder wants unsigned bytes and an int length.
    // Malformed text comes back as an empty optional.
    return qcli::gpt_name_from_utf8(text, [](const char *s, uint32_t left, uint32_t *cp) {
        return static_cast<int32_t>(
            utf8_decode_char(reinterpret_cast<const uint8_t *>(s), static_cast<int>(left), cp));
    });
}

TEST(GptName, Utf8ToUnits) {
    EXPECT_EQ(*name_units("EFI System Partition"), u"EFI System Partition");
    EXPECT_EQ(*name_units("Daten für Zürich"), u"Daten für Zürich");
    EXPECT_EQ(*name_units("日本"), u"日本");
    // Beyond U+FFFF: a surrogate pair.
    EXPECT_EQ(*name_units("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
    // In order: a byte that never occurs in UTF-8, a sequence cut off by the end of the text, an
    // overlong form of the slash, an encoded surrogate, and a code point above U+10FFFF.
    for (const char *bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(name_units(bad).has_value()) << bad;
}

// --partition-type: one parser for both tables, each form judged against the
// table it is used with.
TEST(PartitionType, FormsAndTables) {
    using kind = qcli::partition_type::kind;
    using table = qcli::table_kind;
    // In rows with a complaint the fields after it are fillers, since the loop moves on before it
    // reads them.
    struct row {
        const char *text;
        const char *complaint;  // a piece of it, or "" for a type taken
        kind given;
        uint8_t mbr_fat16, mbr_fat32;  // the MBR bytes it gives
        const char *gpt;               // the GPT type it gives ("" for none)
    };
    // A number is read as hexadecimal with or without 0x, so "83" gives 0x83 and "c" gives 0x0C.
    // Words are matched without regard to case but not trimmed: "esp " with its blank is refused.
    const row rows[] = {
        {"esp", "", kind::esp, 0xEF, 0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"ESP", "", kind::esp, 0xEF, 0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"data", "", kind::data, 0x0E, 0x0C, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"Data", "", kind::data, 0x0E, 0x0C, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"0xEF", "", kind::mbr_byte, 0xEF, 0xEF, ""},
        {"0x0b", "", kind::mbr_byte, 0x0B, 0x0B, ""},
        {"83", "", kind::mbr_byte, 0x83, 0x83, ""},
        {"c", "", kind::mbr_byte, 0x0C, 0x0C, ""},
        {"0fc63daf-8483-4772-8e79-3d69d8477de4", "", kind::gpt_guid, 0, 0,
         "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", "", kind::gpt_guid, 0, 0,
         "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"0x00", "unused MBR entry", kind::data, 0, 0, ""},
        {"0", "unused MBR entry", kind::data, 0, 0, ""},
        {"0xEE", "protective MBR", kind::data, 0, 0, ""},
        {"00000000-0000-0000-0000-000000000000", "unused GPT entry", kind::data, 0, 0, ""},
        {"0x", "takes esp, data, an MBR type byte", kind::data, 0, 0, ""},
        {"0x100", "takes esp, data, an MBR type byte", kind::data, 0, 0, ""},
        {"linux", "not 'linux'", kind::data, 0, 0, ""},
        {"", "takes esp, data", kind::data, 0, 0, ""},
        {"esp ", "takes esp, data", kind::data, 0, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        qcli::partition_type t;
        // An empty string means the type was taken and t is filled in; other text is the
        // complaint, of which the row holds only a piece so that the rest of the wording may
        // change.
        const std::string complaint = qcli::parse_partition_type(r.text, t);
        if (*r.complaint) {
            EXPECT_NE(complaint.find(r.complaint), std::string::npos) << complaint;
            continue;
        }
        ASSERT_EQ(complaint, "");
        EXPECT_EQ(t.given, r.given);
        // A partition type makes no sense without a partition table, so even a well-formed one is
        // a problem there.
        EXPECT_NE(qcli::partition_type_problem(t, table::none), "");
        // The words esp and data suit both tables. A type byte has no GPT counterpart and a GUID
        // has no MBR counterpart, so those two forms are each accepted by one table only.
        const bool mbr_form = r.given != kind::gpt_guid;
        const bool gpt_form = r.given != kind::mbr_byte;
        EXPECT_EQ(qcli::partition_type_problem(t, table::mbr).empty(), mbr_form);
        EXPECT_EQ(qcli::partition_type_problem(t, table::gpt).empty(), gpt_form);
        if (mbr_form) {
            // The second argument tells whether the volume is FAT32. It matters for data, which
            // gives 0x0E without it and 0x0C with it; esp and explicit bytes give the same value
            // both ways.
            EXPECT_EQ(qcli::mbr_type_byte(t, false), r.mbr_fat16);
            EXPECT_EQ(qcli::mbr_type_byte(t, true), r.mbr_fat32);
        }
        if (gpt_form) EXPECT_EQ(qcli::format_guid(qcli::gpt_type_guid(t)), r.gpt);
    }
}

// A disk of the given size with its one partition from first to last.
qcli::gpt_disk disk_of(uint64_t sectors, uint64_t first, uint64_t last,
                       std::u16string name = u"EFI System Partition") {
    qcli::gpt_disk d;
    d.sectors = sectors;
    // Both GUIDs are fixed, not random, because the reader tests look for their text in the output
    // of the tools.
    d.disk_guid = *qcli::parse_guid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF");
    d.partition.type = qcli::gpt_type_esp;
    d.partition.unique = *qcli::parse_guid("12345678-9ABC-4DEF-8123-456789ABCDEF");
    d.partition.first_lba = first;
    // The last sector belongs to the partition, so its length is last - first + 1.
    d.partition.last_lba = last;
    d.partition.name = std::move(name);
    return d;
}

TEST(GptProblem, PartitionMustLieInTheUsableSectors) {
    struct row {
        qcli::gpt_disk disk;
        const char *problem;  // a piece of the complaint, or "" for none
    };
    // The MBR, the primary header and 32 sectors of entries fill sectors 0 to 33, and the backup
    // fills the last 33. On 4096 sectors that leaves 34 to 4062 usable, so 33 and 4063 are the
    // nearest refused values. The smallest disk is 34 + 1 + 33 = 68 sectors, with room for a
    // partition of one sector.
    const row rows[] = {
        {disk_of(4096, 2048, 4096 - 34), ""},
        {disk_of(4096, 34, 4096 - 34), ""},
        {disk_of(4096, 33, 4096 - 34), "inside the primary GPT"},
        {disk_of(4096, 2048, 4096 - 33), "inside the backup GPT"},
        {disk_of(4096, 2048, 2047), "ends before it starts"},
        {disk_of(67, 34, 34), "at least 68 sectors"},
        {disk_of(68, 34, 34), ""},
        {disk_of(4096, 2048, 4000, std::u16string(36, u'x')), ""},
        {disk_of(4096, 2048, 4000, std::u16string(37, u'x')), "37 UTF-16 units"},
    };
    for (const row &r : rows) {
        const std::string p = qcli::gpt_problem(r.disk);
        if (*r.problem == 0)
            EXPECT_EQ(p, "");
        else
            EXPECT_NE(p.find(r.problem), std::string::npos) << p;
    }
}

// Every field of the protective MBR, both headers and the entry, read back
// from the bytes at their published positions.
TEST(GptSectors, HeaderAndEntryFields) {
    // The sizes surround the point where the protective entry runs out of bits: 2^32 sectors give
    // a count of 0xFFFFFFFF, which just fits, and one sector more has to be capped. No disk is
    // written here, so 2^40 sectors cost nothing.
    const uint64_t sizes[] = {4096 + 2048, uint64_t{1} << 32, (uint64_t{1} << 32) + 1,
                              (uint64_t{1} << 32) + 4095, uint64_t{1} << 40};
    for (const uint64_t sectors : sizes) {
        SCOPED_TRACE("disk of " + std::to_string(sectors) + " sectors");
        // The partition stops 2048 sectors short of the disk's end; on the smallest size, 6144
        // sectors, it covers 2048 to 4095.
        const qcli::gpt_disk disk = disk_of(sectors, 2048, sectors - 2049);
        ASSERT_EQ(qcli::gpt_problem(disk), "");
        const qcli::gpt_sectors s = qcli::make_gpt(disk);
        // The head is the MBR, the header and 32 sectors of entries. The tail has no MBR and holds
        // the entries before the header, so that the backup header lands on the disk's last
        // sector.
        ASSERT_EQ(s.head.size(), 34u * 512);
        ASSERT_EQ(s.tail.size(), 33u * 512);
        EXPECT_EQ(s.tail_offset, (sectors - 33) * 512);

        // Protective MBR: no boot code, no signature, one 0xEE entry from
        // sector 1, its size capped at 32 bits.
        const uint8_t *protective = s.head.data();
        // ASSERT in the byte loops ends the test at the first wrong byte; EXPECT could print a
        // failure for thousands of them.
        for (size_t i = 0; i < mbr::PARTITION_TABLE; ++i) ASSERT_EQ(protective[i], 0) << i;
        const uint8_t *pe = protective + mbr::PARTITION_TABLE;
        EXPECT_EQ(pe[mbr::STATUS], 0x00);
        // Head 0, sector 2, cylinder 0 is the CHS address of LBA 1, as CHS sectors count from 1.
        EXPECT_EQ(std::vector<uint8_t>(pe + mbr::CHS_FIRST, pe + mbr::CHS_FIRST + 3),
                  (std::vector<uint8_t>{0x00, 0x02, 0x00}));
        EXPECT_EQ(pe[mbr::TYPE], 0xEE);
        EXPECT_EQ(ld32(pe + mbr::LBA_FIRST), 1u);
        EXPECT_EQ(ld32(pe + mbr::SECTOR_COUNT), std::min<uint64_t>(sectors - 1, 0xFFFFFFFF));
        for (size_t i = mbr::PARTITION_TABLE + mbr::ENTRY_SIZE; i < mbr::SIGNATURE; ++i)
            ASSERT_EQ(protective[i], 0) << i;
        EXPECT_EQ(ld16(protective + mbr::SIGNATURE), 0xAA55);

        // The head's entries start at sector 2, after the MBR and the header; the tail's start at
        // its first byte.
        const uint8_t *array = s.head.data() + 2 * 512;
        EXPECT_EQ(std::memcmp(array, s.tail.data(), 32 * 512), 0) << "the two arrays differ";
        const uint32_t array_crc = qcli::crc32(array, 32 * 512);

        struct copy {
            const uint8_t *header;
            uint64_t my_lba, alternate_lba, entries_lba;
        };
        // The two headers name each other: my_lba and alternate_lba change places, and each points
        // to its own array. On 6144 sectors the backup header is at 6143 and its entries start at
        // 6111.
        const copy copies[] = {{s.head.data() + 512, 1, sectors - 1, 2},
                               {s.tail.data() + 32 * 512, sectors - 1, 1, sectors - 33}};
        for (const copy &c : copies) {
            SCOPED_TRACE("header at " + std::to_string(c.my_lba));
            const uint8_t *h = c.header;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(h), 8), "EFI PART");
            EXPECT_EQ(ld32(h + gpt_header::REVISION), 0x00010000u);
            EXPECT_EQ(ld32(h + gpt_header::HEADER_SIZE), 92u);
            // The header's checksum is computed with its own field set to zero, so the test clears
            // that field in a copy before it computes the value again. Only the header's bytes
            // count, not the rest of the sector.
            std::vector<uint8_t> zeroed(h, h + gpt_header::SIZE);
            st32(zeroed.data() + gpt_header::HEADER_CRC, 0);
            EXPECT_EQ(ld32(h + gpt_header::HEADER_CRC), qcli::crc32(zeroed.data(), zeroed.size()));
            EXPECT_EQ(ld32(h + gpt_header::RESERVED), 0u);
            EXPECT_EQ(ld64(h + gpt_header::MY_LBA), c.my_lba);
            EXPECT_EQ(ld64(h + gpt_header::ALTERNATE_LBA), c.alternate_lba);
            EXPECT_EQ(ld64(h + gpt_header::FIRST_USABLE), 34u);
            // The usable range is that of the disk, not of the partition, and is the same in both
            // headers: 34 to 6110 on 6144 sectors.
            EXPECT_EQ(ld64(h + gpt_header::LAST_USABLE), sectors - 34);
            EXPECT_EQ(std::memcmp(h + gpt_header::DISK_GUID, disk.disk_guid.data(), 16), 0);
            EXPECT_EQ(ld64(h + gpt_header::ENTRIES_LBA), c.entries_lba);
            EXPECT_EQ(ld32(h + gpt_header::ENTRY_COUNT), 128u);
            EXPECT_EQ(ld32(h + gpt_header::ENTRY_SIZE), 128u);
            // One value serves both headers because the two arrays were found equal above.
            EXPECT_EQ(ld32(h + gpt_header::ENTRIES_CRC), array_crc);
            for (size_t i = gpt_header::SIZE; i < 512; ++i) ASSERT_EQ(h[i], 0) << i;
        }

        // The entry: type, unique GUID, inclusive LBAs, no attributes, the
        // name in UTF-16LE padded with zeros; the other 127 entries empty.
        EXPECT_EQ(std::memcmp(array, qcli::gpt_type_esp.data(), 16), 0);
        EXPECT_EQ(std::memcmp(array + gpt_entry::UNIQUE_GUID, disk.partition.unique.data(), 16), 0);
        EXPECT_EQ(ld64(array + gpt_entry::FIRST_LBA), 2048u);
        EXPECT_EQ(ld64(array + gpt_entry::LAST_LBA), sectors - 2049);
        EXPECT_EQ(ld64(array + gpt_entry::ATTRIBUTES), 0u);
        const std::u16string name = u"EFI System Partition";
        // Units past the end of the name are expected to be zero, so leftovers in the padding fail
        // here too.
        for (size_t i = 0; i < gpt_entry::NAME_UNITS; ++i)
            EXPECT_EQ(ld16(array + gpt_entry::NAME + 2 * i), i < name.size() ? name[i] : 0) << i;
        for (size_t i = gpt_entry::SIZE; i < 32 * 512; ++i) ASSERT_EQ(array[i], 0) << i;
    }
}

// A 36-unit name fills the field to its end, with no terminating zero.
TEST(GptSectors, NameOfThirtySixUnits) {
    const std::u16string name = u"ÄÖÜ456789012345678901234567890123456";
    // The three umlauts take one UTF-16 unit each, like the 33 digits after them. The check guards
    // the premise: a shorter name would leave room for a zero and no longer reach the field's end.
    ASSERT_EQ(name.size(), 36u);
    const auto s = qcli::make_gpt(disk_of(8192, 2048, 4095, name));
    const uint8_t *entry = s.head.data() + 1024;
    for (size_t i = 0; i < 36; ++i) EXPECT_EQ(ld16(entry + gpt_entry::NAME + 2 * i), name[i]);
}

// --- Disks assembled from the writer's sectors around a real volume ---------

struct assembled {
    std::string image;
    qcli::gpt_disk disk;
};

// A FAT volume of volume_sectors at sector 2048 holding one file, with the
// GPT around it; the disk ends 2048 sectors after the volume.
assembled assemble(const qt::TempDir &tmp, const std::string &name, uint32_t volume_sectors) {
    assembled a;
    a.image = tmp.file(name);
    fsys_ops *ops = GetInterface();
    qt::LogCapture quiet;
    // The volume starts at byte 2048 * 512 = 1048576, which leaves the sectors before it free for
    // the head written below.
    part_info p = qt::make_part(a.image, volume_sectors, 2048 * 512, 0, "ESP");
    fsys_volume *v = ops->fsys_init(&p);
    EXPECT_NE(v, nullptr);
    // ASSERT needs a function that returns void, so the helper records the failure with EXPECT and
    // then returns early, before it would use the null pointer.
    if (!v) return a;
    // Parents come first: /EFI has to exist before /EFI/BOOT is made in it.
    EXPECT_EQ(ops->fsys_mkdir(v, "/EFI"), 0);
    EXPECT_EQ(ops->fsys_mkdir(v, "/EFI/BOOT"), 0);
    fsys_file *f = ops->fsys_open(v, "/EFI/BOOT/BOOTX64.EFI");
    EXPECT_NE(f, nullptr);
    const char data[] = "MZ not really a program";
    // sizeof counts the terminating zero, so the file holds 24 bytes, not 23.
    EXPECT_EQ(ops->fsys_write(data, 1, sizeof data, f), sizeof data);
    ops->fsys_close(f);
    // The volume is closed before the image is opened again below, so the library has finished
    // with the file when the GPT goes in.
    EXPECT_EQ(ops->fsys_exit(v), 0);

    // For a volume of 65536 sectors the disk has 69632 and the partition covers 2048 to 67583.
    a.disk =
        disk_of(2048 + uint64_t{volume_sectors} + 2048, 2048, 2048 + uint64_t{volume_sectors} - 1);
    const qcli::gpt_sectors s = qcli::make_gpt(a.disk);
    // Mode r+b writes into the existing file; wb would cut it to nothing and lose the volume just
    // built.
    FILE *out = std::fopen(a.image.c_str(), "r+b");
    EXPECT_NE(out, nullptr);
    if (!out) return a;
    EXPECT_EQ(std::fwrite(s.head.data(), 1, s.head.size(), out), s.head.size());
    // The tail ends exactly at the disk's last byte, so writing it also gives the file at least
    // the disk's full length, which the tools need to find the backup at the end.
    EXPECT_EQ(fseeko(out, static_cast<off_t>(s.tail_offset), SEEK_SET), 0);
    EXPECT_EQ(std::fwrite(s.tail.data(), 1, s.tail.size(), out), s.tail.size());
    // Buffered bytes may reach the file only at the close, so a failed write can first show here.
    EXPECT_EQ(std::fclose(out), 0);
    return a;
}

// sgdisk -v finds nothing: "No problems found", and no caution or warning
// but the one about a partition whose end is not on a 1 MiB boundary, which
// only some volume sizes can avoid.
::testing::AssertionResult sgdisk_finds_no_problem(const std::string &image) {
    const qt::CmdResult r = qt::run("sgdisk -v " + qt::sh_quote(image));
    std::string rest = r.out;
    const std::string unaligned_end =
        "Caution: Partition 1 doesn't end on a 2048-sector boundary. This may\n"
        "result in problems with some disk encryption tools.";
    // Only this exact message is removed, and only once; another caution still trips the search
    // below.
    if (const size_t at = rest.find(unaligned_end); at != std::string::npos)
        rest.erase(at, unaligned_end.size());
    // The words are matched without their first letter so that both "Caution" and "caution", or
    // "Warning" and "warning", count.
    if (r.status == 0 && rest.find("No problems found") != std::string::npos &&
        rest.find("aution") == std::string::npos && rest.find("arning") == std::string::npos &&
        rest.find("ERROR") == std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sgdisk -v:\n" << r.out;
}

// The text with every run of blanks made one blank.
std::string squeezed(const std::string &s) {
    std::string out;
    // A blank is dropped only when the last character kept is a blank. Tabs and line ends stay, so
    // columns close up but lines do not run together.
    for (const char c : s)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

TEST(GptReaders, AssembledDiskIsAccepted) {
    qt::TempDir tmp;
    // The first size ends the partition on a 2048-sector boundary (2048 + 65536 = 33 * 2048). The
    // second goes one sector past a boundary and so brings out the caution that the sgdisk check
    // takes away.
    for (const uint32_t volume_sectors : {65536u, 1048577u}) {
        SCOPED_TRACE(volume_sectors);
        const assembled a = assemble(tmp, "disk.img", volume_sectors);
        const std::string img = qt::sh_quote(a.image);
        const uint64_t last = 2048 + uint64_t{volume_sectors} - 1;
        EXPECT_TRUE(sgdisk_finds_no_problem(a.image));

        qt::CmdResult r = qt::run("sfdisk --verify " + img);
        EXPECT_EQ(r.status, 0) << r.out;
        r = qt::run("sfdisk -d " + img);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("label: gpt"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("label-id: 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("first-lba: 34\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("last-lba: " + std::to_string(a.disk.sectors - 34) + "\n"),
                  std::string::npos)
            << r.out;
        // sfdisk pads the size to twelve columns, so the blanks depend on the number: seven before
        // 65536, five before 1048577.
        EXPECT_NE(r.out.find("start=        2048, size=" +
                             std::string(12 - std::to_string(volume_sectors).size(), ' ') +
                             std::to_string(volume_sectors) +
                             ", type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                             "uuid=12345678-9ABC-4DEF-8123-456789ABCDEF, "
                             "name=\"EFI System Partition\""),
                  std::string::npos)
            << r.out;

        r = qt::run("gdisk -l " + img + " </dev/null");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("GPT: present"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("MBR: protective"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("EF00  EFI System Partition"), std::string::npos) << r.out;

        r = qt::run("fdisk -l " + img);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Disklabel type: gpt"), std::string::npos) << r.out;
        // fdisk sets its column widths by the content, hence the squeezed text. The blanks around
        // the start, end and sector count keep a number from matching inside a longer one.
        EXPECT_NE(squeezed(r.out).find(" 2048 " + std::to_string(last) + " " +
                                       std::to_string(volume_sectors) + " "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("EFI System"), std::string::npos) << r.out;

        r = qt::run("blkid -p " + img);
        EXPECT_NE(r.out.find("PTTYPE=\"gpt\""), std::string::npos) << r.out;
        // blkid prints the GUID in lower case, unlike sfdisk and 7z.
        EXPECT_NE(r.out.find("PTUUID=\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff\""), std::string::npos)
            << r.out;

        // 7z takes the disk apart: the GPT, the partition at 1 MiB, and the
        // volume inside it with its files.
        r = qt::run("7z l -slt " + img);
        EXPECT_EQ(r.status, 0) << r.out;
        for (const char *line : {"Type = GPT\n", "ID = 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF\n",
                                 "Path = 0.EFI System Partition.img\n", "Offset = 1048576\n",
                                 "ID = 12345678-9ABC-4DEF-8123-456789ABCDEF\n", "Label = ESP\n",
                                 "Path = EFI/BOOT/BOOTX64.EFI\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        EXPECT_TRUE(qt::fsck_clean(a.image, 2048 * 512));
        // mdir lists the short name padded to eight columns, then a blank, then the extension,
        // which makes two blanks after the seven letters of BOOTX64.
        r = qt::run("mdir -/ " + qt::mtools_image(a.image, 2048 * 512) + " ::/");
        EXPECT_NE(r.out.find("BOOTX64  EFI"), std::string::npos) << r.out;
    }
}

// A primary header with one byte changed is found out by sgdisk, which
// rebuilds it from the backup: the backup is a complete, checked copy.
TEST(GptReaders, DamagedPrimaryHeaderIsRecoveredFromTheBackup) {
    qt::TempDir tmp;
    const assembled a = assemble(tmp, "disk.img", 65536);
    // The MBR, the primary header and its entries as first written, kept to compare with what
    // sgdisk restores.
    const std::vector<uint8_t> original = qt::read_at(a.image, 0, 34 * 512);
    struct damage {
        size_t at;  // byte position in the disk
        const char *what;
        const char *report;  // what sgdisk -v says of it
    };
    // The first three positions lie in the header at sector 1, the last in the entry array at
    // sector 2. The array has its own checksum, so damage there is reported against the partition
    // table while the header still reads as sound.
    const damage rows[] = {
        {512 + 60, "the disk GUID", "Main header: ERROR\nBackup header: OK\n"},
        {512 + 40, "the first usable sector", "Main header: ERROR\nBackup header: OK\n"},
        {512 + 2, "the signature", "Main header: ERROR\nBackup header: OK\n"},
        {1024 + 32, "the entry's first sector",
         "Main partition table: ERROR\nBackup partition table: OK\n"}};
    for (const damage &d : rows) {
        SCOPED_TRACE(d.what);
        // Each row starts from a new copy over the same name, so the damage of one row does not
        // carry into the next.
        const std::string copy = tmp.file("damaged.img");
        ASSERT_EQ(qt::run("cp --sparse=always " + qt::sh_quote(a.image) + " " + qt::sh_quote(copy))
                      .status,
                  0);
        std::vector<uint8_t> b = qt::read_at(copy, d.at, 1);
        ASSERT_EQ(b.size(), 1u);
        // Flipping one bit changes the byte whatever it held: the first usable sector goes from 34
        // to 50, the entry's first sector from 2048 to 2064.
        b[0] ^= 0x10;
        FILE *f = std::fopen(copy.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(d.at), SEEK_SET);
        std::fwrite(b.data(), 1, 1, f);
        // The close hands the changed byte to the file before sgdisk opens it.
        std::fclose(f);

        qt::CmdResult r = qt::run("sgdisk -v " + qt::sh_quote(copy));
        EXPECT_NE(r.out.find(d.report), std::string::npos) << r.out;
        EXPECT_FALSE(sgdisk_finds_no_problem(copy));
        // sgdisk rewrites the table from what it loaded: the backup.
        r = qt::run("sgdisk -e " + qt::sh_quote(copy));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(sgdisk_finds_no_problem(copy));
        // Byte for byte the same, so the repaired header keeps the original GUIDs, ranges and
        // checksums and the protective MBR is unchanged too.
        EXPECT_EQ(qt::read_at(copy, 0, 34 * 512), original);
    }
}

// The table of a disk beyond 2^32 sectors: 64-bit LBAs in the headers and
// the entry, the protective entry capped.
TEST(GptReaders, DiskBeyondThirtyTwoBitSectors) {
    qt::TempDir tmp;
    const std::string img = tmp.file("big.img");
    // The largest count that fits 32 bits. Starting at sector 2048, the partition ends at
    // 4294969342, which no longer fits, so a last LBA cut to 32 bits would show.
    const uint64_t volume = 0xFFFFFFFF;
    const qcli::gpt_disk disk = disk_of(2048 + volume + 2048, 2048, 2048 + volume - 1);
    const qcli::gpt_sectors s = qcli::make_gpt(disk);
    FILE *out = std::fopen(img.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(s.head.data(), 1, s.head.size(), out);
    // Seeking over the gap leaves a hole where the file system supports it: the file is about 2
    // TiB long, but little more than the 67 sectors written takes up space. No volume is made, as
    // only the table is read.
    fseeko(out, static_cast<off_t>(s.tail_offset), SEEK_SET);
    std::fwrite(s.tail.data(), 1, s.tail.size(), out);
    std::fclose(out);
    EXPECT_TRUE(sgdisk_finds_no_problem(img));
    const qt::CmdResult r = qt::run("sfdisk -d " + qt::sh_quote(img));
    // The size has ten digits, so two blanks fill the twelve columns.
    EXPECT_NE(r.out.find("start=        2048, size=  4294967295,"), std::string::npos) << r.out;
    // Checks that the hole stayed one; otherwise the test would need terabytes of real space.
    EXPECT_LT(qt::disk_usage(img), 1 << 20);
}

}  // namespace
