// The representative image of the fault sweeps, built through the operation
// table while every call is recorded: its result, the log lines it wrote and
// the allocation and transfer counters of the platform seams around it.  A
// model follows what the library reported (directories created, files
// opened, bytes written), so a finished image can be compared with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checker.h"
#include "quorvex.h"

namespace rel {

struct Geometry {
    const char *name;
    uint32_t setcnt;
    uint32_t clussz;
    uint32_t offset;
};

enum class Op { Init, Mkdir, Open, Write, Close, Exit };

struct Step {
    Op op;
    std::string what;                // e.g. "write 1000 bytes to /docs/a.txt"
    bool ok = false;                 // the call reported complete success
    int64_t result = 0;              // code, item count, or 1/0 for a handle
    uint32_t requested = 0;          // item count asked for (writes)
    bool no_target = false;          // called on a missing volume or handle
    uint64_t alloc_before = 0, alloc_after = 0;
    uint64_t xfer_before = 0, xfer_after = 0;
    std::vector<std::string> lines;  // log lines written during the call
};

// A file the library reported as created, and what it reported as written.
struct ModelFile {
    std::string path;      // where the path walk puts it
    uint32_t id = 0;       // selects its byte pattern
    uint32_t confirmed = 0;  // bytes the write results account for
    uint32_t extra = 0;      // bytes of a partly written item that may follow
    fsys_file *handle = nullptr;
    bool frozen = false;     // no further writes (its exact size is unknown)
};

struct Model {
    std::vector<std::string> dirs;
    std::vector<ModelFile> files;
    std::string label;

    // The path the library's walk gives a new entry: descend through existing
    // directories, ASCII letters folded; the first component that matches
    // none ends the descent.
    std::string resolve(const std::string &path) const;
    const std::string *find_dir(const std::string &path) const;
};

struct Run {
    std::vector<Step> steps;
    Model model;
    bool mounted = false;
    int exit_code = -1;
};

// The byte at offset o of file id: every file's contents are a function of
// its length, so a write that resumes after a failure continues the pattern.
uint8_t pattern_byte(uint32_t id, uint64_t o);

// Builds the representative image.  Every call the host can still make is
// made, whatever failed before: calls on a missing volume or handle included.
Run run_scenario(const std::string &image, const Geometry &g);

// The step during which the counter passed k (1-based), or -1.
int step_of_alloc(const Run &r, uint64_t k);
int step_of_xfer(const Run &r, uint64_t k);

// Compares a finished image with the model: the checker's verdict, then the
// same set of directories and files, each file's size within what the writes
// reported and its bytes those of its pattern.  Empty when everything agrees.
std::string compare_image(const std::string &image, uint64_t offset, const Model &m);

// The same through the peer tools: fsck.fat -n must find nothing, and
// mcopy -s must give back every directory and file, byte for byte, under its
// long name.  Empty when everything agrees.
std::string compare_with_peers(const std::string &image, uint64_t offset, const Model &m,
                               const std::string &scratch);

// fsck.fat -n reports some problems (long names among them) with a zero
// status; anything it prints besides its version and summary lines counts.
bool fsck_reports(const std::string &image, uint64_t offset, std::string *out);

std::string describe(const Step &s);
std::string transcript(const Run &r);

// The kinds of injected fault: the k-th allocation fails; the k-th and every
// later allocation fail; the k-th transfer fails; the k-th transfer moves
// only half of its sectors.
enum class Fault { Alloc, AllocRest, XferFail, XferShort };

// Judges a run in which fault number k of the given kind was injected: the
// call that met it reports it as the library defines (and logs its line where
// one is defined), every other call behaves as it would without the fault
// (or as defined for a missing volume or handle; with AllocRest a later call
// may also report a failed allocation), and a volume that was
// unmounted without a failure of its own holds exactly what the library
// reported.  Empty when the run passes; *image_checked tells whether the
// image was compared with the model.
std::string judge_run(const Run &r, Fault kind, uint64_t k, const std::string &image, uint64_t offset,
                      bool *image_checked);

}  // namespace rel
