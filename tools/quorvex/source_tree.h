// Reading the source directory into memory and checking that every entry can
// become an entry of a FAT volume, before any image file is touched.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clash.h"
#include "exclude.h"

namespace qcli {

struct src_entry {
    std::string name;      // UTF-8 name on the volume
    std::string host_path; // where the data comes from
    bool is_dir = false;
    uint64_t size = 0;     // bytes, files only
    int64_t mtime = 0;     // Unix seconds
    // Files only: the object the scan found (device and inode, or volume
    // serial and file index); the copy reads data only from that object.
    uint64_t dev = 0;
    uint64_t ino = 0;
    // 0: the name reads as its own 8.3 name (README.TXT, readme.txt); 1: it
    // fits the 8.3 form once dots, spaces or case are set aside (a b.txt);
    // 2: it needs a numeric alias (~N).
    int alias_rank = 2;
    // Directories only, in creation order: by alias_rank, each group in byte
    // order of names.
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
// can.  The limits are those of the FAT long-name rules and of the library:
// well-formed UTF-8, at most 255 UTF-16 units and 255 bytes, no control
// characters, none of " * / : < > ? \ |, no trailing space, and at least one
// character other than dots and spaces.
std::string name_problem(const std::string &name);

// The 8.3 name the volume gives name when the long name fits the 8.3 form as
// it stands (dots inside the base and spaces dropped, + , ; = [ ] as "_",
// letters in capitals): 11 bytes, base then extension, space-padded.  Empty
// when the name needs a numeric alias (~N) instead.  Two names of one
// directory with the same such form are both created: the later one in
// creation order gets a numeric alias.
std::string fitting_short_name(const std::string &name);

// The device name ("CON", "LPT1", ...) that name is, whatever its
// extension, or the empty text: Windows cannot open such an entry.
std::string windows_device_name(const std::string &name);

// The alias_rank of a name, as above.
int alias_rank(const std::string &name);

// Largest file a FAT volume holds: 4 GiB minus one byte.
constexpr uint64_t max_file_size = 0xFFFFFFFFULL;
// Longest volume path the library takes (its path buffer holds 1023 bytes).
constexpr size_t max_volume_path = 1023;

// Scans the directory tree at top.  The top directory itself must exist and
// be a directory; otherwise the result holds one source error.
scan_result scan_tree(const std::string &top, const scan_options &opt);

}  // namespace qcli
