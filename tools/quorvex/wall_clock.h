// The wall-clock time FAT stamps hold: FAT dates and times carry no zone,
// so every entry is stamped with the wall-clock time of one zone, the
// machine's local one (TZ) or UTC.
#pragma once

#include <cstdint>

namespace qcli {

// Seconds east of UTC of the machine's local time zone at instant t
// (daylight saving included); 0 when the zone cannot be read.
int64_t local_utc_offset(int64_t t);

// The instant whose UTC wall-clock reading is the wall-clock reading of t in
// the chosen zone: t itself for UTC, t plus the local offset otherwise.  The
// library reads a fixed instant as UTC, so this is what it is given.
inline int64_t wall_clock_instant(int64_t t, bool utc) {
    return utc ? t : t + local_utc_offset(t);
}

// The current Unix time.
int64_t now_seconds();

}  // namespace qcli
