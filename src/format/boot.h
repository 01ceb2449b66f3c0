// The test applied to sector 0 at mount, and the geometry derived from it.
// The boot sector's layout is in common/layout.h.
#pragma once

#include <cstdint>

#include "common/layout.h"

struct fsys_volume;

// 1 when sector 0 is accepted, after setting every geometry field of the
// volume; 0 with the volume unchanged otherwise.  Logs nothing.
int boot_parse(const uint8_t *sector0, fsys_volume *volume);

// The checks a volume found in an existing image must pass before anything is
// added to it, applied after boot_parse accepted sector 0: what the library
// cannot extend safely is refused with one line each.  setcnt is the host's
// LAB_setcnt, image_bytes the image file's length, offset the volume's byte
// offset.  0 when the volume may be extended (and fsinfo_sector is set), else
// FSYS_ERR_BADFS.
int boot_check_existing(const uint8_t *sector0, fsys_volume *volume, uint32_t setcnt,
                        uint64_t offset, uint64_t image_bytes);

// Clusters below this count make a FAT12 volume; from 65525 on, FAT32.
constexpr uint32_t FAT12_CLUSTER_LIMIT = 4085;
constexpr uint32_t FAT16_CLUSTER_LIMIT = 65525;
