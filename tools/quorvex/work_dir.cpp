/*
 * Sets up a private work directory in the image's own folder and clears away those left by
 * processes that have ended. A caller gets a prefix from work_prefix_for and passes it to
 * make_work_dir, which cleans first, then creates the directory and writes its lock. That lock, a
 * process id line and an image path line, is all a later run has to judge the directory by. The
 * host functions at the end wrap the platform calls for metadata, flushing and process checks.
 */
#include "work_dir.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "host_fs.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qcli {

const char *const work_lock_name = "lock";
const char *const work_journal_name = "journal";

namespace {

struct lock_info {
    int64_t pid = 0;
    std::string image;
};

// Succeeds only when both lines are present and the first is wholly a positive number: "123x"
// stops stoll after 3 of 4 characters and is refused. A false result makes clean_stale_work_dirs
// leave the directory alone.
bool read_lock(const std::string &path, lock_info &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string pid_line;
    if (!std::getline(in, pid_line) || !std::getline(in, out.image)) return false;
    try {
        size_t used = 0;
        out.pid = std::stoll(pid_line, &used);
        if (used != pid_line.size() || out.pid <= 0) return false;
    } catch (...) {
        return false;
    }
    return true;
}

// Whether name is a work directory name: "<anything>.quorvex-XXXXXX" or
// ".qv-XXXXXX".
bool work_dir_name(const std::string &name) {
    for (const std::string mark : {".quorvex-", ".qv-"}) {
        const size_t at = name.rfind(mark);
        // The mark must be followed by exactly six characters. In "disk.img.quorvex-a1B2c3" it
        // starts at 8 and is 9 long, and 8 + 9 + 6 is the full length of 23.
        if (at != std::string::npos && name.size() == at + mark.size() + 6) return true;
    }
    return false;
}

}  // namespace

