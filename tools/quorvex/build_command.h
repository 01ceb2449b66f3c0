// `quorvex build`: a directory tree into a new FAT volume inside an image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clash.h"
#include "partition_type.h"
#include "library.h"

namespace qcli {

// Exit statuses of the command.
enum exit_status : int {
    exit_ok = 0,
    exit_failed = 1,      // the library or an I/O step failed during the build
    exit_usage = 2,       // bad options or option values
    exit_bad_source = 3,  // source missing, not a directory, or unreadable
    exit_bad_entry = 4,   // a name, a name collision or a file size the volume cannot hold
    exit_no_room = 5,     // the tree does not fit the volume
    exit_bad_image = 6,   // the image file cannot be created or completed
};

// What SOURCE is: found out from the file itself, or forced.
enum class source_format { automatic, directory, archive };

struct build_options {
    std::string image;
    std::string source;           // a directory, an archive file, or "-" (standard input)
    source_format format = source_format::automatic;
    std::string manifest;         // an mtree manifest, in place of SOURCE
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
    std::optional<int64_t> timestamp;  // --timestamp or SOURCE_DATE_EPOCH
    bool preserve_times = false;
    // Stamps hold UTC wall-clock time instead of the local one: --utc, and
    // by default with a fixed time (reproducible images); --local-time
    // keeps the local zone then.
    bool utc = false;
    bool local_time = false;
    bool verbose = false;
    bool follow_links = false;
    clash_policy on_clash = clash_policy::error;
    std::vector<std::string> excludes;  // --exclude and --exclude-from patterns
    bool strict = false;                // every warning of the scan is an error
    bool keep_partial = false;
    bool sync = false;  // flush the image to stable storage before it takes IMAGE's name
    bool progress = false;  // draw a progress bar on standard error
    bool json = false;      // the summary as one JSON object on standard output
};

// Checks the option values that do not need the file system; returns the
// complaint or the empty text.
std::string check_options(const build_options &opt);

// Runs the whole build; prints messages, warnings and the summary itself and
// returns the exit status.  The tree is what opt names: the directory or
// archive opt.source, or the manifest.
// Says every issue the scan found (warnings and errors) and gives the exit
// status of the worst error, exit_ok when there is none.
struct scan_result;
int report_issues(const scan_result &scan);

int run_build(const build_options &opt, const library &lib);

// The same with the tree from a source of the caller's: make_source (when
// not empty) receives the scan options the request gives (links,
// exclusions, the image to leave out) and returns the source to build from.
class tree_source;
struct scan_options;
using source_maker = std::function<std::unique_ptr<tree_source>(const scan_options &)>;
int run_build(const build_options &opt, const library &lib, const source_maker &make_source);

}  // namespace qcli
