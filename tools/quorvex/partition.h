// How the volume sits on the disk the image holds: with no partition table
// (the image is the volume, at an offset), in one partition of an MBR, or in
// one partition of a GPT disk (gpt_table.h).  The build asks its scheme
// where the volume goes by default, how large it may be, what the volume's
// boot sector must record (hidden sectors), how long the whole disk is, and
// lets it write its table and its lines of the summary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "partition_type.h"
#include "report.h"

namespace qcli {

// The volume as the scheme places it on the disk.
struct disk_layout {
    uint64_t volume_offset = 0;   // bytes from the disk's start
    uint32_t volume_sectors = 0;  // 512-byte sectors
    bool fat32 = false;
    // A hash of what the volume holds (tree, options, fixed time): what a
    // table derives its identifiers from, so the same tree gives the same
    // disk.
    uint32_t content_hash = 0;
    // 128 bits of the same hash, for identifiers as long as GUIDs; its first
    // four bytes are content_hash, little-endian.
    std::array<uint8_t, 16> content_digest{};
};

class partition_scheme {
public:
    virtual ~partition_scheme() = default;
    // Where the volume starts when --offset is not given.
    virtual uint64_t default_offset() const = 0;
    // Why the volume cannot start at this offset, or the empty text.
    virtual std::string offset_problem(uint64_t offset) const = 0;
    // The most sectors a volume at this offset can have.
    virtual uint32_t max_volume_sectors(uint64_t offset) const = 0;
    // The size the table prefers for a volume of at least `sectors` whose
    // size the command chooses (a partition that ends on a boundary); the
    // build takes it when the tree fits it just as well.
    virtual uint32_t preferred_volume_sectors(uint64_t offset, uint32_t sectors) const {
        (void)offset;
        return sectors;
    }
    // How messages say that limit ("a FAT volume can be ...").
    virtual std::string size_limit_text(uint64_t offset) const = 0;
    // The volume's hidden-sectors field: the sectors before it on its disk.
    virtual uint32_t hidden_sectors(const disk_layout &d) const = 0;
    // The whole disk's length in bytes (the image's length).
    virtual uint64_t disk_bytes(const disk_layout &d) const = 0;
    // Bytes the table needs after the volume, at the disk's end (--disk-size
    // gives the volume what is left).
    virtual uint64_t trailing_bytes() const { return 0; }
    // Writes the table into the image file (of disk_bytes already);
    // false with err set.
    virtual bool write_table(const std::string &image, const disk_layout &d,
                             std::string &err) const = 0;
    // Its lines of the summary, each ending in a newline ("" for none).
    virtual std::string summary(const disk_layout &d) const = 0;
    // The table in the --json summary: null for none, otherwise an object
    // with "scheme", the disk's identifier and "entries", one object per
    // partition with at least "number", "type", "first_sector",
    // "last_sector" and "sectors" (512-byte sectors from the disk's start).
    virtual json describe(const disk_layout &d) const = 0;
};

// The image is the volume, at its offset; nothing else is written.
std::unique_ptr<partition_scheme> no_partition_table();
// An MBR with one primary partition of this type holding the volume, marked
// active when asked.
std::unique_ptr<partition_scheme> mbr_partition_table(const partition_type &type,
                                                      bool active = false);

}  // namespace qcli
