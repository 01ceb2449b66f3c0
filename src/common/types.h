// Sizes and codes shared by every subsystem.
#pragma once

#include <cstdint>

#include "quorvex.h"

// Sectors are always 512 bytes; the device never consults the boot sector's
// bytes-per-sector value.
constexpr uint32_t SECTOR_SIZE = 512;

// A directory slot: one short entry or one long-name entry.
constexpr uint32_t SLOT_SIZE = 32;
