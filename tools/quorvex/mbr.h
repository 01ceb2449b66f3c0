// The MBR partition table that turns an image into a disk image: one primary
// partition that holds the volume.
#pragma once

#include <array>
#include <cstdint>

namespace qcli {

constexpr uint8_t mbr_type_fat16_lba = 0x0E;
constexpr uint8_t mbr_type_fat32_lba = 0x0C;

// Sector 0 of the disk: no boot code, the disk signature, one partition entry
// of the given type starting at first_lba and spanning sectors sectors
// (marked active, boot flag 0x80, when asked), and the 55 AA signature.
std::array<uint8_t, 512> make_mbr(uint32_t first_lba, uint32_t sectors, uint8_t type,
                                  uint32_t disk_signature, bool active = false);

}  // namespace qcli
