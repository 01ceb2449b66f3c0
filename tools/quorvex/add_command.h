// `quorvex add`: a directory tree into the FAT volume an existing image holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "build_command.h"
#include "library.h"

namespace qcli {

struct add_options {
    std::string image;
    std::string source;
    std::string to = "/";               // the volume directory the tree goes under
    std::optional<uint64_t> offset;     // bytes; else --partition or the first FAT volume
    std::optional<uint32_t> partition;  // 1-based entry of the MBR or GPT
    bool skip_existing = false;
    std::optional<int64_t> timestamp;   // --timestamp or SOURCE_DATE_EPOCH
    bool preserve_times = false;
    bool verbose = false;
    bool follow_links = false;
    bool progress = false;  // draw a progress bar on standard error
};

// Runs the whole addition; prints messages and the summary itself and returns
// the exit status (those of build).
int run_add(const add_options &opt, const library &lib);

}  // namespace qcli
