/*
 * Carries out the command's file operations twice, once with Win32 calls and once with POSIX
 * calls, and the preprocessor picks one set. Callers see the same behaviour from both: UTF-8 paths
 * go in, and operations that can fail return false (or -1 for reads) with the system's message in
 * err. Most functions open, act and close within one call; the reader instead keeps a handle or
 * descriptor from open until close or its destructor. The system's error code is fetched before
 * any cleanup call that could replace it.
 */
#include "host_fs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "text.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace qcli::host {

#ifdef _WIN32

namespace {

// Reads the calling thread's last error, so it must run right after the failed call, before
// another API call can change the code. The system allocates the message, hence the LocalFree, and
// ends it with a line break, which is trimmed so that the text can stand inside a sentence.
std::string last_error_text() {
    const DWORD code = GetLastError();
    wchar_t *msg = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&msg), 0, nullptr);
    std::string text = msg ? wide_to_utf8(msg) : "error " + std::to_string(code);
    if (msg) LocalFree(msg);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::wstring wide(const std::string &path) { return utf8_to_wide(path); }

int64_t unix_time(FILETIME ft) {
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100-ns ticks since 1601-01-01.
    return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

}  // namespace

bool stat_path(const std::string &path, bool follow, node_info &info, std::string &err) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // This query describes the name itself and does not follow a link, which is what allows the
    // reparse point test below. The handle opened afterwards leads to the target.
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
        err = last_error_text();
        return false;
    }
    info = node_info();
    // Only the type is filled in here; size, time and identity keep their defaults and must not be
    // used to compare objects.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !follow) {
        info.type = kind::symlink;
        return true;
    }
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Asking only for
    // attributes and sharing everything lets files that other programs have in use be examined
    // too.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = last_error_text();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION bh;
    const BOOL ok = GetFileInformationByHandle(h, &bh);
    CloseHandle(h);
    if (!ok) {
        err = last_error_text();
        return false;
    }
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        info.type = kind::directory;
    else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        info.type = kind::other;
    else
        info.type = kind::file;
    // Windows gives the size in two 32-bit halves: high 1 and low 0 mean 4294967296 bytes. The
    // file index below is put together the same way.
    info.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.mtime = unix_time(bh.ftLastWriteTime);
    info.dev = bh.dwVolumeSerialNumber;
    info.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    info.links = bh.nNumberOfLinks;
    return true;
}

// Names are added to what the vector already holds. After a failure it may contain part of the
// listing.
bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wide(join(path, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        // The root of an empty drive has no "." entry, so a search there finds nothing at all;
        // that is an empty directory, not an error.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        err = last_error_text();
        return false;
    }
    do {
        const std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        names.push_back(wide_to_utf8(n));
    } while (FindNextFileW(h, &fd));
    // The loop ends both at the last name and on an error, and only this code tells them apart. It
    // is saved before FindClose, which may change it, and put back below for last_error_text.
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) {
        SetLastError(code);
        err = last_error_text();
        return false;
    }
    return true;
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    // Both separators are recognised, so a directory typed with forward slashes does not get a
    // second one.
    if (last == '\\' || last == '/') return dir + name;
    return dir + "\\" + name;
}

reader::~reader() { close(); }

bool reader::open(const std::string &path, node_info &opened, std::string &err) {
    // Lets one reader be used for file after file without leaking the previous handle.
    close();
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = last_error_text();
        return false;
    }
    // Stored before the query below, so that close() can release it if that fails.
    // INVALID_HANDLE_VALUE never gets here; null alone means nothing is open.
    handle_ = h;
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) {
        err = last_error_text();
        close();
        return false;
    }
    opened = node_info();
    // Pipes and devices can be opened as well; GetFileType keeps them from passing as regular
    // files.
    opened.type = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory
                  : GetFileType(h) == FILE_TYPE_DISK                ? kind::file
                                                                   : kind::other;
    opened.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    opened.mtime = unix_time(bh.ftLastWriteTime);
    opened.dev = bh.dwVolumeSerialNumber;
    opened.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    opened.links = bh.nNumberOfLinks;
    return true;
}

