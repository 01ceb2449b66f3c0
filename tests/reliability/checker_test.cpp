// The structural checker against fsck.fat: on images the library built both
// must find nothing; on copies with one deliberate inconsistency both must
// report it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <unistd.h>

#include "checker.h"
#include "common/layout.h"
#include "platform/seams.h"
#include "scenario.h"
#include "support.h"

namespace {

// Byte-level access to a copy of an image, with the geometry the checker
// found in the original.
struct Patch {
    // Writes and get8 go to this copy, while v keeps describing the untouched original, so v.fat
    // does not show earlier patches.
    std::string path;
    const fatcheck::Volume &v;

    // Overwrites n bytes in place and leaves the rest of the file as it was. A failed ASSERT
    // returns from put alone, so the caller carries on with its next patch.
    void put(uint64_t pos, const void *bytes, size_t n) const {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(pos)), static_cast<ssize_t>(n));
        ::close(fd);
    }
    void put8(uint64_t pos, uint8_t b) const { put(pos, &b, 1); }
    void put16(uint64_t pos, uint32_t x) const {
        uint8_t b[2] = {uint8_t(x), uint8_t(x >> 8)};
        put(pos, b, 2);
    }
    void put32(uint64_t pos, uint32_t x) const {
        uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
        put(pos, b, 4);
    }
    uint8_t get8(uint64_t pos) const {
        uint8_t b = 0;
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0 && ::pread(fd, &b, 1, static_cast<off_t>(pos)) != 1) b = 0;
        ::close(fd);
        return b;
    }
    // Image position of a FAT entry. With offset 0, 32 reserved sectors and FAT32, entry 5 of copy
    // 0 lies at 32 * 512 + 5 * 4 = 16404; on FAT16 an entry takes 2 bytes instead of 4.
    uint64_t fat_pos(uint32_t copy, uint32_t cluster) const {
        return v.offset + uint64_t(v.reserved_sectors) * 512 + uint64_t(copy) * v.fat_sectors * 512 +
               uint64_t(cluster) * (v.fat_bits / 8);
    }
    // Sets a FAT entry in the given copy, or in every copy for copy < 0.
    void fat(uint32_t cluster, uint32_t value, int copy = -1) const {
        // Patching every copy alike keeps the copies equal, so the chain damage itself is what
        // gets reported and not a difference between copies.
        for (uint32_t c = 0; c < v.num_fats; ++c) {
            if (copy >= 0 && c != static_cast<uint32_t>(copy)) continue;
            if (v.fat_bits == 32) put32(fat_pos(c, cluster), value);
            else put16(fat_pos(c, cluster), value);
        }
    }
    uint32_t eoc() const { return v.fat_bits == 32 ? 0x0FFFFFFF : 0xFFFF; }
    // Follows v.fat, the original table, so the walk ends even after the copy's chain was patched.
    // On FAT16 with 5 -> 6 -> 0xFFFF it returns 6.
    uint32_t last_of_chain(uint32_t c) const {
        const uint32_t eoc_min = v.fat_bits == 32 ? 0x0FFFFFF8u : 0xFFF8u;
        while (v.fat_entry(c) >= 2 && v.fat_entry(c) < eoc_min) c = v.fat_entry(c);
        return c;
    }
    // Clusters are numbered from 2, so the highest is cluster_count + 1. The search starts there,
    // returns 0 when nothing is free, and gives the same cluster on repeated calls because patches
    // do not reach v.
    uint32_t free_cluster() const {
        for (uint32_t c = v.cluster_count + 1; c >= 2; --c)
            if (v.fat_entry(c) == 0) return c;
        return 0;
    }
    const fatcheck::Entry &entry(const std::string &p) const {
        const fatcheck::Entry *e = v.find(p);
        if (!e) throw std::runtime_error("no entry " + p);
        return *e;
    }
    // Cluster 0x00012345 is stored as 0x0001 in the high field and 0x2345 in the low one. The FAT
    // is left alone; a caller that needs a matching chain patches it separately.
    void set_cluster(const fatcheck::Entry &e, uint32_t c) const {
        put16(e.entry_pos + dir_entry::CLUSTER_HI, c >> 16);
        put16(e.entry_pos + dir_entry::CLUSTER_LO, c & 0xFFFF);
    }
    void set_size(const fatcheck::Entry &e, uint32_t s) const { put32(e.entry_pos + dir_entry::FILE_SIZE, s); }
    // Reaches only the directory's first cluster, since the chain is not followed. Slots 0 and 1
    // of a subdirectory are "." and "..".
    uint64_t dir_slot(const fatcheck::Entry &dir, uint32_t slot) const {
        return v.cluster_pos(dir.first_cluster) + uint64_t(slot) * 32;
    }
};

