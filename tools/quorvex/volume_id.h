// The volume ID (the boot sector's serial number), shown by blkid, kept in
// /dev/disk/by-uuid and used by fstab UUID= and boot loaders to find a
// volume: XXXX-XXXX, the high 16 bits first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qcli {

// Reads "1234-ABCD" (hex digits in either case; the dash may be left out).
std::optional<uint32_t> parse_volume_id(const std::string &text);

// "1234-ABCD".
std::string volume_id_text(uint32_t id);

// An ID from the clock and the process, for a build that is not
// reproducible: two builds, even at the same second, do not share one.
uint32_t volume_id_from_clock();

// An ID from a digest of what the volume holds, for a reproducible build:
// the same tree and options give the same ID, other trees another.
uint32_t volume_id_from_digest(uint64_t digest);

}  // namespace qcli
