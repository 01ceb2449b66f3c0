// The volume rules a host asks without building (quorvex_layout,
// quorvex_dir_names, quorvex_dir_usage_of) against volumes really built:
// what they predict is what the formatter and entry creation then do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/volume.h"
#include "dir/dir.h"
#include "file/file.h"
#include "interface/slots.h"
#include "support.h"

namespace {

// Takes the 11 name bytes by explicit length, since the field has no terminating NUL. Padding
// stays in, so README.TXT gives "README  TXT", and two aliases compare byte for byte.
std::string alias_of(const uint8_t *short_entry) {
    return std::string(reinterpret_cast<const char *>(short_entry), 11);
}

// The 8.3 names of the entries of the root, in slot order.
std::vector<std::string> root_aliases(fsys_volume *v) {
    std::vector<std::string> out;
    const dir_data *d = v->root->node->data;
    for (uint32_t off = 0; off + SLOT_SIZE <= d->size; off += SLOT_SIZE) {
        const uint8_t *e = d->buf + off;
        // In a FAT directory a first byte of zero marks the end: no entry follows it.
        if (e[0] == 0) break;
        const uint8_t attr = e[dir_entry::ATTR];
        // Compared for equality, not as a bit test: long-name entries (0x0F) and the volume label
        // (0x08) share the directory and must not be counted as aliases.
        if (attr == ATTR_ARCHIVE || attr == ATTR_DIRECTORY) out.push_back(alias_of(e));
    }
    return out;
}

// The aliases and refusals quorvex_dir_names predicts for names created in
// this order are those of the root directory they are really created in.
TEST(VolumeRules, DirectoryNamesMatchEntryCreation) {
    // Order matters within a table, because an alias depends on the names before it. The second
    // table mixes in names that already look like numbered aliases; the fourth has names of 255
    // characters that differ only in case or in the last letter.
    std::vector<std::vector<std::string>> tables = {
        {"Annual report.txt", "annual report 2.txt", "Annual Report 3.txt", "README.TXT",
         "readme.txt", "a b.txt", "ab.txt", "1.7.1.1.txt", "1.7.11.txt", "x.tar.gz", "xtar.gz"},
        {"longfilename.txt", "longfi~0.txt", "longfi~1.txt", "longfilenames.txt",
         "longfilename2.txt"},
        {"\xE5\xA5\xBD.txt", "\xE5\xA5\xBD", "emoji \xF0\x9F\x98\x80.txt", "+plus,comma;semi",
         ".hidden", "hidden", "trailing.dot."},
        {"Mixed Case Name.txt", "mixed case name.txt", std::string(255, 'a'),
         std::string(254, 'a') + "b", std::string(255, 'A'), "...dots", ". lead", "bad:name",
         "trailing ", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80.txt", "del\x7F.txt",
         "\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT", "DIR.EXT", "dir.ext", "dir.ext.x"},
    };
    std::vector<std::string> photos;
    // All 300 names begin with photo_10 and share one extension, so they compete for the same
    // short name and need numbers of several digits.
    for (int i = 0; i < 300; ++i) photos.push_back("photo_" + std::to_string(10000 + i) + ".jpeg");
    tables.push_back(photos);

    qt::TempDir tmp;
    qt::LogCapture quiet;
    fsys_ops *ops = GetInterface();
    for (const auto &names : tables) {
        SCOPED_TRACE(names.front());
        std::vector<const char *> raw;
        for (const auto &n : names) raw.push_back(n.c_str());
        std::vector<quorvex_name_info> predicted(names.size());
        for (auto &p : predicted) p.struct_size = sizeof p;
        const int32_t refused =
            quorvex_dir_names(raw.data(), static_cast<uint32_t>(raw.size()), predicted.data());
        // A negative result is no count of refusals, so the comparison with really_refused below
        // would mean nothing.
        ASSERT_GE(refused, 0);

        // FAT32: the root grows, so only the names decide what is refused.
        part_info part = qt::make_part(tmp.file("names.img"), 1100000);
        fsys_volume *v = ops->fsys_init(&part);
        ASSERT_NE(v, nullptr);
        std::vector<std::string> expected;
        int32_t really_refused = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            fsys_file *f = ops->fsys_open(v, ("/" + names[i]).c_str());
            EXPECT_EQ(f != nullptr, predicted[i].status == QUORVEX_NAME_OK) << names[i];
            if (f) {
                // The entry is read through f, so this has to come before fsys_close.
                expected.push_back(alias_of(f->parent->data->buf + f->entry_offset));
                EXPECT_EQ(std::string(predicted[i].short_name, 11), expected.back()) << names[i];
                ops->fsys_close(f);
            } else {
                ++really_refused;
            }
        }
        EXPECT_EQ(refused, really_refused);
        // Equality with the whole root also shows that refused names left no short entry behind
        // and that slots follow creation order. It reads v, so it precedes fsys_exit.
        EXPECT_EQ(root_aliases(v), expected);
        EXPECT_EQ(ops->fsys_exit(v), 0);
        EXPECT_TRUE(qt::fsck_clean(tmp.file("names.img")));
    }
}