// Repeats until buf is full or the file ends, so a count below len means the end was reached. An
// error after some bytes still returns -1, and the part already in buf is not reported.
int64_t reader::read(void *buf, size_t len, std::string &err) {
    size_t done = 0;
    while (done < len) {
        // ReadFile takes a 32-bit count, so larger requests go in pieces of at most 1 GiB.
        DWORD chunk = len - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len - done);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), static_cast<char *>(buf) + done, chunk, &got,
                      nullptr)) {
            err = last_error_text();
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<int64_t>(done);
}

// Clearing the handle makes a second close harmless, which matters because the destructor calls
// this after any explicit close.
void reader::close() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

// Asks about the name itself, so a link whose target is gone still exists. Any failure of the
// query, such as denied access, reads as false.
bool exists(const std::string &path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool nearly_full(const std::string &path) {
    // The directory is asked about, not the path, which need not exist yet. A bare file name has
    // no directory part and stands for the current directory.
    const std::string dir = dir_part(path);
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExW(wide(dir.empty() ? std::string(".") : dir).c_str(), &avail,
                             nullptr, nullptr))
        return false;
    return avail.QuadPart < (1u << 20);
}

bool probe_writable(const std::string &path, bool &existed, std::string &err) {
    // Must come before the open: OPEN_ALWAYS creates a missing file, after which the answer would
    // be true either way. A file created here stays behind, empty.
    existed = exists(path);
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = last_error_text();
        return false;
    }
    CloseHandle(h);
    return true;
}

bool remove_file(const std::string &path, std::string &err) {
    if (!DeleteFileW(wide(path).c_str())) {
        err = last_error_text();
        return false;
    }
    return true;
}

bool make_temp_dir(const std::string &prefix, std::string &made, std::string &err) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Mixing in the process id keeps two commands started in the same clock tick from trying the
    // same names.
    uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            // The multiplication wraps at 64 bits by design. The digit is taken from the upper
            // bits because the low bits of such a generator repeat after short cycles.
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            name += digits[(seed >> 33) % 36];
        }
        // Creating the directory is itself the test for a free name: it fails if the name exists,
        // so no other process can take it between a check and the creation.
        if (CreateDirectoryW(wide(name).c_str(), nullptr)) {
            made = name;
            return true;
        }
        // Only a taken name is worth another attempt. A missing parent or denied access would fail
        // the same way with any name.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    err = last_error_text();
    return false;
}

// Works on an empty directory only; whatever was put inside has to be removed first.
bool remove_dir(const std::string &path, std::string &err) {
    if (!RemoveDirectoryW(wide(path).c_str())) {
        err = last_error_text();
        return false;
    }
    return true;
}

bool rename_file(const std::string &from, const std::string &to, std::string &err) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target would make this fail. Copying is not
    // allowed either, so a file cannot be moved to another volume this way.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        err = last_error_text();
        return false;
    }
    return true;
}

std::string dir_part(const std::string &path) {
    // The colon counts as a separator for drive-relative paths: "C:disk.img" gives "C:",
    // "out\disk.img" gives "out\", and "disk.img" gives the empty text.
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool set_length(const std::string &path, uint64_t length, std::string &err) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = last_error_text();
        return false;
    }
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts or extends the file at the current position, so the pointer has to be
    // moved first.
    const bool ok = SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    if (!ok) err = last_error_text();
    CloseHandle(h);
    return ok;
}

bool write_at(const std::string &path, uint64_t offset, const void *data, size_t len,
              std::string &err) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = last_error_text();
        return false;
    }
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(offset);
    DWORD put = 0;
    // The write counts as done only if the pointer moved and every byte was taken. OPEN_EXISTING
    // above means a missing file is an error, not a new file.
    bool ok = SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) &&
              WriteFile(h, data, static_cast<DWORD>(len), &put, nullptr) && put == len;
    if (!ok) err = last_error_text();
    CloseHandle(h);
    return ok;
}

