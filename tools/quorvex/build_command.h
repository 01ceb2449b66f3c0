// `quorvex build`: a directory tree into a new FAT volume inside an image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "partition_type.h"
#include "pipeline.h"

namespace qcli {

// The tree's options (pipeline.h) and those of the new volume and image.
struct build_options : tree_options {
    std::optional<uint64_t> size;  // bytes
    uint32_t cluster_size = 0;     // bytes, 0 = by size
    std::string label;
    std::optional<uint64_t> offset;  // bytes
    bool mbr = false;
    bool gpt = false;
    // --partition-type, --partition-name, --disk-guid, --partition-guid as
    // given (checked by check_options).
    std::optional<std::string> partition_type;
    std::optional<std::string> partition_name;
    std::optional<std::string> disk_guid;
    std::optional<std::string> partition_guid;
    std::optional<uint64_t> disk_size;  // bytes of the whole disk (--mbr, --gpt)
    bool active = false;                // the MBR partition's boot flag
    uint32_t fat_type = 0;              // --fat 16|32; 0 = automatic
    std::optional<uint32_t> volume_id;  // --volume-id
    bool keep_partial = false;
    bool sync = false;  // flush the image to stable storage before it takes IMAGE's name
};

// Checks the option values that do not need the file system; returns the
// complaint or the empty text.
std::string check_options(const build_options &opt);

// Runs the whole build; prints messages, warnings and the summary itself and
// returns the exit status.  The tree is what opt names: the directory or
// archive opt.source, or the manifest.
int run_build(const build_options &opt, const library &lib);

// The same with the tree from a source of the caller's: make_source (when
// not empty) receives the scan options the request gives (links,
// exclusions, the image to leave out) and returns the source to build from.
int run_build(const build_options &opt, const library &lib, const source_maker &make_source);

}  // namespace qcli
