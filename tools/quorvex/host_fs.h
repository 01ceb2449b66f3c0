// The host's file system as the command sees it: UTF-8 paths everywhere,
// wide calls underneath on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qcli::host {

enum class kind { file, directory, symlink, other };

struct node_info {
    kind type = kind::other;
    uint64_t size = 0;
    int64_t mtime = 0;  // Unix seconds
    // Identity of the object (device and inode, or volume serial and file
    // index), used to spot directory loops and the image inside the tree.
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t links = 1;  // names the object has (hard links)
};

// Information about path; follow = false reports a symbolic link (or a
// Windows reparse point) as kind::symlink.  Returns false with err set when
// the path cannot be examined.
bool stat_path(const std::string &path, bool follow, node_info &info, std::string &err);

// The names in a directory, without "." and "..", in no particular order.
bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err);

// Joins a directory path and a name with the host's separator.
std::string join(const std::string &dir, const std::string &name);

// One name of a directory and what the listing itself tells of it.
struct dir_item {
    std::string name;
    // The listing says the name is a regular file, not a link: it can be
    // opened at once (reader::open_in) without examining it first.  False
    // where the listing does not tell (and always on Windows).
    bool regular_file = false;
};

// A directory whose names are listed and whose files are then opened by
// name.  On POSIX systems it stays open from the listing until close(), and
// opens again when a file is opened after that, so that a walk holds one
// directory open at a time.
class directory {
public:
    explicit directory(std::string path);
    directory(const directory &) = delete;
    directory &operator=(const directory &) = delete;
    ~directory();
    // The names, without "." and "..", in no particular order.
    bool list(std::vector<dir_item> &items, std::string &err);
    void close();
    const std::string &path() const { return path_; }

private:
    friend class reader;
    std::string path_;
#ifndef _WIN32
    void *stream_ = nullptr;  // the DIR of the listing
    int descriptor(std::string &err);
#endif
};

// A file opened for reading.
class reader {
public:
    reader() = default;
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    ~reader();
    // Opens path and describes, in opened, what was opened: the caller
    // compares it with what it expects, since the path may name another
    // object by now.  Never waits for a writer (a fifo opens at once).
    bool open(const std::string &path, node_info &opened, std::string &err);
    // Opens the entry name of dir as open() does, without following a
    // symbolic link there (the open then fails).
    bool open_in(directory &dir, const std::string &name, node_info &opened, std::string &err);
    // Fills buf with up to len bytes, fewer only at the end of the file.
    // Returns the count, or -1 with err set.  A read that ends short exactly
    // at the length the file had when it was opened is taken as the end:
    // asking for one byte more than that length tells in the same read
    // whether the file grew.
    int64_t read(void *buf, size_t len, std::string &err);
    // Up to len bytes from byte pos on, fewer only at the end of the file,
    // without moving where read() goes on.  Returns the count, or -1 with
    // err set.
    int64_t read_at(void *buf, size_t len, uint64_t pos, std::string &err);
    // The open file's descriptor, for in-kernel copies; -1 where the host
    // has none (Windows) or nothing is open.
    int descriptor() const;
    // True when the file took at least its length in disk blocks when it
    // was opened: it had no holes then.  False where that is not told.
    bool no_holes() const { return no_holes_; }
    // The open file's length now, or -1 when it cannot be told.
    int64_t size_now() const;
    void close();

private:
    bool describe(node_info &opened, std::string &err);
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    uint64_t opened_size_ = 0;  // the file's length when it was opened
    bool no_holes_ = false;
    uint64_t at_ = 0;           // bytes read since
};

