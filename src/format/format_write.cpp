// Writing a new, empty FAT16 or FAT32 volume through the image device.
#include <cstring>

#include "common/layout.h"
#include "common/le.h"
#include "common/types.h"
#include "device/device.h"
#include "format/format.h"
#include "common/volume.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t CLEAR_RUN = 128;  // sectors per FAT-clearing transfer

bool write_one(fsys_volume *v, uint32_t sector, const uint8_t *buf) {
    return part_mutilsectwrite(v, sector, 1, buf) == 1;
}

// The 11-byte label field: the label's bytes, space padded.  A volume without
// a label says "NO NAME" there, which readers take as no label.
void label_field(uint8_t *dst, const char *label) {
    if (label[0] == 0) {
        std::memcpy(dst, "NO NAME    ", 11);
        return;
    }
    std::memset(dst, ' ', 11);
    for (int i = 0; i < 11 && label[i] != 0; ++i) dst[i] = static_cast<uint8_t>(label[i]);
}

}  // namespace

void format_fat_first_sector(uint8_t *sector, uint8_t media, bool fat32) {
    std::memset(sector, 0, SECTOR_SIZE);
    sector[0] = media;
    sector[1] = 0xFF;
    sector[2] = 0xFF;
    sector[3] = 0xFF;
    if (fat32) {
        st32(sector + 4, 0x0FFFFFFF);
        st32(sector + 8, 0x0FFFFFFF);
    }
}

int format_write(fsys_volume *v, uint8_t spc, uint16_t root_entries, uint16_t tot16,
                 uint32_t tot32, uint8_t media, uint16_t fat_sz16, uint32_t fat_sz32,
                 uint16_t sec_per_trk, uint16_t heads, uint32_t hidden, uint8_t selector,
                 const char *label) {
    return format_write_serial(v, spc, root_entries, tot16, tot32, media, fat_sz16, fat_sz32,
                               sec_per_trk, heads, hidden, selector, label, 0);
}

