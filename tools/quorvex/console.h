// What the command shows while it builds: its own messages, the library's
// log lines (passed through with --verbose, otherwise kept back for when
// something fails) and the progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "quorvex.h"

namespace qcli {

// The console's mode for the whole run: with --json standard output carries
// only the summary object, and every warning printed is also kept for it.
struct console_mode {
    bool json = false;
    std::vector<std::string> warnings;
};
console_mode &console();

void say(const std::string &text);       // a line on standard output (none with --json)
void complain(const std::string &text);  // "quorvex: ..." on standard error
void warn(const std::string &text);      // "quorvex: warning: ..." on standard error, and kept

// Receives the library's log lines: passed to standard error with
// --verbose, otherwise kept back, the last few of them shown when something
// fails.
struct log_keeper {
    bool verbose = false;
    std::deque<std::string> lines;
    std::string partial;

    static void QVX_CALL sink(const char *line, void *ctx);
    // What a failure message adds about the library's lines: with --verbose
    // they are on standard error already; otherwise its last line and where
    // to find the others, so the failure stays one line ("" when the library
    // said nothing).
    std::string tail() const;
};

// Draws "[#####.....] 42% 300/700 MiB, 1200/5000 files" on standard error,
// at most ten times a second.
struct progress_bar {
    bool enabled = false;
    uint64_t total_bytes = 0, total_files = 0;
    uint64_t bytes = 0, files = 0;
    std::chrono::steady_clock::time_point last{};
    bool drawn = false;

    void update(bool force = false);
    void finish();
};

}  // namespace qcli