// Returns 0 for an empty file and also when the path cannot be examined, so 0 alone does not prove
// that the file is there.
uint64_t file_length(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string short_path(const std::string &path, size_t max_bytes) {
    if (path.size() <= max_bytes) return path;
    // A path relative to the current folder may be short enough.
    std::wstring cwd(32768, L'\0');
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    // If the current directory cannot be read, n is 0 and base stays empty; the comparison below
    // then matches trivially, rel is the whole path, and that is already known to be too long.
    cwd.resize(n);
    std::string base = wide_to_utf8(cwd);
    // The closing separator makes the prefix end at a folder boundary: "C:\work\" matches
    // "C:\work\a.img" and leaves "a.img", but does not match "C:\workshop\a.img".
    if (!base.empty() && base.back() != '\\') base += '\\';
    if (path.size() > base.size() && _strnicmp(path.c_str(), base.c_str(), base.size()) == 0) {
        std::string rel = path.substr(base.size());
        if (rel.size() <= max_bytes) return rel;
    }
    return std::string();
}

bool stderr_is_terminal() {
    DWORD mode;
    // GetConsoleMode succeeds only on a console handle, so a redirected stream gives false.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {
void write_to(DWORD which, FILE *stream, const std::string &text) {
    HANDLE h = GetStdHandle(which);
    DWORD mode;
    // Wide text is for a real console only; a file or pipe gets the UTF-8 bytes through the C
    // stream below.
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // WriteConsoleW goes past the C library's buffer, so text still waiting there must go out
        // first or it would appear after this one.
        fflush(stream);
        const std::wstring w = utf8_to_wide(text);
        DWORD put;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &put, nullptr);
        return;
    }
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}
}  // namespace

void write_out(const std::string &text) { write_to(STD_OUTPUT_HANDLE, stdout, text); }
void write_err(const std::string &text) { write_to(STD_ERROR_HANDLE, stderr, text); }

#else  // POSIX

namespace {
// Takes the error number as an argument so that callers can pass one saved before a cleanup call.
std::string errno_text(int e) { return std::strerror(e); }
}  // namespace

