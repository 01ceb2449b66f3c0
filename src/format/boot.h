// The test applied to sector 0 at mount, and the geometry derived from it.
// The boot sector's layout is in common/layout.h.
#pragma once

#include <cstdint>

#include "common/layout.h"

struct fsys_volume;

// 1 when sector 0 is accepted, after setting every geometry field of the
// volume; 0 with the volume unchanged otherwise.  Logs nothing.
int boot_parse(const uint8_t *sector0, fsys_volume *volume);