// One row of the table below; apply makes its change on a fresh copy. Rows that need the flags set
// them by position.
struct Corruption {
    const char *name;
    std::function<void(const Patch &)> apply;
    bool fat32_only = false;
    // Problems fsck.fat does not look for: entries behind an end-of-directory
    // mark (readers that stop there lose them) and invalid time stamps.
    bool fsck_silent = false;
};

const std::string kReports = "/docs/reports";
// Holds 6101 bytes after the scenario. The size rows move that by one cluster: with 512-byte
// clusters the chain has 12, while 6101 + 512 bytes would need 13 and 6101 - 512 only 11.
const std::string kAnnual = "/docs/reports/Annual report 2024.txt";
const std::string kJapanese = "/docs/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.dat";

const Corruption kCorruptions[] = {
    {"sectors per cluster not a power of two", [](const Patch &p) { p.put8(p.v.offset + bs::SEC_PER_CLUS, 3); }},
    {"FAT copies differ", [](const Patch &p) { p.fat(p.entry(kAnnual).first_cluster, 0, 1); }},
    {"file size beyond its chain",
     [](const Patch &p) { p.set_size(p.entry(kAnnual), p.entry(kAnnual).size + p.v.cluster_bytes); }},
    {"chain longer than the file size",
     [](const Patch &p) { p.set_size(p.entry(kAnnual), p.entry(kAnnual).size - p.v.cluster_bytes); }},
    {"empty file owns a cluster",
     [](const Patch &p) {
         uint32_t c = p.free_cluster();
         // The end mark makes this a proper one-cluster chain, so the fault is that a file of size
         // 0 points to it and not a link into free space.
         p.fat(c, p.eoc());
         p.set_cluster(p.entry("/NOTES"), c);
     }},
    {"two files share a cluster",
     [](const Patch &p) {
         const auto &a = p.entry("/docs/reports/left.bin");
         const auto &b = p.entry("/docs/reports/right.bin");
         // right.bin's chain continues into left.bin's first cluster.
         p.fat(p.last_of_chain(b.first_cluster), a.first_cluster);
     }},
    {"chain runs into a free cluster", [](const Patch &p) { p.fat(p.entry(kAnnual).first_cluster, p.free_cluster()); }},
    {"chain loops",
     [](const Patch &p) {
         uint32_t first = p.entry(kAnnual).first_cluster;
         // Without an end mark the chain returns to its start, so a reader that just follows the
         // links would never finish.
         p.fat(p.last_of_chain(first), first);
     }},
    {"FAT entry outside the volume",
     [](const Patch &p) { p.fat(p.entry(kAnnual).first_cluster, p.v.cluster_count + 8); }},
    {"cluster in use by nothing", [](const Patch &p) { p.fat(p.free_cluster(), p.eoc()); }},
    {"long-name checksum", [](const Patch &p) {
         const auto &e = p.entry(kJapanese);
         // k = 1 is the slot right before the short entry. The same XOR in each slot keeps the
         // slots in agreement with one another but no longer with the short name; a non-zero mask
         // guarantees a change.
         for (uint32_t k = 1; k <= e.lfn_slots; ++k) p.put8(e.entry_pos - SLOT_SIZE * k + lfn_entry::CHECKSUM, p.get8(e.entry_pos - SLOT_SIZE * k + lfn_entry::CHECKSUM) ^ 0x5A);
     }},
    {"long-name ordinal", [](const Patch &p) {
         const auto &e = p.entry(kJapanese);
         p.put8(e.entry_pos - 32, 0x03);  // the last entry before the short one is ordinal 1
     }},
    {"long name without its short entry", [](const Patch &p) {
         const auto &e = p.entry("/docs/a.txt");
         p.put8(e.entry_pos + dir_entry::ATTR, 0x0F);  // the short entry becomes a stray long-name entry
     }},
    {"duplicate short name", [](const Patch &p) {
         const auto &a = p.entry("/docs/reports/left.bin");
         const auto &b = p.entry("/docs/reports/right.bin");
         uint8_t name[11];
         for (int i = 0; i < 11; ++i) name[i] = p.get8(a.entry_pos + i);
         p.put(b.entry_pos, name, 11);
         uint8_t sum = 0;
         // The long-name checksum rotates the sum right by one bit and adds the next name byte:
         // sum 0x01 and byte 0x41 give 0x80 + 0x41 = 0xC1. Renewing it in right.bin's slots leaves
         // the repeated short name as the fault, not a checksum mismatch.
         for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
         for (uint32_t k = 1; k <= b.lfn_slots; ++k) p.put8(b.entry_pos - SLOT_SIZE * k + lfn_entry::CHECKSUM, sum);
     }},
    {"forbidden byte in a short name", [](const Patch &p) { p.put8(p.entry("/README.TXT").entry_pos + 2, '?'); }},
    {"\"..\" names the wrong directory",
     [](const Patch &p) { p.put16(p.dir_slot(p.entry(kReports), 1) + dir_entry::CLUSTER_LO, p.entry(kReports).first_cluster); }},
    {"\".\" names the wrong directory",
     [](const Patch &p) { p.put16(p.dir_slot(p.entry(kReports), 0) + dir_entry::CLUSTER_LO, p.entry("/docs").first_cluster); }},
    {"directory with a size", [](const Patch &p) { p.set_size(p.entry(kReports), 4096); }},
    {"directory without a cluster", [](const Patch &p) { p.set_cluster(p.entry("/docs/reports/deep"), 0); }},
    {"entries after the end-of-directory mark", [](const Patch &p) {
         const auto &e = p.entry("/docs/a.txt");
         // A first byte of 0 ends the directory here, yet a.txt's short entry behind it is still
         // live.
         p.put8(e.entry_pos - 32, 0x00);
     }, false, true},
    {"month 13 in a write date", [](const Patch &p) {
         const uint64_t pos = p.entry("/README.TXT").entry_pos + dir_entry::WRITE_DATE;
         // The month sits in bits 5 to 8. A date of 0x5821 loses its month to become 0x5801 and
         // with 13 << 5 = 0x1A0 ends as 0x59A1.
         p.put16(pos, (uint32_t(p.get8(pos + 1)) << 8 | p.get8(pos)) & ~(0x0Fu << 5) | (13u << 5));
     }, false, true},
    {"backup boot sector differs", [](const Patch &p) { p.put8(p.v.offset + BACKUP_BOOT_SECTOR * SECTOR_SIZE + bs::OEM_NAME, 'X'); }, true},
    {"FSInfo free count wrong", [](const Patch &p) { p.put32(p.v.offset + FSINFO_SECTOR * SECTOR_SIZE + fsinfo::FREE_COUNT, 7); }, true},
};


