// The versioned records of the native extras: each begins with struct_size,
// the size the host's header gives it.  The library reads and fills no more
// than that, treats what a shorter record lacks as zero, and takes a longer
// record only when the fields it does not know are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorvex.h"

struct format_settings;

// A record the host hands out to be filled holds at least its struct_size
// and status-free prefix (its first 8 bytes).
template <typename T>
bool record_out_fits(const T *rec) {
    return rec && rec->struct_size >= 8;
}

// Copies what the host's record has room for; its struct_size stays.
template <typename T>
void record_out(T &host, const T &filled) {
    const uint32_t size = host.struct_size;
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    T copy = filled;
    copy.struct_size = size;
    std::memcpy(&host, &copy, n);
}

// Reads a record the host passes in: false when it is too short to hold
// struct_size or holds nonzero fields this library does not know.
template <typename T>
bool record_in(const T *host, T &out) {
    std::memset(&out, 0, sizeof out);
    if (!host || host->struct_size < sizeof(uint32_t)) return false;
    const uint32_t size = host->struct_size;
    std::memcpy(&out, host, size < sizeof(T) ? size : sizeof(T));
    const auto *bytes = reinterpret_cast<const unsigned char *>(host);
    for (size_t i = sizeof(T); i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The format settings of a host's options (null: all automatic).  False,
// with why set to the reason when why is not null, for options the library
// cannot honour.
bool format_settings_from(const quorvex_format_options *options, format_settings &out,
                          const char **why);
