// `quorvex add`: a tree into the FAT volume an existing image holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library.h"
#include "pipeline.h"

namespace qcli {

// The tree's options (pipeline.h) and where in the image it goes.
struct add_options : tree_options {
    std::string to = "/";               // the volume directory the tree goes under
    std::optional<uint64_t> offset;     // bytes; else --partition or the first FAT volume
    std::optional<uint32_t> partition;  // 1-based entry of the MBR or GPT
    bool skip_existing = false;
};

// Runs the whole addition; prints messages and the summary itself and returns
// the exit status (those of build).
int run_add(const add_options &opt, const library &lib);

// The same with the tree from a source of the caller's (as run_build takes
// one).
int run_add(const add_options &opt, const library &lib, const source_maker &make_source);

}  // namespace qcli
