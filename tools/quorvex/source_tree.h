// The tree a build copies, held in memory, and the check of every name in it
// against the library's rules before any image file is touched.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clash.h"
#include "exclude.h"
#include "quorvex.h"

namespace qcli {

struct src_entry {
    std::string name;      // UTF-8 name on the volume
    std::string host_path; // where the data comes from, as messages show it
    bool is_dir = false;
    uint64_t size = 0;     // bytes, files only
    int64_t mtime = 0;     // Unix seconds
    // Files only: the object the scan found (device and inode, or volume
    // serial and file index); the copy reads data only from that object.
    uint64_t dev = 0;
    uint64_t ino = 0;
    // 0: the name reads as its own 8.3 name (README.TXT, readme.txt); 1: it
    // fits the 8.3 form once dots, spaces or case are set aside (a b.txt);
    // 2: it needs a numeric alias (~N).  As the library judges it.
    int alias_rank = 2;
    uint32_t slots = 0;  // directory slots of its entry set, once checked
    // Files whose bytes the source already holds: its record of them (the
    // archive store's, or the directory walk's copy of a small file read
    // while it was scanned, or the file it kept open); -1 for a file read
    // from host_path when it is copied, or an empty one.
    int64_t record = -1;
    // Directories only, in creation order once checked: by alias_rank, each
    // group in byte order of names.
    std::vector<src_entry> children;
};

struct tree_totals {
    uint64_t dirs = 0;   // below the top directory
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// One finding of the scan.  Errors stop the build; warnings are printed and
// the entry is left out.
struct scan_issue {
    enum class level { warning, error } severity;
    enum class category { source, name, collision, size } what;
    std::string message;
};

struct scan_options {
    bool follow_links = false;
    // An object to leave out of the tree (the image file when it already
    // exists inside the source); dev = ino = 0 means none.  Only an object
    // with a single name is left out: a file that is also a hard link of the
    // image keeps its data, since the image is built elsewhere and renamed
    // into place.
    uint64_t skip_dev = 0;
    uint64_t skip_ino = 0;
    // Names of one directory that are equal once case is folded.
    clash_policy on_clash = clash_policy::error;
    // Entries left out, with everything below them, without a word.
    std::vector<exclude_pattern> excludes;
    // Every warning of the scan is an error.
    bool strict = false;
    // The directory walk keeps the bytes of files smaller than hold_below,
    // read while they are open for the scan's check that they can be read,
    // up to hold_budget bytes in all; the copy then takes them from memory
    // instead of opening the file again.  0: none kept.
    uint64_t hold_below = 0;
    uint64_t hold_budget = 0;
    // Up to keep_open files of hold_below bytes and more stay open from the
    // scan to their copy, which then reads them without opening them again
    // (it still checks that their paths lead to them).  0: none.
    uint64_t keep_open = 0;
};

struct scan_result {
    src_entry root;
    tree_totals totals;
    std::vector<scan_issue> issues;
    // --on-clash rename: (source path, name on the volume) of each renamed
    // entry, in scan order.
    std::vector<std::pair<std::string, std::string>> renamed;
    bool has_errors() const;
};

// Why a name cannot be a long name on the volume, or the empty text when it
// can: the library's check of entry creation, in words.
std::string name_problem(const std::string &name);

// The 8.3 form of name when it fits that form as it stands (11 bytes, base
// then extension, space-padded, as the library stores it); empty when it
// needs a numeric alias (~N).  Two names of one directory with the same such
// form are both created: the later one in creation order gets a numeric
// alias (unless it reads as that very 8.3 name).
std::string fitting_short_name(const std::string &name);

// The alias_rank of a name, as above.
int alias_rank(const std::string &name);

// The device name ("CON", "LPT1", ...) that name is, whatever its
// extension, or the empty text: Windows cannot open such an entry.
std::string windows_device_name(const std::string &name);

// Largest file a FAT volume holds, and the longest path the library takes.
constexpr uint64_t max_file_size = QUORVEX_FILE_MAX_BYTES;
constexpr size_t max_volume_path = QUORVEX_PATH_MAX_BYTES;

// Checks every entry of the scanned tree as the library's entry creation
// will, directory by directory in the order the entries are created: each
// name on its own, then the names of a directory against each other (case
// clashes settled by opt.on_clash, then the library's own entry creation run
// on a scratch directory); puts each directory's children in creation order
// and records each entry set's slots.  Entries the volume cannot hold are
// left out with an error issue, names Windows cannot open are warned about;
// the totals are counted anew over what is left.  With opt.strict every
// issue found so far, the scan's included, is an error.
void check_names(scan_result &scan, const scan_options &opt);

// Scans the directory tree at top and checks its names.  The top directory
// itself must exist and be a directory; otherwise the result holds one
// source error.
scan_result scan_tree(const std::string &top, const scan_options &opt);

}  // namespace qcli