int format_write_serial(fsys_volume *v, uint8_t spc, uint16_t root_entries, uint16_t tot16,
                        uint32_t tot32, uint8_t media, uint16_t fat_sz16, uint32_t fat_sz32,
                        uint16_t sec_per_trk, uint16_t heads, uint32_t hidden, uint8_t selector,
                        const char *label, uint32_t volume_id) {
    auto *buf = static_cast<uint8_t *>(plat_malloc(SECTOR_SIZE));
    if (!buf) return -1;
    std::memset(buf, 0, SECTOR_SIZE);

    const bool fat32 = selector == 2;
    const uint32_t F = static_cast<uint32_t>(fat_sz16) + fat_sz32;
    const uint32_t R = format_reserved_sectors(selector, F);

    // Boot sector.
    buf[bs::JUMP] = 0xE9;
    std::memset(buf + bs::OEM_NAME, ' ', 8);
    st16(buf + bs::BYTES_PER_SEC, 512);
    buf[bs::SEC_PER_CLUS] = spc;
    st16(buf + bs::RSVD_SEC_CNT, R);
    buf[bs::NUM_FATS] = 2;
    st16(buf + bs::ROOT_ENT_CNT, root_entries);
    st16(buf + bs::TOT_SEC16, tot16);
    buf[bs::MEDIA] = media;
    st16(buf + bs::FAT_SZ16, fat_sz16);
    st16(buf + bs::SEC_PER_TRK, sec_per_trk);
    st16(buf + bs::NUM_HEADS, heads);
    st32(buf + bs::HIDD_SEC, hidden);
    st32(buf + bs::TOT_SEC32, tot32);
    if (fat32) {
        st32(buf + bs::F32_FAT_SZ32, fat_sz32);
        st32(buf + bs::F32_ROOT_CLUS, 2);
        st16(buf + bs::F32_FS_INFO, FSINFO_SECTOR);
        st16(buf + bs::F32_BK_BOOT, BACKUP_BOOT_SECTOR);
        // The extended boot signature says the serial, label and type fields
        // are present; without it readers ignore the label.
        buf[bs::F32_BOOT_SIG] = EXT_BOOT_SIGNATURE;
        st32(buf + bs::F32_VOL_ID, volume_id);
        label_field(buf + bs::F32_VOL_LAB, label);
        std::memcpy(buf + bs::F32_FS_TYPE, "FAT32   ", 8);
    } else {
        buf[bs::F16_BOOT_SIG] = EXT_BOOT_SIGNATURE;
        st32(buf + bs::F16_VOL_ID, volume_id);
        label_field(buf + bs::F16_VOL_LAB, label);
        std::memcpy(buf + bs::F16_FS_TYPE, "FAT16   ", 8);
    }
    plat_log("fs type is %s\nstart format...", fat32 ? "FAT32" : "FAT16");
    buf[bs::SIGNATURE] = BOOT_SIGNATURE_0;
    buf[bs::SIGNATURE + 1] = BOOT_SIGNATURE_1;

    bool ok = write_one(v, 0, buf);
    if (ok && fat32) ok = write_one(v, BACKUP_BOOT_SECTOR, buf);
    if (!ok) {
        plat_free(buf);
        return -1;
    }

    // Clear both FATs in runs of 128 sectors; a failed clearing write does
    // not end the run.  An image that was empty reads as zeros already.
    const bool image_was_empty = v->dev && v->dev->created_empty;
    if (!image_was_empty) {
        auto *zero = static_cast<uint8_t *>(plat_calloc(CLEAR_RUN, SECTOR_SIZE));
        if (!zero) {
            plat_free(buf);
            return -1;
        }
        const uint64_t clear_total = 2ull * F;
        for (uint64_t done = 0; done < clear_total;) {
            uint32_t n = clear_total - done < CLEAR_RUN ? static_cast<uint32_t>(clear_total - done)
                                                        : CLEAR_RUN;
            part_mutilsectwrite(v, static_cast<uint32_t>(R + done), n, zero);
            done += n;
        }
        plat_free(zero);
    }

    format_fat_first_sector(buf, media, fat32);
    ok = write_one(v, R, buf) && write_one(v, R + F, buf);

    // Root directory area: the fixed root on FAT16, cluster 2 on FAT32.
    std::memset(buf, 0, SECTOR_SIZE);
    const uint32_t root_start = R + 2 * F;
    const uint32_t root_sectors = fat32 ? spc : (static_cast<uint32_t>(root_entries) * 32) / 512;
    for (uint32_t i = 0; ok && !image_was_empty && i < root_sectors; ++i) ok = write_one(v, root_start + i, buf);

    // The volume-label entry, when there is a label.  A first byte of 0xE5
    // would mark the slot free, so it is stored as 0x05, as in short names.
    if (ok && label[0] != 0) {
        std::memset(buf, ' ', 11);
        for (int i = 0; i < 11 && label[i] != 0; ++i) buf[i] = static_cast<uint8_t>(label[i]);
        if (buf[0] == 0xE5) buf[0] = 0x05;
        buf[dir_entry::ATTR] = ATTR_VOLUME_ID;
        ok = write_one(v, root_start, buf);
    }

    if (ok && fat32) {
        std::memset(buf, 0, SECTOR_SIZE);
        st32(buf + fsinfo::LEAD_SIG, fsinfo::LEAD_SIG_VALUE);
        st32(buf + fsinfo::STRUC_SIG, fsinfo::STRUC_SIG_VALUE);
        st32(buf + fsinfo::FREE_COUNT, fsinfo::UNKNOWN);
        st32(buf + fsinfo::NEXT_FREE, fsinfo::UNKNOWN);
        st32(buf + fsinfo::TRAIL_SIG, fsinfo::TRAIL_SIG_VALUE);
        ok = write_one(v, FSINFO_SECTOR, buf);
    }

    plat_free(buf);
    return ok ? 0 : -1;
}
