/*
 * Builds the partition scheme that places one FAT volume inside a GPT disk image. A layout (volume
 * offset and sector count) goes through disk_of, which turns it into a complete disk description;
 * writing the table, the printed summary and the JSON description all start from that, so they
 * agree on sectors and GUIDs. The offset and size rules reserve room before the volume for the
 * protective MBR and the primary table, and 1 MiB after it for the backup. GUIDs come from the
 * options, from the content digest or from random values fixed at construction. The free functions
 * below check or choose the partition's name.
 */
#include "gpt_table.h"

#include <random>

#include "geometry.h"
#include "host_fs.h"
#include "library.h"
#include "text.h"

namespace qcli {

namespace {

constexpr uint64_t mib = 1 << 20;
constexpr uint64_t sectors_per_mib = mib / 512;
constexpr uint64_t partition_alignment = 4096;        // bytes: 4 KiB sectors of modern disks
constexpr uint32_t most_volume_sectors = 0xFFFFFFFF;  // LAB_setcnt is 32 bits

// Sixteen bytes for one purpose from the content digest: each four of them
// an FNV-1a hash of the purpose, the lane and the digest, so the disk's and
// the partition's GUIDs differ and neither shows the digest itself.
std::array<uint8_t, 16> derived_bits(const std::array<uint8_t, 16> &digest,
                                     const std::string &purpose) {
    std::array<uint8_t, 16> bits{};
    for (uint8_t lane = 0; lane < 4; ++lane) {
        uint32_t h = 2166136261u;
        auto fold = [&h](const uint8_t *p, size_t n) {
            for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
        };
        fold(reinterpret_cast<const uint8_t *>(purpose.data()), purpose.size());
        // Without the lane number in the hash, all four groups of four bytes would be equal.
        fold(&lane, 1);
        fold(digest.data(), digest.size());
        // Stored lowest byte first by shifting, so the same digest gives the same GUID whatever
        // the host's byte order.
        for (size_t k = 0; k < 4; ++k) bits[lane * 4u + k] = static_cast<uint8_t>(h >> (8 * k));
    }
    return bits;
}

std::array<uint8_t, 16> random_bits() {
    std::random_device source;  // the system's random source (getrandom, rand_s)
    std::array<uint8_t, 16> bits{};
    for (size_t i = 0; i < bits.size(); i += 4) {
        const uint32_t r = source();
        for (size_t k = 0; k < 4; ++k) bits[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return bits;
}

std::string type_description(const guid &type) {
    if (type == gpt_type_esp) return "EFI system partition";
    if (type == gpt_type_basic_data) return "basic data";
    return "other";
}

class gpt_table : public partition_scheme {
  public:
    explicit gpt_table(const gpt_choice &c) : choice_(c) {
        // Random GUIDs are drawn once, so that the table and the summary agree.
        if (!choice_.derive_guids) {
            // Drawn even when the options name a GUID; disk_guid_of and partition_guid_of then
            // prefer the given one.
            random_disk_guid_ = version4_guid(random_bits());
            random_partition_guid_ = version4_guid(random_bits());
        }
    }

    // 1 MiB: the alignment partitioning tools use.
    uint64_t default_offset() const override { return mib; }
    // An empty result means the offset is acceptable. Both tests matter: 16384 is a multiple of
    // 4096 but lies below the 34 * 512 = 17408 bytes of the table, so the smallest offset that
    // passes is 20480.
    std::string offset_problem(uint64_t offset) const override {
        if (offset % partition_alignment != 0)
            return "with --gpt, --offset must be a multiple of 4096 (the partition starts on "
                   "a 4 KiB boundary)";
        if (offset < gpt_head_sectors * 512)
            return "with --gpt, --offset " + std::to_string(offset) +
                   " leaves fewer than the 34 sectors the protective MBR, the GPT header and "
                   "its entry array need before the partition";
        return std::string();
    }
    // GPT's 64-bit sector numbers hold any volume the library can make.
    uint32_t max_volume_sectors(uint64_t) const override { return most_volume_sectors; }
    std::string size_limit_text(uint64_t) const override {
        return "a FAT volume can be (at most 4294967295 sectors)";
    }
    // A chosen size ends the partition on a 1 MiB boundary, as partitioning
    // tools align partitions (sgdisk remarks on any other end).
    uint32_t preferred_volume_sectors(uint64_t offset, uint32_t sectors) const override {
        // Rounds the partition's end up, not its length, so an offset off the 1 MiB grid still
        // gives an aligned end. With offset 1 MiB and 5000 sectors, first is 2048, the end 7048
        // rounds up to 8192, and the volume grows to 6144 sectors.
        const uint64_t first = offset / 512;
        const uint64_t end =
            (first + sectors + sectors_per_mib - 1) / sectors_per_mib * sectors_per_mib;
        // Near the 32-bit limit the rounded size might not fit the sector count; the size asked
        // for is then kept, with its unaligned end.
        return end - first <= most_volume_sectors ? static_cast<uint32_t>(end - first) : sectors;
    }
    // The number of sectors before the volume: 2048 for an offset of 1 MiB.
    uint32_t hidden_sectors(const disk_layout &d) const override {
        return static_cast<uint32_t>(d.volume_offset / 512);
    }
    // The disk ends 1 MiB after the partition, which holds the backup table.
    // The backup table and its header in the disk's last 1 MiB.
    uint64_t trailing_bytes() const override { return mib; }
    uint64_t disk_bytes(const disk_layout &d) const override {
        // The count is widened before the multiplication; in 32 bits the product would wrap from
        // 8388608 sectors (4 GiB) on. An offset of 1 MiB and 6144 sectors give 5242880 bytes, a
        // disk of 10240 sectors.
        return d.volume_offset + static_cast<uint64_t>(d.volume_sectors) * 512 + mib;
    }
    bool write_table(const std::string &image, const disk_layout &d,
                     std::string &err) const override {
        // The image must already exist, since write_at does not create it. The head goes first; if
        // that write fails the tail is not tried, and err keeps the first failure. Neither write
        // touches the volume: the head ends before the smallest offset that offset_problem
        // accepts, and the tail lies in the trailing 1 MiB.
        const gpt_sectors s = make_gpt(disk_of(d));
        return host::write_at(image, 0, s.head.data(), s.head.size(), err) &&
               host::write_at(image, s.tail_offset, s.tail.data(), s.tail.size(), err);
    }
    std::string summary(const disk_layout &d) const override {
        const gpt_disk disk = disk_of(d);
        const gpt_partition &p = disk.partition;
        return "  GPT disk: " + std::to_string(disk.sectors) + " sectors (" +
               human_bytes(disk.sectors * 512) + "), GUID " + format_guid(disk.disk_guid) +
               "\n  GPT partition 1: sectors " + std::to_string(p.first_lba) + " to " +
               std::to_string(p.last_lba) + ", type " + type_description(p.type) + " (" +
               format_guid(p.type) + "), name \"" + printable(choice_.name) + "\", GUID " +
               format_guid(p.unique) + "\n";
    }

    json describe(const disk_layout &d) const override {
        const gpt_disk disk = disk_of(d);
        const gpt_partition &p = disk.partition;
        const gpt_regions r = gpt_regions_of(disk.sectors);
        const json entry = {{"number", 1},
                            {"type", format_guid(p.type)},
                            {"bootable", false},
                            {"first_sector", p.first_lba},
                            {"last_sector", p.last_lba},
                            {"sectors", p.last_lba - p.first_lba + 1},
                            {"name", choice_.name},
                            {"guid", format_guid(p.unique)}};
        return {{"scheme", "gpt"},
                {"disk_guid", format_guid(disk.disk_guid)},
                {"disk_sectors", disk.sectors},
                {"first_usable_sector", r.first_usable},
                {"last_usable_sector", r.last_usable},
                {"entries", json::array({entry})}};
    }

  private:
    // A GUID from the options wins, then one derived from the digest, then the random one. The
    // derived GUID follows the digest in d, so a layout passed before the digest is filled in
    // would show another GUID than the table written later.
    guid disk_guid_of(const disk_layout &d) const {
        if (choice_.disk_guid) return *choice_.disk_guid;
        if (choice_.derive_guids) return version4_guid(derived_bits(d.content_digest, "disk"));
        return random_disk_guid_;
    }
    guid partition_guid_of(const disk_layout &d) const {
        if (choice_.partition_guid) return *choice_.partition_guid;
        if (choice_.derive_guids)
            return version4_guid(derived_bits(d.content_digest, "partition 1"));
        return random_partition_guid_;
    }
    // The one place where a layout becomes GPT terms. It is worked out anew on each call, which is
    // harmless because the random GUIDs do not change after construction.
    gpt_disk disk_of(const disk_layout &d) const {
        gpt_disk disk;
        disk.sectors = disk_bytes(d) / 512;
        disk.disk_guid = disk_guid_of(d);
        gpt_partition &p = disk.partition;
        p.type = gpt_type_guid(choice_.type);
        p.unique = partition_guid_of(d);
        p.first_lba = d.volume_offset / 512;
        // The end is inclusive: a volume of 6144 sectors at sector 2048 ends at 8191.
        p.last_lba = p.first_lba + d.volume_sectors - 1;
        p.name = choice_.name_units;
        return disk;
    }

    gpt_choice choice_;
    // Both stay all zero in derive mode, where the functions above return before reaching them.
    guid random_disk_guid_{};
    guid random_partition_guid_{};
};

}  // namespace

// An empty result means the name fits, and only then is units assigned; on a complaint it keeps
// its earlier value. The limit counts UTF-16 units, not characters: a character outside the Basic
// Multilingual Plane takes two, so 18 of them fill the 36.
std::string gpt_name_problem(const std::string &name, std::u16string &units) {
    const auto decoded = gpt_name_from_utf8(name, rules().utf8_decode);
    if (!decoded) return "--partition-name " + printable(name) + " is not valid UTF-8";
    if (decoded->size() > gpt_name_units)
        return "--partition-name " + printable(name) + " has " + std::to_string(decoded->size()) +
               " UTF-16 units, more than the " + std::to_string(gpt_name_units) +
               " a GPT entry holds";
    units = *decoded;
    return std::string();
}

std::string default_gpt_name(const partition_type &type, const std::string &label) {
    // Decided by the resolved GUID, so every way of giving the type that ends in the EFI system
    // GUID gets this name, and the volume's label is then ignored.
    if (gpt_type_guid(type) == gpt_type_esp) return "EFI System Partition";
    return label.empty() ? "data" : label;
}

std::unique_ptr<partition_scheme> gpt_partition_table(const gpt_choice &choice) {
    return std::make_unique<gpt_table>(choice);
}

}  // namespace qcli
