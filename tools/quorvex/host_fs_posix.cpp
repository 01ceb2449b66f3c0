// The host's file system and console on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "host_fs.h"

namespace qcli::host {

namespace {
std::string errno_text(int e) { return std::strerror(e); }
}  // namespace

// With follow set, a link is looked through to its target; otherwise the link itself is described,
// which is the one case that can yield kind::symlink. On failure info keeps its old contents and
// only err is set.
bool stat_path(const std::string &path, bool follow, node_info &info, std::string &err) {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        err = errno_text(errno);
        return false;
    }
    info = node_info();
    if (S_ISREG(st.st_mode))
        info.type = kind::file;
    else if (S_ISDIR(st.st_mode))
        info.type = kind::directory;
    else if (S_ISLNK(st.st_mode))
        info.type = kind::symlink;
    else
        info.type = kind::other;
    info.size = static_cast<uint64_t>(st.st_size);
    info.mtime = static_cast<int64_t>(st.st_mtime);
    info.dev = static_cast<uint64_t>(st.st_dev);
    info.ino = static_cast<uint64_t>(st.st_ino);
    info.links = static_cast<uint32_t>(st.st_nlink);
    return true;
}

// Names are appended to what the vector already holds, in whatever order the system gives them. A
// failure midway leaves the names read so far in it.
bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    DIR *d = ::opendir(path.c_str());
    if (!d) {
        err = errno_text(errno);
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells the two apart. It
    // is cleared before each call, because emplace_back may leave a value of its own there.
    errno = 0;
    while (struct dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.emplace_back(n);
        errno = 0;
    }
    // Kept before closedir, which may change errno.
    const int e = errno;
    ::closedir(d);
    if (e != 0) {
        err = errno_text(e);
        return false;
    }
    return true;
}

// An empty dir gives the bare name, so the result stays relative instead of becoming "/name". A
// separator is added only where dir lacks one: "a" and "a/" both give "a/b" for the name "b".
std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    if (dir.back() != '/') path += '/';
    path += name;
    return path;
}

directory::directory(std::string path) : path_(std::move(path)) {}

directory::~directory() { close(); }

// Unlike list_dir, the stream stays open after a successful listing, so that descriptor() can hand
// out the same directory and reader::open_in can open the names relative to it. Items are
// appended, not replaced.
bool directory::list(std::vector<dir_item> &items, std::string &err) {
    close();
    DIR *d = ::opendir(path_.c_str());
    if (!d) {
        err = errno_text(errno);
        return false;
    }
    stream_ = d;
    errno = 0;
    while (struct dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        // True only when the entry itself says it is a regular file. A file system that reports
        // DT_UNKNOWN gives false, so false means "not known to be regular", not "something else".
        items.push_back({n, e->d_type == DT_REG});
        errno = 0;
    }
    if (errno != 0) {
        // The text is taken before close(), whose closedir could change errno.
        err = errno_text(errno);
        close();
        return false;
    }
    return true;
}

// Opens the directory if list() has not left it open. The descriptor belongs to the stream: the
// caller must not close it, and it ends with close(), the next list() or the destructor.
int directory::descriptor(std::string &err) {
    if (!stream_) stream_ = ::opendir(path_.c_str());
    if (!stream_) {
        err = errno_text(errno);
        return -1;
    }
    return ::dirfd(static_cast<DIR *>(stream_));
}

// Clearing the pointer makes a second call harmless, which list() and the destructor rely on.
void directory::close() {
    if (stream_) ::closedir(static_cast<DIR *>(stream_));
    stream_ = nullptr;
}

reader::~reader() { close(); }

// O_NONBLOCK: a fifo put in a file's place opens at once instead of waiting
// for a writer (regular files ignore the flag).
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Follows links, unlike open_in. Whatever the reader had open is closed first, and if describe()
// fails the new file is closed again, so a false return leaves nothing open.
bool reader::open(const std::string &path, node_info &opened, std::string &err) {
    close();
    fd_ = ::open(path.c_str(), read_flags);
    if (fd_ < 0) {
        err = errno_text(errno);
        return false;
    }
    return describe(opened, err);
}