struct Base {
    const char *name;
    rel::Geometry g;
    bool corrupt;  // also run the corruption table (fsck.fat of a volume at
                   // an offset copies the volume out first, which is slow)
};

void PrintTo(const Base &b, std::ostream *os) { *os << b.name; }

class CheckerAgainstFsck : public testing::TestWithParam<Base> {};

TEST_P(CheckerAgainstFsck, AgreeOnCleanAndCorruptedImages) {
    const Base &b = GetParam();
    qt::TempDir dir;
    const std::string image = dir.file("base.img");
    plat_seams_reset();
    rel::Run run = rel::run_scenario(image, b.g);
    ASSERT_TRUE(run.mounted);
    ASSERT_EQ(run.exit_code, 0);

    fatcheck::Volume v = fatcheck::check_image(image, b.g.offset);
    ASSERT_TRUE(v.ok()) << v.problem;
    std::string out;
    // Both verdicts must be clean before any corruption; otherwise a report on a copy would prove
    // nothing about the patch.
    ASSERT_FALSE(rel::fsck_reports(image, b.g.offset, &out)) << out;
    ASSERT_EQ(rel::compare_with_peers(image, b.g.offset, run.model, dir.path), "");

    if (!b.corrupt) return;
    for (const Corruption &c : kCorruptions) {
        if (c.fat32_only && v.fat_bits != 32) continue;
        SCOPED_TRACE(c.name);
        const std::string copy = dir.file("corrupt.img");
        // cp replaces the copy of the previous row, so damage does not add up. --sparse=always
        // keeps runs of zeros as holes, which spares writing out large images.
        ASSERT_EQ(qt::run("cp --sparse=always " + qt::sh_quote(image) + " " + qt::sh_quote(copy)).status, 0);
        c.apply(Patch{copy, v});
        fatcheck::Volume cv = fatcheck::check_image(copy, b.g.offset);
        EXPECT_FALSE(cv.ok()) << "the checker accepts an image with: " << c.name;
        const bool reported = rel::fsck_reports(copy, b.g.offset, &out);
        if (!c.fsck_silent) EXPECT_TRUE(reported) << "fsck.fat accepts an image with: " << c.name << "\n" << out;
        std::printf("[ corrupt  ] %-36s checker: %s\n", c.name, cv.problem.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Reliability, CheckerAgainstFsck,
                         testing::Values(Base{"fat16", {"fat16", 8300, 0, 0}, true},
                                         Base{"fat16_512", {"fat16_512", 20000, 512, 0}, true},
                                         Base{"fat16_offset", {"fat16_offset", 70000, 0, 1u << 20}, false},
                                         Base{"fat32", {"fat32", 1050000, 0, 0}, true},
                                         Base{"fat32_offset", {"fat32_offset", 1050000, 0, 1u << 20}, false}),
                         [](const testing::TestParamInfo<Base> &i) { return std::string(i.param.name); });

}  // namespace
