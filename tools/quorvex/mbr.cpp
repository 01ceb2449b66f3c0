#include "mbr.h"

namespace qcli {

namespace {

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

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
                                  uint32_t disk_signature) {
    std::array<uint8_t, 512> m{};
    put_le32(&m[440], disk_signature);
    uint8_t *e = &m[446];
    e[0] = 0x00;  // not marked active
    put_chs(e + 1, first_lba);
    e[4] = type;
    put_chs(e + 5, first_lba + sectors - 1);
    put_le32(e + 8, first_lba);
    put_le32(e + 12, sectors);
    m[510] = 0x55;
    m[511] = 0xAA;
    return m;
}

}  // namespace qcli