bool reader::open_in(directory &dir, const std::string &name, node_info &opened,
                     std::string &err) {
    close();
    const int at = dir.descriptor(err);
    if (at < 0) return false;
    // Opening relative to the directory's descriptor keeps to the directory that was listed, even
    // if its path has since been renamed or replaced. O_NOFOLLOW makes the open fail when the name
    // is a symbolic link.
    fd_ = ::openat(at, name.c_str(), read_flags | O_NOFOLLOW);
    if (fd_ < 0) {
        err = errno_text(errno);
        return false;
    }
    return describe(opened, err);
}

// Asks the open descriptor, not the path, so the answer is about the very file that will be read
// even if the path now names another. It also starts the bookkeeping that read() uses.
bool reader::describe(node_info &opened, std::string &err) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        err = errno_text(errno);
        close();
        return false;
    }
    opened = node_info();
    opened.type = S_ISREG(st.st_mode)   ? kind::file
                  : S_ISDIR(st.st_mode) ? kind::directory
                                        : kind::other;
    opened.size = static_cast<uint64_t>(st.st_size);
    opened.mtime = static_cast<int64_t>(st.st_mtime);
    opened.dev = static_cast<uint64_t>(st.st_dev);
    opened.ino = static_cast<uint64_t>(st.st_ino);
    opened.links = static_cast<uint32_t>(st.st_nlink);
    // Only a regular file's length tells where its data ends.
    opened_size_ = S_ISREG(st.st_mode) ? opened.size : UINT64_MAX;
    // st_blocks counts 512-byte units. A 10000-byte file with 24 blocks has 12288 bytes allocated,
    // so it passes; a 1 MiB file with 8 blocks has only 4096 and must have parts with no storage
    // of their own.
    no_holes_ = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_blocks) * 512 >= opened.size;
    at_ = 0;
    return true;
}

