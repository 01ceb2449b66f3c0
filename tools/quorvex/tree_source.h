// Where the tree a build copies comes from.  A source yields the tree's
// entries (src_entry: the name in the image and the path below it, kind,
// size, time and the identity of the object the data comes from) and opens
// a reader for each file; everything after that (checking names, planning
// the layout, populating the volume) is the same for every source.  The
// directory walk is one source; an archive reader would be another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "source_tree.h"

namespace qcli {

// The data of one file, read in order.
class file_reader {
public:
    virtual ~file_reader() = default;
    // Fills buf with up to len bytes, fewer only at the end of the data.
    // Returns the count, or -1 with err set.
    virtual int64_t read(void *buf, size_t len, std::string &err) = 0;
    // The next bytes of the data where the reader holds them in memory
    // already, for the build to write from without copying them: sets *at
    // and returns up to len (fewer wherever its buffer ends, 0 at the end of
    // the data), or -1 with err set; *at stays valid until the next call.
    // Returns no_buffer where the reader holds none: the build reads then.
    static constexpr int64_t no_buffer = -2;
    virtual int64_t read_held(const void **at, size_t len, std::string &err) {
        (void)at;
        (void)len;
        (void)err;
        return no_buffer;
    }
    // Up to len bytes of the data from byte pos on (fewer only at its end),
    // whatever read() has taken; -1 with err set, or where the reader cannot
    // read by position.
    virtual int64_t read_at(void *buf, size_t len, uint64_t pos, std::string &err) {
        (void)buf;
        (void)len;
        (void)pos;
        err = "the data cannot be read by position";
        return -1;
    }
    // A file descriptor whose byte 0 is the data's first byte, for the
    // library to copy from in the kernel by position; -1 when the data has
    // none.
    virtual int descriptor() const { return -1; }
    // True when the descriptor's file is known to have no holes, so the
    // library need not look for them.
    virtual bool no_holes() const { return false; }
    // The data's length now (to tell a source that shrank from a failed
    // write), or -1 when that cannot be told.
    virtual int64_t size_now() const { return -1; }
};

class tree_source {
public:
    virtual ~tree_source() = default;
    // The source as messages name it (a path, as given).
    virtual std::string describe() const = 0;
    // Reads the whole tree: directories with their children, files with
    // size, time and identity, and what had to be left out or could not be
    // read.  Names are not judged here: the build checks them all against
    // the library's rules afterwards.
    virtual scan_result scan() = 0;
    // Opens the data of a file the scan gave.  Null with why set when it
    // cannot be read, or when what stands there now is no longer what the
    // scan saw (nothing of another object's data may reach the volume).
    virtual std::unique_ptr<file_reader> open(const src_entry &file, std::string &why) = 0;
    // The tree as the build will create it, once its names are checked
    // (each directory's children in the order they are created), before the
    // first file is opened: a source that reads its data in an order of its
    // own prepares for the build's.  Returns why the build cannot go on, or
    // "".
    virtual std::string prepare(const src_entry &root) {
        (void)root;
        return std::string();
    }
};

// The directory tree at top (followed if it is a link).
std::unique_ptr<tree_source> directory_source(const std::string &top, const scan_options &opt);

}  // namespace qcli
