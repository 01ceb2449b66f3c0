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

// What every summary tells: the image, the volume's place and clusters, and
// what the tree put in.
struct report_common {
    std::string image;            // the image path as given
    uint64_t image_size = 0;      // bytes of the image file
    uint64_t volume_offset = 0;   // bytes from the start of the image
    uint32_t volume_sectors = 0;  // of 512 bytes
    uint32_t cluster_size = 0;    // bytes
    uint64_t directories = 0;     // the root not counted
    uint64_t files = 0;
    uint64_t bytes = 0;           // of file data
    std::vector<std::string> warnings;
};

// Fills the common part: the image's size now, the warnings said so far.
void fill_report(report_common &r, const std::string &image, uint64_t volume_offset,
                 uint32_t volume_sectors, uint32_t cluster_size, uint64_t directories,
                 uint64_t files, uint64_t bytes);

struct build_report : report_common {
    bool size_chosen = false;     // no --size: the size was chosen to fit the tree
    bool fat32 = false;
    std::string label;            // empty: no label
    uint64_t clusters_total = 0;
    uint64_t clusters_used = 0;
    // Null for a plain volume; otherwise the object the partition scheme
    // describes itself with: "scheme", its disk identifier, "entries".
    json partition_table;
};

// What a finished addition reports (directories: those made, the missing
// components of --to among them).
struct add_report : report_common {
    std::string found_in;         // "offset 0", "MBR partition 1", "GPT partition 2"
    uint64_t clusters_free_before = 0;
    uint64_t clusters_free = 0;
    std::string added_under;      // the volume directory the tree went under
    uint64_t existing_left = 0;   // entries the volume held, left as they were
};

// The report as one JSON object, on one line per key (two-space indent),
// ending in a newline.  Text that is not valid UTF-8 (a path on Linux may be
// any bytes) has each bad byte replaced by U+FFFD.
std::string report_json_text(const build_report &report, const std::string &version);
std::string add_report_json_text(const add_report &report, const std::string &version);

}  // namespace qcli
