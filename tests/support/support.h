// Helpers shared by the native tests: scratch directories, captured log
// lines, descriptors, and running the independent readers (fsck.fat, mtools,
// 7z) on finished images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvex.h"

namespace qt {

// A fresh directory under the build tree's tmp folder (under $TMPDIR or /tmp
// when that folder's path is too long for image paths), removed afterwards.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Captures every log line of the library while alive.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture();
    ~LogCapture();
    std::string joined() const;
    bool contains(const std::string &line) const;
    void clear() { lines.clear(); }
};

// A descriptor with the given fields; the label and path are copied in.
part_info make_part(const std::string &image, uint32_t setcnt, uint32_t offset = 0,
                    uint32_t clussz = 0, const std::string &label = "", uint8_t doformat = 1);

struct CmdResult {
    int status;  // exit status, or -1 when the command could not run
    std::string out;  // standard output and standard error together
};
// Runs a shell command line; callers quote their own arguments with sh_quote.
// The commands get UTF-8 names and mtools its default settings (support.cpp).
CmdResult run(const std::string &cmdline);
std::string sh_quote(const std::string &s);

// fsck.fat -n on the volume at the byte offset (copied out when offset != 0).
// Its output names the image file; that path, which may hold any word, is
// replaced by "IMAGE", so searches in the output see only fsck.fat's findings.
CmdResult fsck(const std::string &image, uint64_t offset = 0);
// fsck.fat -n found nothing: exit 0, and no line but its version and the
// "N files, X/Y clusters" summary.
::testing::AssertionResult fsck_clean(const std::string &image, uint64_t offset = 0);
// mtools target for an image with the volume at offset: "-i 'img@@off'".
std::string mtools_image(const std::string &image, uint64_t offset = 0);

std::vector<uint8_t> read_file(const std::string &path);
// len bytes at pos of a file (fewer at its end, none when it cannot be read).
std::vector<uint8_t> read_at(const std::string &path, uint64_t pos, size_t len);
// Length of a file and the bytes it really occupies on disk; -1 when absent.
int64_t file_size(const std::string &path);
int64_t disk_usage(const std::string &path);

// The six lines fsys_init logs for a descriptor, exactly as printed.
std::vector<std::string> descriptor_lines(const part_info &p);
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b);
void write_file(const std::string &path, const std::vector<uint8_t> &data);

}  // namespace qt
