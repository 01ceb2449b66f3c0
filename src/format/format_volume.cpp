// Formatting a volume at mount: the descriptor's label is checked, the
// parameters chosen from the size, the cluster count checked against what
// readers agree on, and the volume written and extended to its end.
#include <cstring>

#include "device/device.h"
#include "format/format.h"
#include "platform/platform.h"

namespace {

// Bytes a short name and a volume label must not hold.
bool label_byte_forbidden(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    return std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr && c != 0;
}

}  // namespace

int format_volume(fsys_volume *volume, const part_info *part) {
    plat_log("part size is %d mbytes\n", static_cast<int32_t>(part->LAB_setcnt) >> 11);
    format_params fp;
    format_choose(part->LAB_setcnt, part->clussz, &fp);

    // The label is used up to its NUL, at most 11 bytes.
    char label[12];
    std::memset(label, 0, sizeof label);
    for (int i = 0; i < 11 && part->valume[i] != 0; ++i) label[i] = part->valume[i];
    // Hosts that pad their fields send a missing label as blanks: that is no
    // label, like an empty one.
    if (std::strspn(label, " ") == std::strlen(label)) std::memset(label, 0, sizeof label);
    for (int i = 0; label[i] != 0; ++i) {
        if (label_byte_forbidden(static_cast<uint8_t>(label[i]))) {
            plat_log("volume label \"%s\" holds a character that FAT labels forbid!\n", label);
            return -1;
        }
    }
    // As in a short name, the first byte may not be a blank: readers take such
    // a label for invalid and remove it.
    if (label[0] == ' ') {
        plat_log("volume label \"%s\" starts with a blank, which FAT labels forbid!\n", label);
        return -1;
    }

    // A cluster size below one sector would make the whole volume a "FAT" to
    // clear before the format fails; refuse it before writing anything.
    if (fp.sectors_per_cluster == 0) {
        plat_log("a cluster size of %u bytes is smaller than one sector!\n", part->clussz);
        return -1;
    }

    if (boot_accepts_cluster_size(fp.sectors_per_cluster)) {
        bool fat16 = fp.fat_selector == 1;
        uint64_t lo = fat16 ? FAT16_MIN_CLUSTERS : FAT32_MIN_CLUSTERS;
        uint64_t hi = fat16 ? FAT16_MAX_CLUSTERS : FAT32_MAX_CLUSTERS;
        if (fp.cluster_count < lo || fp.cluster_count > hi) {
            plat_log("a FAT%d volume of %u sectors with %u-byte clusters has %u clusters, "
                     "outside the %u to %u that FAT%d readers agree on!\n",
                     fat16 ? 16 : 32, part->LAB_setcnt, fp.sectors_per_cluster * 512,
                     static_cast<uint32_t>(fp.cluster_count), static_cast<uint32_t>(lo),
                     static_cast<uint32_t>(hi), fat16 ? 16 : 32);
            return -1;
        }
    }

    // Zero sectors per track or heads make some readers refuse the volume;
    // 63 and 255 are the values every partitioning tool uses.
    int r = format_write(volume, static_cast<uint8_t>(fp.sectors_per_cluster),
                         static_cast<uint16_t>(fp.root_entries), static_cast<uint16_t>(fp.tot_sec16),
                         fp.tot_sec32, 0xF8, static_cast<uint16_t>(fp.fat_sz16), fp.fat_sz32, 63, 255,
                         0, static_cast<uint8_t>(fp.fat_selector), label);
    if (r != 0) return r;

    // Readers expect the image to reach the volume's last sector.
    if (part_extend_to_volume_end(volume) != FSYS_OK) {
        plat_log("image file could not be extended to the end of the volume!\n");
        return -1;
    }
    return 0;
}