// What happened to the entries of directories since they began to be
// watched, so that whoever must know an entry still to be what it was
// examines again only the entries something happened to.  On Linux
// (inotify), for directories on file systems whose every change passes
// through this system (ext2/3/4, XFS, btrfs, tmpfs, F2FS, ZFS, bcachefs,
// overlay); elsewhere, and whenever that cannot be told, every entry counts
// as touched.  Changes above the watched directories are not seen.
// A change that goes unseen costs no foreign data: the directory walk keeps
// bytes read at the scan from the file it opened there without following a
// link (they go in as scanned, even if the file was truncated since), reads
// a file it kept open through that descriptor (its bytes as they are now,
// so a length changed since stops the copy as a file that shrank or grew
// while it was read), and compares a file it opens again by identity
// (device and inode) with the one scanned; the watch only tells it where to
// look again.
class change_watch {
public:
    change_watch();
    change_watch(const change_watch &) = delete;
    change_watch &operator=(const change_watch &) = delete;
    ~change_watch();
    // Begins to watch the directory at path (before its names are read): a
    // handle for touched(), or -1 when it is not watched.
    int watch(const std::string &path);
    // Whether the entry name of the directory of handle may differ from what
    // it was when the watch began: an entry of that name was created,
    // removed, renamed, written or truncated, or the directory itself was
    // moved or removed.  Always true for handle -1.  Seen for certain: every
    // change made before the first call, and every change made at least a
    // millisecond before a later call (the events are read at most once a
    // millisecond); a change made within the millisecond before a call may
    // show only at a later one, as though the call had come a moment earlier.
    bool touched(int handle, std::string_view name);

private:
    struct state;
    std::unique_ptr<state> s_;
};

bool exists(const std::string &path);

// Raises the number of files the process may hold open at once as far as
// the system lets it (up to 65,536) and returns how many files may stay open
// beside the ones the command and the library open later (64 are left for
// those).  0 where files are not kept open that way (Windows).
uint64_t spare_open_files();

// Bytes of memory the process may use: the machine's, or its control
// group's limit where that is lower; 0 when that cannot be told.
uint64_t physical_memory();

// Memory for bytes kept a while in large pieces: bytes of it (null when
// there is none), freed with std::free.  On Linux it lies on 2 MiB
// boundaries and asks for large pages, so that filling a piece of 4 MiB
// takes two page faults instead of a thousand.
char *bulk_memory(size_t bytes);

// Whether the file system holding path has almost no room left (less than
// 1 MiB for an ordinary user); false when that cannot be told.
bool nearly_full(const std::string &path);

// Opens path for writing, creating it when missing (an existing file keeps
// its contents).  existed tells whether it was there before.
bool probe_writable(const std::string &path, bool &existed, std::string &err);

bool remove_file(const std::string &path, std::string &err);

// Creates a new directory, readable by the user only, named prefix followed
// by six characters chosen so that the name is not taken yet; made receives
// its path.
bool make_temp_dir(const std::string &prefix, std::string &made, std::string &err);

bool remove_dir(const std::string &path, std::string &err);

// Renames from to to, replacing a file at to.
bool rename_file(const std::string &from, const std::string &to, std::string &err);

// The directory part of path including its last separator, or "" when path
// has none.
std::string dir_part(const std::string &path);

// Sets the file's length; a longer length adds zero bytes.
bool set_length(const std::string &path, uint64_t length, std::string &err);

// Writes len bytes at the byte offset of an existing file.
bool write_at(const std::string &path, uint64_t offset, const void *data, size_t len,
              std::string &err);

// Reads len bytes at the byte offset of a file; false with err when the file
// cannot be read there or holds fewer.
bool read_at(const std::string &path, uint64_t offset, void *data, size_t len, std::string &err);

uint64_t file_length(const std::string &path);

// A path to the same file that fits within max_bytes bytes, or the empty
// text when there is none.
std::string short_path(const std::string &path, size_t max_bytes);

bool stderr_is_terminal();

// Writes UTF-8 text to standard output or standard error unchanged (on a
// Windows console as wide text, so that non-ASCII names show correctly).
void write_out(const std::string &text);
void write_err(const std::string &text);

}  // namespace qcli::host