bool write_work_lock(const std::string &work_dir, const std::string &image, std::string &err) {
    const std::string path = host::join(work_dir, work_lock_name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << host::current_pid() << "\n" << image << "\n";
    // Closing flushes the buffered text, so a write that fails only then still shows in the stream
    // state tested next.
    out.close();
    if (!out) {
        err = "cannot write " + printable(path);
        return false;
    }
    return true;
}

// Tries the prefix that carries the image's name, then the shorter ".qv-" one in the same folder,
// and returns empty text when neither leaves a path within image_path_max. work_dir_name must
// recognise both marks, or leftovers would never be cleaned.
std::string work_prefix_for(const std::string &image) {
    auto fits = [](const std::string &p) {
        // The six X stand for the random suffix and "i" for the image's name inside the directory;
        // both must match what make_work_dir builds, or this length check measures the wrong path.
        return !host::short_path(host::join(p + "XXXXXX", "i"), image_path_max).empty();
    };
    for (const std::string &prefix : {image + ".quorvex-", host::dir_part(image) + ".qv-"})
        if (fits(prefix)) return prefix;
    return std::string();
}

// Work directories of runs that were killed (no handler runs for SIGKILL)
// go first; this run's own carries a lock with its process id.
bool make_work_dir(const std::string &prefix, const std::string &image,
                   const std::function<void(const std::string &)> &note, work_image &work,
                   std::string &err) {
    clean_stale_work_dirs(image, note);
    if (!host::make_temp_dir(prefix, work.dir, err)) return false;
    work.lock = host::join(work.dir, work_lock_name);
    if (!write_work_lock(work.dir, image, err)) {
        std::string ignored;
        host::remove_dir(work.dir, ignored);
        return false;
    }
    work.path = host::join(work.dir, "i");
    // The path in the form that fits image_path_max, kept beside the full one.
    work.lib_path = host::short_path(work.path, image_path_max);
    return true;
}

void clean_stale_work_dirs(const std::string &image,
                           const std::function<void(const std::string &)> &note) {
    std::string folder = host::dir_part(image);
    std::vector<std::string> names;
    std::string err;
    // Cleaning is best effort: a folder that cannot be listed does not stop the build.
    if (!host::list_dir(folder.empty() ? "." : folder, names, err)) return;
    for (const std::string &name : names) {
        if (!work_dir_name(name)) continue;
        const std::string dir = folder + name;
        lock_info lock;
        // Without a readable lock nothing tells whose directory this is; another run may have just
        // created it and not yet written its lock.
        if (!read_lock(host::join(dir, work_lock_name), lock)) continue;
        // A process id the system has since given to another process also counts as alive, so such
        // a directory stays until a later run.
        if (lock.pid == host::current_pid() || host::process_alive(lock.pid)) continue;
        // An addition that never ended leaves its undo record: the sectors
        // of the image it had overwritten, kept for whoever repairs it.
        if (host::exists(host::join(dir, work_journal_name))) {
            note("kept " + printable(dir) + ": it holds the undo record of an addition to " +
                 printable(lock.image) + " (process id " + std::to_string(lock.pid) +
                 ") that did not end; the image may hold part of that addition");
            continue;
        }
        // The earlier image a killed build had moved aside, when its name is
        // still free.
        const std::string earlier = host::join(dir, "earlier");
        if (host::exists(earlier) && !lock.image.empty() && !host::exists(lock.image)) {
            if (host::rename_file(earlier, lock.image, err))
                note("put back " + printable(lock.image) + ", which the build with process id " +
                     std::to_string(lock.pid) + " had moved aside before it ended");
            else
                note("cannot put back " + printable(lock.image) + " from " + printable(earlier) +
                     ": " + err);
        }
        // Listed only after the step above, so an earlier image that was put back is no longer
        // among the files to delete.
        std::vector<std::string> inside;
        if (!host::list_dir(dir, inside, err)) continue;
        bool emptied = true;
        for (const std::string &f : inside) {
            // The lock goes last: if another file cannot be deleted, the directory keeps its lock
            // and a later run can recognise it and try again.
            if (f == work_lock_name) continue;
            if (!host::remove_file(host::join(dir, f), err)) emptied = false;
        }
        if (emptied && host::remove_file(host::join(dir, work_lock_name), err) &&
            host::remove_dir(dir, err))
            note("removed " + printable(dir) + ", left by a build (process id " +
                 std::to_string(lock.pid) + ") that no longer runs");
        else
            note("cannot remove " + printable(dir) + ", left by an earlier build: " + err);
    }
}

namespace host {

#ifdef _WIN32

// No metadata is carried over on Windows: this returns a default record and apply_meta succeeds
// without doing anything.
file_meta read_meta(const std::string &) { return {}; }

bool apply_meta(const std::string &, const file_meta &, std::string &) { return true; }

bool sync_file(const std::string &path, std::string &err) {
    // FlushFileBuffers needs a handle opened for writing, though nothing is written here.
    HANDLE h = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = "cannot open it to flush it";
        return false;
    }
    const bool ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    if (!ok) err = "flushing it to the disk failed";
    return ok;
}

void sync_dir_of(const std::string &) {}

int64_t current_pid() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool process_alive(int64_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Access denied means the process exists but belongs to someone else, so it counts as alive.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An ended process can still be opened while some other handle to it remains, so its exit code
    // has to be checked too.
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

#else

file_meta read_meta(const std::string &path) {
    struct stat st;
    file_meta m;
    if (::stat(path.c_str(), &st) != 0) return m;
    m.known = true;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    m.mode = static_cast<uint32_t>(st.st_mode & 07777);
    m.uid = static_cast<uint32_t>(st.st_uid);
    m.gid = static_cast<uint32_t>(st.st_gid);
    return m;
}

bool apply_meta(const std::string &path, const file_meta &meta, std::string &err) {
    // Nothing was read from an earlier file, so the new one keeps the owner and mode it was
    // created with.
    if (!meta.known) return true;
    // Owner and group first (changing them may clear set-id bits), each only
    // where allowed: root any, the owner a group of theirs.
    if (::chown(path.c_str(), meta.uid, meta.gid) != 0)
        if (::chown(path.c_str(), static_cast<uid_t>(-1), meta.gid) != 0) {
            // Kept as they are: the user may not give the file away.
        }
    if (::chmod(path.c_str(), static_cast<mode_t>(meta.mode)) != 0) {
        err = std::string("cannot set its mode: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool sync_file(const std::string &path, std::string &err) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    // Saved at once, because close may overwrite errno before the message is made.
    const int e = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) err = std::strerror(ok ? errno : e);
    // A failed close counts as a failed flush, since it too can report a write error.
    return ok && closed;
}

// Flushes the folder holding path, so that a new or renamed entry in it also reaches the disk.
// Failures are not reported.
void sync_dir_of(const std::string &path) {
    const std::string dir = dir_part(path);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int64_t current_pid() { return static_cast<int64_t>(::getpid()); }

bool process_alive(int64_t pid) {
    // kill treats zero and negative ids as process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests that the process exists; EPERM means it does but
    // may not be signalled by this user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

#endif

}  // namespace host

}  // namespace qcli
