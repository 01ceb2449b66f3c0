/*
 * Reads, prints and generates 32-bit volume IDs. Both generators pass their input through mix and
 * then fold, so neither yields 0.
 */
#include "volume_id.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "work_dir.h"

namespace qcli {

std::optional<uint32_t> parse_volume_id(const std::string &text) {
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dash is skipped only at index 4 of a nine-character text; in "1234-ABC" it fails the
        // hex digit test below.
        if (text[i] == '-' && i == 4 && text.size() == 9) continue;
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        hex += text[i];
    }
    if (hex.size() != 8) return std::nullopt;
    // Eight checked hex digits always fit 32 bits, so stoul cannot throw here.
    return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

std::string volume_id_text(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X-%04X", static_cast<unsigned>(id >> 16),
                  static_cast<unsigned>(id & 0xFFFF));
    return buf;
}

namespace {

// A 64-bit mix (splitmix64's finaliser): every input bit reaches every
// output bit.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

uint32_t fold(uint64_t x) {
    // The high half is XORed into the low half, so both affect the ID.
    const uint32_t id = static_cast<uint32_t>(x ^ (x >> 32));
    return id != 0 ? id : 1;  // 0000-0000 reads as "no ID" to some tools
}

}  // namespace

uint32_t volume_id_from_clock() {
    static std::atomic<uint64_t> calls{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    const uint64_t pid = static_cast<uint64_t>(host::current_pid());
    // The counter separates calls that read the same clock value; the shift keeps the process id
    // clear of its low 20 bits.
    return fold(mix(ns ^ mix(pid << 20 ^ ++calls)));
}

// Digest 0 stays 0 through mix, and fold then returns 1.
uint32_t volume_id_from_digest(uint64_t digest) { return fold(mix(digest)); }

}  // namespace qcli
