/*
 * Places the volume on its disk and writes the table that points to it, through two
 * implementations of one interface. One treats the image as the bare volume and writes nothing;
 * the other puts an MBR in sector 0 and reports its single partition. Neither checks a
 * disk_layout, so the offset has to pass offset_problem and the size stay within
 * max_volume_sectors before the remaining methods are called, as these narrow sector numbers to 32
 * bits.
 */
#include "partition.h"

#include <algorithm>
#include <cstdio>

#include "host_fs.h"
#include "mbr.h"

namespace qcli {

namespace {

// Used here as the count of 32-bit sector numbers, 0 to 4294967295, not as a size in bytes.
constexpr uint64_t four_gib = 1ULL << 32;
constexpr uint32_t most_volume_sectors = 0xFFFFFFFF;  // LAB_setcnt is 32 bits

class no_table : public partition_scheme {
public:
    uint64_t default_offset() const override { return 0; }
    std::string offset_problem(uint64_t) const override { return std::string(); }
    uint32_t max_volume_sectors(uint64_t) const override { return most_volume_sectors; }
    std::string size_limit_text(uint64_t) const override {
        return "a FAT volume can be (at most 4294967295 sectors)";
    }
    // Stays 0 even when the volume starts at a nonzero offset.
    uint32_t hidden_sectors(const disk_layout &) const override { return 0; }
    uint64_t disk_bytes(const disk_layout &d) const override {
        return d.volume_offset + static_cast<uint64_t>(d.volume_sectors) * 512;
    }
    // Succeeds without opening the image, so a caller can treat both schemes alike.
    bool write_table(const std::string &, const disk_layout &, std::string &) const override {
        return true;
    }
    std::string summary(const disk_layout &) const override { return std::string(); }
    json describe(const disk_layout &) const override { return json(nullptr); }
};

class mbr_table : public partition_scheme {
public:
    mbr_table(const partition_type &type, bool active) : type_(type), active_(active) {}
    // 1 MiB: the alignment partitioning tools use.
    uint64_t default_offset() const override { return 1 << 20; }
    std::string offset_problem(uint64_t offset) const override {
        // Offset 0 passes the multiple test, so the second test is what keeps the volume off
        // sector 0.
        if (offset % 512 != 0 || offset < 512)
            return "with --mbr, --offset must be a multiple of 512 of at least 512 (the "
                   "partition table takes sector 0)";
        return std::string();
    }
    // The partition's sectors, its last included, must have 32-bit numbers.
    uint32_t max_volume_sectors(uint64_t offset) const override {
        // At 1 MiB the first sector is 2048, which leaves 4294967296 - 2048 = 4294965248 sectors,
        // the last numbered 4294967295. At offset 512 both limits give 4294967295.
        return static_cast<uint32_t>(
            std::min<uint64_t>(most_volume_sectors, four_gib - offset / 512));
    }
    std::string size_limit_text(uint64_t offset) const override {
        return "a partition at offset " + std::to_string(offset) +
               " of a disk with an MBR partition table can be (its sectors must have 32-bit "
               "numbers)";
    }
    uint32_t hidden_sectors(const disk_layout &d) const override {
        return static_cast<uint32_t>(d.volume_offset / 512);
    }
    uint64_t disk_bytes(const disk_layout &d) const override {
        // Widened before multiplying: 8388608 sectors are already 4 GiB, which a 32-bit product
        // would wrap to 0.
        return d.volume_offset + static_cast<uint64_t>(d.volume_sectors) * 512;
    }
    bool write_table(const std::string &image, const disk_layout &d,
                     std::string &err) const override {
        const auto table =
            make_mbr(first_sector(d), d.volume_sectors, type_of(d), d.content_hash, active_);
        // Replaces just the first 512 bytes; a volume at an accepted offset starts after them.
        return host::write_at(image, 0, table.data(), table.size(), err);
    }
    std::string summary(const disk_layout &d) const override {
        char buf[128];
        // Both ends are inclusive: 204800 sectors from 2048 are shown as 2048 to 206847. The casts
        // match %llu, which takes a 64-bit argument.
        std::snprintf(buf, sizeof buf, "  MBR partition 1: type 0x%02X, sectors %llu to %llu%s\n",
                      type_of(d), static_cast<unsigned long long>(first_sector(d)),
                      static_cast<unsigned long long>(first_sector(d)) + d.volume_sectors - 1,
                      active_ ? ", active" : "");
        return buf;
    }
    json describe(const disk_layout &d) const override {
        char signature[16], type[8];
        std::snprintf(signature, sizeof signature, "0x%08x", d.content_hash);
        std::snprintf(type, sizeof type, "0x%02X", type_of(d));
        const json entry = {{"number", 1},
                            {"type", type},
                            {"bootable", active_},
                            {"first_sector", first_sector(d)},
                            {"last_sector", static_cast<uint64_t>(first_sector(d)) + d.volume_sectors - 1},
                            {"sectors", d.volume_sectors}};
        // The explicit array keeps entries a list although it holds one partition.
        return {{"scheme", "mbr"}, {"disk_signature", signature}, {"entries", json::array({entry})}};
    }

private:
    static uint32_t first_sector(const disk_layout &d) {
        return static_cast<uint32_t>(d.volume_offset / 512);
    }
    // Worked out for each layout, since the byte for data depends on whether the volume is FAT32.
    uint8_t type_of(const disk_layout &d) const { return mbr_type_byte(type_, d.fat32); }

    partition_type type_;
    bool active_;
};

}  // namespace

std::unique_ptr<partition_scheme> no_partition_table() { return std::make_unique<no_table>(); }
std::unique_ptr<partition_scheme> mbr_partition_table(const partition_type &type, bool active) {
    return std::make_unique<mbr_table>(type, active);
}

}  // namespace qcli