bool stat_path(const std::string &path, bool follow, node_info &info, std::string &err) {
    struct stat st;
    // stat looks through a link and lstat at the link itself, so kind::symlink can come out below
    // only when follow is false.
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

bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    DIR *d = ::opendir(path.c_str());
    if (!d) {
        err = errno_text(errno);
        return false;
    }
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    while (struct dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.emplace_back(n);
        // Adding the name may allocate memory and change errno, so it is cleared again before the
        // next readdir.
        errno = 0;
    }
    // Saved because closedir may overwrite it.
    const int e = errno;
    ::closedir(d);
    if (e != 0) {
        err = errno_text(e);
        return false;
    }
    return true;
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

reader::~reader() { close(); }

bool reader::open(const std::string &path, node_info &opened, std::string &err) {
    close();
    // O_NONBLOCK: a fifo put in a file's place opens at once instead of
    // waiting for a writer (regular files ignore the flag).
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        err = errno_text(errno);
        return false;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the answer describes the object that will be read
    // even if the path has been renamed or replaced since. Links were followed by the open, so
    // none is reported here.
    if (::fstat(fd_, &st) != 0) {
        err = errno_text(errno);
        close();
        return false;
    }
    opened = node_info();
    // Unlike on Windows, open succeeds on a directory here, so the caller has to look at the type
    // before reading.
    opened.type = S_ISREG(st.st_mode)   ? kind::file
                  : S_ISDIR(st.st_mode) ? kind::directory
                                        : kind::other;
    opened.size = static_cast<uint64_t>(st.st_size);
    opened.mtime = static_cast<int64_t>(st.st_mtime);
    opened.dev = static_cast<uint64_t>(st.st_dev);
    opened.ino = static_cast<uint64_t>(st.st_ino);
    opened.links = static_cast<uint32_t>(st.st_nlink);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return true;
}

int64_t reader::read(void *buf, size_t len, std::string &err) {
    size_t done = 0;
    while (done < len) {
        const ssize_t got = ::read(fd_, static_cast<char *>(buf) + done, len - done);
        if (got < 0) {
            // A signal that interrupts the call before any byte arrives is no failure; the same
            // read is tried again.
            if (errno == EINTR) continue;
            err = errno_text(errno);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

void reader::close() {
    if (fd_ >= 0) ::close(fd_);
    // The system reuses descriptor numbers, so a second close with the old number could close a
    // file opened elsewhere in the meantime.
    fd_ = -1;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing, and a name that is taken
    // is reported as taken.
    return ::lstat(path.c_str(), &st) == 0;
}

bool nearly_full(const std::string &path) {
    const std::string dir = dir_part(path);
    struct statvfs fs;
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return false;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. 200 blocks of 4096
    // bytes are 819200 and count as nearly full; 256 blocks are exactly 1 MiB and do not.
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < (1u << 20);
}

bool probe_writable(const std::string &path, bool &existed, std::string &err) {
    existed = exists(path);
    // O_CREAT without O_TRUNC creates a missing file but leaves the contents of an existing one.
    // The user's umask still narrows the 0666.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno_text(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool remove_file(const std::string &path, std::string &err) {
    // Removes the name: for a symbolic link the link goes and its target stays.
    if (::unlink(path.c_str()) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

bool make_temp_dir(const std::string &prefix, std::string &made, std::string &err) {
    // mkdtemp replaces the six X characters in place, so it needs this writable copy; name then
    // holds the path actually created.
    std::string name = prefix + "XXXXXX";
    if (!::mkdtemp(name.data())) {
        err = errno_text(errno);
        return false;
    }
    made = name;
    return true;
}

bool remove_dir(const std::string &path, std::string &err) {
    if (::rmdir(path.c_str()) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

bool rename_file(const std::string &from, const std::string &to, std::string &err) {
    // Replaces the target in one step within a file system, so other processes see either the old
    // file or the new one. Across file systems it fails.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

std::string dir_part(const std::string &path) {
    // The separator stays in the result, so "/a.img" gives "/" and not the empty text, which
    // stands for the current directory.
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool set_length(const std::string &path, uint64_t length, std::string &err) {
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
        err = errno_text(errno);
        return false;
    }
    return true;
}

bool write_at(const std::string &path, uint64_t offset, const void *data, size_t len,
              std::string &err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(errno);
        return false;
    }
    // pwrite takes the offset along, so no separate seek is needed. It may write fewer bytes than
    // asked, and the test below treats that as a failure.
    const ssize_t put = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    // Saved before close, which may set errno itself.
    const int e = errno;
    // close stands first in the condition so that it runs even after a failed write. Its result
    // counts too, since some file systems report write errors only then.
    const bool ok = ::close(fd) == 0 && put == static_cast<ssize_t>(len);
    if (!ok) err = put < 0 ? errno_text(e) : "short write";
    return ok;
}

uint64_t file_length(const std::string &path) {
    struct stat st;
    // Follows links, so the length is that of the target; as on Windows, a failure also reads as
    // 0.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::string short_path(const std::string &path, size_t max_bytes) {
    if (path.size() <= max_bytes) return path;
    // A path relative to the current directory may be short enough.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) {
        std::string base = cwd;
        if (base.back() != '/') base += '/';
        // The subtraction is reached only after the prefix matched, so it cannot go below zero. In
        // "/work", the path "/work/a.img" becomes "a.img", while "/workshop/a.img" does not match
        // because base ends in a slash. The comparison is case-sensitive here.
        if (path.compare(0, base.size(), base) == 0 && path.size() - base.size() <= max_bytes)
            return path.substr(base.size());
    }
    return std::string();
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

void write_out(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once, so that text sent to standard output and to standard error keeps its order
    // when both go to the same place.
    fflush(stdout);
}

void write_err(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

#endif

}  // namespace qcli::host
