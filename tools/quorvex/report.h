// What a finished build reports: the summary lines on standard output, or
// with --json the same facts as one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qcli {

// JSON values of the report, with their keys in the order they were added.
using json = nlohmann::ordered_json;

struct build_report {
    std::string image;            // the image path as given
    uint64_t image_size = 0;      // bytes of the finished image file
    uint64_t volume_offset = 0;   // bytes from the start of the image
    uint32_t volume_sectors = 0;  // of 512 bytes
    bool size_chosen = false;     // no --size: the size was chosen to fit the tree
    bool fat32 = false;
    uint32_t cluster_size = 0;    // bytes
    std::string label;            // empty: no label
    uint64_t clusters_total = 0;
    uint64_t clusters_used = 0;
    uint64_t directories = 0;     // the root not counted
    uint64_t files = 0;
    uint64_t bytes = 0;           // of file data
    // Null for a plain volume; otherwise the object the partition scheme
    // describes itself with: "scheme", its disk identifier, "entries".
    json partition_table;
    std::vector<std::string> warnings;
};

// The report as one JSON object, on one line per key (two-space indent),
// ending in a newline.  Text that is not valid UTF-8 (a path on Linux may be
// any bytes) has each bad byte replaced by U+FFFD.
std::string report_json_text(const build_report &report, const std::string &version);

}  // namespace qcli