// Every span the layout names keeps the formatter's choice, and the size
// after it changes it.
TEST(VolumeRules, SpansOfEqualChoice) {
    auto layout = [](uint32_t sectors, uint32_t clussz) {
        quorvex_layout_info l{};
        l.struct_size = sizeof l;
        quorvex_layout(sectors, clussz, nullptr, &l);
        return l;
    };
    auto same = [](const quorvex_layout_info &a, const quorvex_layout_info &b) {
        return a.fat_type == b.fat_type && a.sectors_per_cluster == b.sectors_per_cluster &&
               a.root_entries == b.root_entries;
    };
    for (uint32_t clussz : {0u, 4096u}) {
        uint32_t lo = 64;
        for (int spans = 0; spans < 20; ++spans) {
            const quorvex_layout_info first = layout(lo, clussz);
            const uint32_t hi = first.same_choice_up_to;
            SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
            // Also keeps the unsigned hi - lo below from wrapping.
            ASSERT_GE(hi, lo);
            // Samples a third of the way, the middle and the end: a span 64..364 would try 164,
            // 214 and 364.
            for (uint32_t s : {lo + (hi - lo) / 3, lo + (hi - lo) / 2, hi})
                EXPECT_TRUE(same(layout(s, clussz), first)) << s;
            // The last span ends at the largest 32-bit count, where hi + 1 would wrap to 0.
            if (hi == 0xFFFFFFFFu) break;
            // Checked only for clussz 0; with 4096 the test asks only that the choice holds within
            // each span.
            if (clussz == 0) EXPECT_FALSE(same(layout(hi + 1, clussz), first));
            lo = hi + 1;
        }
    }
}

// The clusters quorvex_dir_usage_of gives a subdirectory are the clusters of
// its chain once entry creation filled it.
TEST(VolumeRules, DirectoryUsageMatchesChain) {
    qt::TempDir tmp;
    qt::LogCapture quiet;
    fsys_ops *ops = GetInterface();
    // At 13 characters per long-name entry, the 255-letter name takes 20 entries plus the short
    // one, 21 slots. A 512-byte cluster holds 16, so the directory has to grow. The empty table
    // covers a directory with no added names.
    const std::vector<std::vector<std::string>> tables = {
        {"a", "b", "c", "d", "e", "f", std::string(255, 'z')},
        {std::string(100, 'x'), std::string(200, 'y'), "short"},
        {},
    };
    for (const auto &names : tables) {
        part_info part = qt::make_part(tmp.file("usage.img"), 32768, 0, 512);
        fsys_volume *v = ops->fsys_init(&part);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(ops->fsys_mkdir(v, "/d"), 0);
        std::vector<uint32_t> sets;
        for (const auto &n : names) {
            // One slot count per name, in creation order, worked out from the name alone.
            sets.push_back(quorvex_entry_slots(n.c_str()));
            fsys_file *f = ops->fsys_open(v, ("/d/" + n).c_str());
            ASSERT_NE(f, nullptr);
            ops->fsys_close(f);
        }
        quorvex_layout_info l{};
        l.struct_size = sizeof l;
        // Same sector count and cluster size as make_part above, so the prediction is for the
        // geometry of the volume really built.
        ASSERT_EQ(quorvex_layout(32768, 512, nullptr, &l), QUORVEX_LAYOUT_OK);
        quorvex_dir_usage u{};
        u.struct_size = sizeof u;
        EXPECT_EQ(quorvex_dir_usage_of(&l, QUORVEX_DIR_SUBDIRECTORY, sets.data(),
                                       static_cast<uint32_t>(sets.size()), &u),
                  QUORVEX_DIR_OK);
        // The directory /d is the only thing created in the root, so it is the root node's child.
        // Its data belongs to the mounted volume and is read before fsys_exit.
        const dir_data *d = v->root->node->child->data;
        EXPECT_EQ(u.clusters, d->size / volume_cluster_bytes(v));
        EXPECT_EQ(ops->fsys_exit(v), 0);
    }
}

}  // namespace
