// Byte counts written by people: "4096", "64M", "1.5G" is not accepted, "2GiB" is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qcli {

// Decimal digits with an optional binary suffix K, M, G or T (also KiB, MB,
// and in small letters), each a power of 1024.  Empty on malformed text or
// overflow of 64 bits.
std::optional<uint64_t> parse_size(const std::string &text);

// A whole number of seconds, possibly negative.
std::optional<int64_t> parse_epoch(const std::string &text);

}  // namespace qcli
