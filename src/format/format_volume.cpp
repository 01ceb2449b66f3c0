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

void format_label_normalize(char label[12]) {
    // Hosts that pad their fields send a missing label as blanks: that is no
    // label, like an empty one.
    if (std::strspn(label, " ") == std::strlen(label)) std::memset(label, 0, 12);
}

label_refusal format_label_check(const char *label, uint8_t *bad) {
    for (int i = 0; label[i] != 0; ++i) {
        if (label_byte_forbidden(static_cast<uint8_t>(label[i]))) {
            *bad = static_cast<uint8_t>(label[i]);
            return LABEL_FORBIDDEN_BYTE;
        }
    }
    // As in a short name, the first byte may not be a blank: readers take such
    // a label for invalid and remove it.
    if (label[0] == ' ') {
        *bad = ' ';
        return LABEL_LEADING_BLANK;
    }
    return LABEL_ACCEPTED;
}

int format_volume(fsys_volume *volume, const part_info *part) {
    return format_volume_with(volume, part, format_settings{});
}

int format_volume_with(fsys_volume *volume, const part_info *part, const format_settings &settings) {
    plat_log("part size is %d mbytes\n", static_cast<int32_t>(part->LAB_setcnt) >> 11);
    format_params fp;
    format_choose_typed(part->LAB_setcnt, part->clussz, settings.fat_type, &fp);

    // The label is used up to its NUL, at most 11 bytes.
    char label[12];
    std::memset(label, 0, sizeof label);
    for (int i = 0; i < 11 && part->valume[i] != 0; ++i) label[i] = part->valume[i];
    format_label_normalize(label);
    uint8_t bad = 0;
    switch (format_label_check(label, &bad)) {
    case LABEL_FORBIDDEN_BYTE:
        plat_log("volume label \"%s\" holds a character that FAT labels forbid!\n", label);
        return -1;
    case LABEL_LEADING_BLANK:
        plat_log("volume label \"%s\" starts with a blank, which FAT labels forbid!\n", label);
        return -1;
    case LABEL_ACCEPTED:
        break;
    }

    // A cluster size below one sector would make the whole volume a "FAT" to
    // clear before the format fails; a cluster count outside what readers
    // agree on for the type makes them read the volume wrongly.  Both are
    // refused before anything is written.
    uint64_t lo = 0, hi = 0;
    switch (format_check(fp, &lo, &hi)) {
    case FORMAT_CLUSTER_BELOW_SECTOR:
        plat_log("a cluster size of %u bytes is smaller than one sector!\n", part->clussz);
        return -1;
    case FORMAT_CLUSTER_COUNT: {
        const int bits = fp.fat_selector == 1 ? 16 : 32;
        plat_log("a FAT%d volume of %u sectors with %u-byte clusters has %u clusters, "
                 "outside the %u to %u that FAT%d readers agree on!\n",
                 bits, part->LAB_setcnt, fp.sectors_per_cluster * 512,
                 static_cast<uint32_t>(fp.cluster_count), static_cast<uint32_t>(lo),
                 static_cast<uint32_t>(hi), bits);
        return -1;
    }
    case FORMAT_ACCEPTED:
        break;
    }

    // Zero sectors per track or heads make some readers refuse the volume;
    // 63 and 255 are the values every partitioning tool uses.
    int r = format_write_serial(
        volume, static_cast<uint8_t>(fp.sectors_per_cluster), static_cast<uint16_t>(fp.root_entries),
        static_cast<uint16_t>(fp.tot_sec16), fp.tot_sec32, 0xF8, static_cast<uint16_t>(fp.fat_sz16),
        fp.fat_sz32, 63, 255, settings.hidden_sectors, static_cast<uint8_t>(fp.fat_selector), label,
        settings.volume_id);
    if (r != 0) return r;

    // Readers expect the image to reach the volume's last sector.
    if (part_extend_to_volume_end(volume) != FSYS_OK) {
        plat_log("image file could not be extended to the end of the volume!\n");
        return -1;
    }
    return 0;
}
