// What a build leaves next to IMAGE while it runs: a work directory that
// holds the volume being built and a lock naming its builder, so that a
// later build can tell a directory left by a killed build (SIGKILL, a CI
// timeout, a power cut) from one in use.  And what the finished image keeps
// of the file it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qcli {

// The lock file's name inside a work directory.
extern const char *const work_lock_name;

// The undo record's name inside the work directory of an addition.
extern const char *const work_journal_name;

// The library's image path field holds this many bytes (260 with its NUL).
constexpr size_t image_path_max = 259;

// A work directory next to IMAGE: a build makes its volume in it, an
// addition keeps its undo record there.  The directory also keeps the file
// names in it from being taken by anyone else before the library creates the
// files.
struct work_image {
    std::string dir;
    std::string path;      // the volume file, host path
    std::string lib_path;  // the same, as the library's szImgFile takes it
    std::string lock;      // the lock naming this run's process
};

// The prefix of a work directory next to image whose files the library's
// path field can name, or the empty text when there is none.
std::string work_prefix_for(const std::string &image);

// Makes a new work directory named prefix and six more characters, with its
// lock, once the directories of killed runs are cleaned up (told through
// note).  False with err when it cannot be made.
bool make_work_dir(const std::string &prefix, const std::string &image,
                   const std::function<void(const std::string &)> &note, work_image &work,
                   std::string &err);

// Writes the lock: the builder's process id and the image it builds.
bool write_work_lock(const std::string &work_dir, const std::string &image, std::string &err);

// Removes the work directories in IMAGE's folder whose lock names a builder
// that no longer runs.  An earlier image such a build had moved aside goes
// back to its name when nothing took that name since.  Directories without a
// lock, or whose builder runs, are left alone.  Each thing done or failed is
// told through note.
void clean_stale_work_dirs(const std::string &image,
                           const std::function<void(const std::string &)> &note);

namespace host {

// Mode bits and owner of a file, as far as the platform has them.
struct file_meta {
    bool known = false;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

file_meta read_meta(const std::string &path);

// Gives path the mode of meta, and its owner and group where the user may set
// them (silently kept otherwise).  False with err when the mode cannot be set.
bool apply_meta(const std::string &path, const file_meta &meta, std::string &err);

// Flushes the file's data and metadata to stable storage.
bool sync_file(const std::string &path, std::string &err);

// Flushes the directory holding path (the rename into it), where the
// platform can; best effort.
void sync_dir_of(const std::string &path);

int64_t current_pid();

// Whether a process with this id runs on this machine.
bool process_alive(int64_t pid);

}  // namespace host

}  // namespace qcli
