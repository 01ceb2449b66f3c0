#include "mbr.h"

#include "common/layout.h"
#include "common/le.h"

namespace qcli {

namespace {

// Cylinder/head/sector address of an LBA in the usual 255-head, 63-sector
// translation; addresses past cylinder 1023 are given as the largest one.
void put_chs(uint8_t *p, uint32_t lba) {
    uint32_t c = lba / (255 * 63);
    uint32_t h = (lba / 63) % 255;
    uint32_t s = lba % 63 + 1;
    if (c > 1023) {
        c = 1023;
        h = 254;
        s = 63;
    }
    p[0] = static_cast<uint8_t>(h);
    p[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(c & 0xFF);
}

}  // namespace

std::array<uint8_t, 512> make_mbr(uint32_t first_lba, uint32_t sectors, uint8_t type,
                                  uint32_t disk_signature, bool active) {
    std::array<uint8_t, 512> m{};
    st32(&m[mbr::DISK_SIGNATURE], disk_signature);
    uint8_t *e = &m[mbr::PARTITION_TABLE];
    e[mbr::STATUS] = active ? 0x80 : 0x00;
    put_chs(e + mbr::CHS_FIRST, first_lba);
    e[mbr::TYPE] = type;
    put_chs(e + mbr::CHS_LAST, first_lba + sectors - 1);
    st32(e + mbr::LBA_FIRST, first_lba);
    st32(e + mbr::SECTOR_COUNT, sectors);
    m[mbr::SIGNATURE] = BOOT_SIGNATURE_0;
    m[mbr::SIGNATURE + 1] = BOOT_SIGNATURE_1;
    return m;
}

}  // namespace qcli