// Fills buf as far as it can, since one system call may return less than asked. A result below len
// means the end was reached; -1 means an error, even if some bytes had arrived and moved at_
// before it.
int64_t reader::read(void *buf, size_t len, std::string &err) {
    size_t done = 0;
    while (done < len) {
        const ssize_t got = ::read(fd_, static_cast<char *>(buf) + done, len - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno_text(errno);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
        at_ += static_cast<uint64_t>(got);
        // Saves the extra call that would only return 0. With a 100-byte file and a 4096-byte
        // buffer, the first read brings at_ to 100 and the loop ends. The next read() still asks
        // the system, so data appended since then is found.
        if (at_ == opened_size_) break;
    }
    return static_cast<int64_t>(done);
}

// pread leaves the descriptor's position alone, so at_ is not touched and calls may be mixed
// freely with read(). As there, a short result means the end of the file.
int64_t reader::read_at(void *buf, size_t len, uint64_t pos, std::string &err) {
    size_t done = 0;
    while (done < len) {
        const ssize_t got = ::pread(fd_, static_cast<char *>(buf) + done, len - done,
                                    static_cast<off_t>(pos + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno_text(errno);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int reader::descriptor() const { return fd_; }

// Asks anew each time, so comparing it with the size given at opening shows whether the file has
// grown or shrunk. It is -1 when nothing is open or the question fails.
int64_t reader::size_now() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void reader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Raises this process's soft limit towards the hard one, then returns how many files may be open
// less a reserve. With a soft limit of 1024 and a hard one of 1048576, the soft one becomes 65536
// and the result is 65472. If the raise fails, 1024 stays and the result is 960.
uint64_t spare_open_files() {
    constexpr rlim_t most_open = 65536;
    constexpr rlim_t left_for_later = 64;
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    // RLIM_INFINITY is the largest value of rlim_t.
    const rlim_t wanted = std::min<rlim_t>(lim.rlim_max, most_open);
    if (lim.rlim_cur < wanted) {
        const struct rlimit raised = {wanted, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = wanted;
    }
    const rlim_t open_at_once = std::min<rlim_t>(lim.rlim_cur, most_open);
    // rlim_t is unsigned, so subtracting without this test would wrap to a huge number for a limit
    // below 64.
    return open_at_once > left_for_later ? open_at_once - left_for_later : 0;
}

uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_bytes <= 0) return 0;
    uint64_t memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_bytes);
    // A control group's limit, where the process runs under a lower one
    // ("max" when there is none).
    if (FILE *limit = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
        unsigned long long bytes = 0;
        // For "max" fscanf converts nothing and returns 0, so the machine's own figure stays. A
        // limit above the physical memory is ignored too.
        if (std::fscanf(limit, "%llu", &bytes) == 1 && bytes > 0 && bytes < memory) memory = bytes;
        std::fclose(limit);
    }
    return memory;
}

// Returns uninitialised memory to be released with free(), or null. The 2 MiB alignment lets large
// pages cover the block from its first byte.
char *bulk_memory(size_t bytes) {
    constexpr size_t large_page = 2u << 20;
    void *p = nullptr;
    if (::posix_memalign(&p, large_page, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // Only a hint: without large pages the memory works the same.
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<char *>(p);
}

#ifdef __linux__

namespace {

// File systems on which every change passes through this system's calls,
// so that inotify reports it (never a network or FUSE file system, whose
// changes may come from elsewhere).
bool reports_every_change(const std::string &path) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlay
        return true;
    default:
        return false;
    }
}

}  // namespace

struct change_watch::state {
    // Stays -1 when inotify could not be started; watch() then refuses every path.
    int fd = -1;
    // Never cleared again: once events are lost, no later answer can be trusted to be "untouched".
    bool everything = false;  // events were lost: every entry counts as touched
    // By handle: the directory itself moved or went; the names touched.
    std::vector<char> whole;
    // Names are only ever added, so an entry once touched stays touched for the life of the watch.
    // Both vectors are indexed by inotify's watch number and must be the same length.
    std::vector<std::unordered_set<std::string>> names;
    // When the queue was last read (before its read began); none yet.
    std::optional<std::chrono::steady_clock::time_point> last_read;

    void note(const struct inotify_event &ev) {
        // Must come before the range check, because an overflow event carries the watch number -1
        // and would be dropped there.
        if (ev.mask & IN_Q_OVERFLOW) everything = true;
        if (ev.wd < 0 || static_cast<size_t>(ev.wd) >= whole.size()) return;
        const auto at = static_cast<size_t>(ev.wd);
        // The path no longer surely leads to the watched directory, so every name under this
        // handle counts as touched. IN_IGNORED and IN_UNMOUNT arrive without being asked for in
        // the mask.
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
            whole[at] = 1;
        else if (ev.len > 0)
            names[at].emplace(ev.name);  // NUL-padded
    }

    // Takes in every event queued so far (changes made before this call
    // have queued theirs).
    void take_events() {
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // EAGAIN is the normal end: the descriptor does not block and the queue is empty.
                // Any other outcome means changes could go unseen, so everything counts as touched
                // from then on.
                if (n == 0 || errno != EAGAIN) everything = true;
                return;
            }
            for (ssize_t off = 0; off < n;) {
                const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
                note(*ev);
                // Events differ in length: the fixed part is followed by ev->len bytes of name,
                // padding included. With a 16-byte header and a name padded to 16 bytes the next
                // event starts 32 bytes on.
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            }
        }
    }
};

change_watch::change_watch() : s_(std::make_unique<state>()) {
    s_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

change_watch::~change_watch() {
    if (s_->fd >= 0) ::close(s_->fd);
}

// Returns a handle for touched(), or -1 when changes could not be followed reliably. touched()
// answers true for -1, so a caller may pass it on without checking. Only changes made after this
// call are seen.
int change_watch::watch(const std::string &path) {
    if (s_->fd < 0 || !reports_every_change(path)) return -1;
    // IN_ONLYDIR makes the call fail for a path that is not a directory. Subdirectories are not
    // covered; each needs a watch of its own.
    constexpr uint32_t what = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(s_->fd, path.c_str(), what);
    if (wd < 0) return -1;
    const auto at = static_cast<size_t>(wd);
    // Watch number 5 with three slots grows both vectors to six. Watching the same directory again
    // gives the same number, and its recorded touches are kept.
    if (at >= s_->whole.size()) {
        s_->whole.resize(at + 1, 0);
        s_->names.resize(at + 1);
    }
    return wd;
}

// The queue is read at most once a millisecond: a question that follows
// another within that time is answered from the events taken then (the
// steady clock is read without a system call, the queue is not).
bool change_watch::touched(int handle, std::string_view name) {
    if (handle < 0 || s_->everything) return true;
    constexpr auto read_interval = std::chrono::milliseconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (!s_->last_read || now - *s_->last_read >= read_interval) {
        // Noted before the read starts, so the interval is never counted from later than the
        // events it covers.
        s_->last_read = now;
        s_->take_events();
    }
    const auto at = static_cast<size_t>(handle);
    if (s_->everything || s_->whole[at] != 0) return true;
    const std::unordered_set<std::string> &names = s_->names[at];
    // The set is searched with a std::string, so the emptiness test spares building one in the
    // common case of an untouched directory.
    return !names.empty() && names.count(std::string(name)) != 0;
}

#else

// Nothing is watched: every entry counts as touched.
struct change_watch::state {};
change_watch::change_watch() = default;
change_watch::~change_watch() = default;
int change_watch::watch(const std::string &) { return -1; }
bool change_watch::touched(int, std::string_view) { return true; }

#endif

bool nearly_full(const std::string &path) {
    // The file itself need not exist yet, so its directory is asked; a bare name means the current
    // one.
    const std::string dir = dir_part(path);
    struct statvfs fs;
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return false;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. With 4096-byte
    // units, 255 blocks are 1044480 bytes and count as nearly full, while 256 are exactly 1 MiB
    // and do not.
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < (1u << 20);
}

// Opening without O_TRUNC leaves existing contents alone, but a missing file is created and stays
// behind, empty. existed must therefore be found out before the open; it tells the caller whether
// the file was there already.
bool probe_writable(const std::string &path, bool &existed, std::string &err) {
    existed = exists(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno_text(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool remove_file(const std::string &path, std::string &err) {
    if (::unlink(path.c_str()) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

bool make_temp_dir(const std::string &prefix, std::string &made, std::string &err) {
    // mkdtemp replaces the six X characters in place with ones that give an unused name, so it
    // needs a writable copy. The directory is created open to its owner only.
    std::string name = prefix + "XXXXXX";
    if (!::mkdtemp(name.data())) {
        err = errno_text(errno);
        return false;
    }
    made = name;
    return true;
}

// Only an empty directory can be removed; its contents must go first.
bool remove_dir(const std::string &path, std::string &err) {
    if (::rmdir(path.c_str()) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

// An existing file at to is replaced in one step, so others see either the old or the new one. It
// fails when the two paths lie on different file systems.
bool rename_file(const std::string &from, const std::string &to, std::string &err) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

// The slash is kept, so the part joined with the rest gives the path back: "a/b/c" gives "a/b/",
// "/c" gives "/", and "c" gives an empty string.
std::string dir_part(const std::string &path) {
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The file must exist. A greater length than the present one extends it with zero bytes.
bool set_length(const std::string &path, uint64_t length, std::string &err) {
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

// Neither creates nor shortens the file; bytes outside the written range stay as they were.
bool write_at(const std::string &path, uint64_t offset, const void *data, size_t len,
              std::string &err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(errno);
        return false;
    }
    const ssize_t put = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    // Taken before close, which may overwrite errno.
    const int e = errno;
    const bool ok = ::close(fd) == 0 && put == static_cast<ssize_t>(len);
    if (!ok) err = put < 0 ? errno_text(e) : "short write";
    return ok;
}

// All or nothing for the caller: fewer than len bytes is a failure, though data may be partly
// filled by then. Reading 50 bytes at offset 100 of a 120-byte file gets 20 and reports that the
// file ends before byte 150.
bool read_at(const std::string &path, uint64_t offset, void *data, size_t len, std::string &err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = errno_text(errno);
        return false;
    }
    const ssize_t got = ::pread(fd, data, len, static_cast<off_t>(offset));
    const int e = errno;
    ::close(fd);
    if (got == static_cast<ssize_t>(len)) return true;
    err = got < 0 ? errno_text(e) : "the file ends before byte " + std::to_string(offset + len);
    return false;
}

// Zero stands both for an empty file and for one that cannot be examined.
uint64_t file_length(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Returns a form of path that fits in max_bytes, or an empty string if neither form does. A
// relative result holds only while the current directory stays the same.
std::string short_path(const std::string &path, size_t max_bytes) {
    if (path.size() <= max_bytes) return path;
    // A path relative to the current directory may be short enough.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) {
        std::string base = cwd;
        // The closing slash keeps "/work" from matching "/work2/x". With "/work/" as base, the
        // 16-byte "/work/run/a.sock" becomes the 10-byte "run/a.sock".
        if (base.back() != '/') base += '/';
        if (path.compare(0, base.size(), base) == 0 && path.size() - base.size() <= max_bytes)
            return path.substr(base.size());
    }
    return std::string();
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

// Flushed each time, so the text shows at once even when stdout is a pipe or a file.
void write_out(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void write_err(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

}  // namespace qcli::host
