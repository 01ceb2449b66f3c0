// The phases `quorvex build` and `quorvex add` share: the tree read from its
// source (a directory, an archive or a manifest) and checked against the
// library's rules, the library's session (its log lines and clock) for the
// time of the writing, and the population of a mounted volume from the tree:
// directories made, files copied (in the kernel where the host can), every
// entry stamped by one time rule, the progress bar moved.  Each command adds
// its own ends: build plans and formats a new volume and moves the finished
// image into place; add finds the volume an image holds, checks the tree
// against what is there and keeps an undo record while it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clash.h"
#include "console.h"
#include "library.h"
#include "source_tree.h"
#include "tree_source.h"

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

// What both commands are asked about the tree: where it comes from, how its
// names are judged, how its entries are stamped and what is shown.
struct tree_options {
    std::string image;
    std::string source;  // a directory, an archive file, or "-" (standard input)
    source_format format = source_format::automatic;
    std::string manifest;              // an mtree manifest, in place of SOURCE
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
    bool progress = false;              // draw a progress bar on standard error
    bool json = false;                  // the summary as one JSON object on standard output
};

// What the request's source options leave open: the tree's source given
// (SOURCE or --manifest, not both), --source-format only for SOURCE.  The
// complaint, or the empty text.
std::string source_option_problem(const tree_options &opt);

// The scan's options as the request gives them (links, clashes, strictness,
// exclusions); the image to leave out is the caller's to add.
scan_options scan_request(const tree_options &opt);

// A source of the caller's in place of the one the request names: it
// receives the scan options the request gives (links, exclusions, the image
// to leave out) and returns the source.
using source_maker = std::function<std::unique_ptr<tree_source>(const scan_options &)>;

// Warns about a fixed time FAT dates cannot hold.
void warn_about_time_stamp(const tree_options &opt);

// The source the request names: a manifest when one is given; otherwise
// what SOURCE holds ("-" is an archive on standard input), unless
// --source-format says.
std::unique_ptr<tree_source> open_source(const tree_options &opt, const scan_options &scan);

// Says every issue the scan found (warnings and errors) and gives the exit
// status of the worst error, exit_ok when there is none.
int report_issues(const scan_result &scan);

// The whole tree, read and checked against the library's rules before
// anything is written.  label: the tree's root becomes a volume's root that
// holds a label entry.
int read_tree(tree_source &source, const scan_options &scan_opt, bool label, scan_result &scan);

// Tells the source the tree as it will be created, before the first file is
// opened (tree_source::prepare); command ("build", "add") words the
// complaint when the source cannot go on.
int prepare_source(tree_source &source, const src_entry &root, const std::string &command);

// Stamps are UTC wall-clock time rather than the local zone's.
bool stamps_in_utc(const tree_options &opt);

// The library's log lines and clock for the time of the writing.
struct library_session {
    const library &lib;
    log_keeper log;

    library_session(const library &l, const tree_options &opt);
    ~library_session();
    library_session(const library_session &) = delete;
    library_session &operator=(const library_session &) = delete;
};

// The volume path of name inside the volume directory parent.
std::string vol_child(const std::string &parent, const std::string &name);

// " (the disk that holds IMAGE is full)" when the disk looks full, else "":
// the library reports a failed transfer without its cause, and the
// commonest cause is told by looking at the disk.
std::string full_disk_hint(const std::string &image);

// Fills a mounted volume from the checked tree, directory by directory in
// creation order.  The first failure stops it; failure and status say what
// it was.
struct populator {
    populator(const tree_options &o, const library &l, tree_source &s, log_keeper &lk,
              progress_bar &pb);

    const tree_options &opt;
    const library &lib;
    tree_source &source;
    log_keeper &log;
    progress_bar &bar;
    fsys_volume *vol = nullptr;
    // Entries the volume already holds: directories in entered are gone
    // into without being made, entries in kept are left as they are.
    std::unordered_set<const src_entry *> entered;
    std::unordered_set<const src_entry *> kept;
    // The volume may run out of room part way (it was not planned for the
    // tree): a write or directory the library refuses for want of free
    // clusters then stops with no_room_text and exit_no_room.
    bool room_may_run_out = false;
    std::string no_room_text;
    std::string failure;  // set when the population stops
    int status = exit_ok;

    // The stamp of the next entry, by the time rule (see stamp in the
    // source).
    void stamp(const src_entry &e);
    bool add_children(const src_entry &dir, const std::string &path);

  private:
    std::unique_ptr<char[]> buf_storage_;
    char *buf_ = nullptr;  // copy_chunk bytes in buf_storage_, from a page boundary
    bool kernel_copy_ = false;
    // The time the library's clock was last fixed to by stamp(), as given
    // to it: the same time again is not converted and set again.
    std::optional<int64_t> clock_set_;

    void fail(int code, const std::string &text);
    uint64_t clusters_to_grow(uint64_t before, uint64_t more) const;
    bool out_of_room(uint64_t clusters_needed);
    bool store(fsys_file *f, const void *data, uint32_t n, uint64_t done, uint64_t size,
               const std::string &path);
    bool changed_size(const src_entry &e, uint64_t done, int64_t more, const std::string &err);
    bool copy_by_reading(const src_entry &e, fsys_file *f, const std::string &path,
                         file_reader &in);
    bool copy_in_kernel(const src_entry &e, fsys_file *f, const std::string &path, file_reader &in);
    void kernel_copy_failed(const src_entry &e, uint64_t done, const std::string &path,
                            file_reader &in);
    bool copy_data(const src_entry &e, fsys_file *f, const std::string &path);
    bool add_file(const src_entry &e, const std::string &path);
    bool add_dir(const src_entry &e, const std::string &path);
};

}  // namespace qcli
