// The host's file system and console on Windows: UTF-8 paths turned into
// wide ones for the W calls.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host_fs.h"
#include "text.h"

namespace qcli::host {

namespace {

// Must be called before anything else that may set the thread's last error, which is read here
// first.
std::string last_error_text() {
    const DWORD code = GetLastError();
    wchar_t *msg = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in msg, hence the
    // odd cast and the LocalFree below. If no message is found msg stays null and the number is
    // reported instead.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&msg), 0, nullptr);
    std::string text = msg ? wide_to_utf8(msg) : "error " + std::to_string(code);
    if (msg) LocalFree(msg);
    // System messages end with a line break, which would split the line the text is put into.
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

// Works in two steps: the attributes by path show whether this is a reparse point, then a handle
// gives the identity and link count that the first call lacks.
bool stat_path(const std::string &path, bool follow, node_info &info, std::string &err) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
        err = last_error_text();
        return false;
    }
    info = node_info();
    // Any reparse point counts as a link here, junctions included. The size, time and identity
    // keep the defaults of node_info.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !follow) {
        info.type = kind::symlink;
        return true;
    }
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link leads to its target.
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all, and full sharing keeps the
    // look from getting in the way of other programs.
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
    info.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.mtime = unix_time(bh.ftLastWriteTime);
    // Volume serial number and file index together play the part of device and inode: two paths
    // with the same pair lead to the same file.
    info.dev = bh.dwVolumeSerialNumber;
    info.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    info.links = bh.nNumberOfLinks;
    return true;
}

bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wide(join(path, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder normally yields at least "."; a drive's root has no such entry, so an empty one
        // ends here and is a valid empty listing.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        err = last_error_text();
        return false;
    }
    do {
        const std::wstring n = fd.cFileName;
        // In a do-while loop continue goes to the condition, so FindNextFileW still moves on.
        if (n == L"." || n == L"..") continue;
        names.push_back(wide_to_utf8(n));
    } while (FindNextFileW(h, &fd));
    // FindNextFileW returns false at the end and on an error alike, and only the code tells them
    // apart. It is saved before FindClose and put back below, because last_error_text() reads it
    // from the thread.
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) {
        SetLastError(code);
        err = last_error_text();
        return false;
    }
    return true;
}

// Both kinds of slash are accepted as an ending, so "a/" and "a\" are not given a second one. An
// empty dir gives the bare name.
std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '\\' || last == '/') return dir + name;
    return dir + "\\" + name;
}

directory::directory(std::string path) : path_(std::move(path)) {}

directory::~directory() { close(); }

// The listing does not tell regular files apart here: every name is
// examined before it is opened.
bool directory::list(std::vector<dir_item> &items, std::string &err) {
    std::vector<std::string> names;
    // Names are gathered in a local vector first, so a listing that fails midway adds nothing to
    // items.
    if (!list_dir(path_, names, err)) return false;
    for (std::string &n : names) items.push_back({std::move(n), false});
    return true;
}

// list() goes through list_dir, which closes its own search handle, so nothing is left to release.
void directory::close() {}

reader::~reader() { close(); }

bool reader::open(const std::string &path, node_info &opened, std::string &err) {
    close();
    // Others may read and write the file meanwhile, but without FILE_SHARE_DELETE they cannot
    // delete or rename it while it is open. A directory cannot be opened with these flags.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = last_error_text();
        return false;
    }
    // Stored only after the check, since close() takes null, not INVALID_HANDLE_VALUE, to mean
    // that nothing is open.
    handle_ = h;
    return describe(opened, err);
}

// Works by full path: the name is first examined without following links, and a link is refused
// with a message of its own. Anything else goes to open(), which fills opened from the handle
// itself.
bool reader::open_in(directory &dir, const std::string &name, node_info &opened,
                     std::string &err) {
    node_info seen;
    if (!stat_path(join(dir.path(), name), false, seen, err)) return false;
    if (seen.type == kind::symlink) {
        err = "it is a symbolic link";
        return false;
    }
    return open(join(dir.path(), name), opened, err);
}

bool reader::describe(node_info &opened, std::string &err) {
    HANDLE h = static_cast<HANDLE>(handle_);
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) {
        err = last_error_text();
        close();
        return false;
    }
    opened = node_info();
    // A pipe or a character device can also be opened by name; GetFileType tells these from files
    // on a disk.
    opened.type = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory
                  : GetFileType(h) == FILE_TYPE_DISK                ? kind::file
                                                                   : kind::other;
    opened.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    opened.mtime = unix_time(bh.ftLastWriteTime);
    opened.dev = bh.dwVolumeSerialNumber;
    opened.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    opened.links = bh.nNumberOfLinks;
    // Only a regular file's length tells where its data ends.
    opened_size_ = opened.type == kind::file ? opened.size : UINT64_MAX;
    at_ = 0;
    return true;
}

int64_t reader::read(void *buf, size_t len, std::string &err) {
    size_t done = 0;
    while (done < len) {
        // ReadFile takes a 32-bit count, so a long request is cut into pieces of at most 1 GiB:
        // 2.5 GiB takes two full pieces and one of half a GiB.
        DWORD chunk = len - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len - done);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), static_cast<char *>(buf) + done, chunk, &got,
                      nullptr)) {
            err = last_error_text();
            return -1;
        }
        if (got == 0) break;
        done += got;
        at_ += got;
        // The known end has been reached, which spares a call that would only return 0 bytes. A
        // later read() asks again and so finds data appended meanwhile.
        if (at_ == opened_size_) break;
    }
    return static_cast<int64_t>(done);
}

int64_t reader::read_at(void *buf, size_t len, uint64_t pos, std::string &err) {
    size_t done = 0;
    while (done < len) {
        DWORD chunk = len - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len - done);
        // On a handle opened for ordinary use this structure only supplies the offset, and the
        // call still waits for the data. The offset goes in as two halves: 0x100000010 becomes
        // Offset 0x10 and OffsetHigh 1.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(pos + done);
        at.OffsetHigh = static_cast<DWORD>((pos + done) >> 32);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), static_cast<char *>(buf) + done, chunk, &got,
                      &at)) {
            // A read at a given offset reports the end of the file as an error, where the plain
            // one in read() succeeds with 0 bytes. It is the normal end of the loop, not a
            // failure.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            err = last_error_text();
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    // A positioned read moves the handle's own position: put it back where
    // read() goes on.
    LARGE_INTEGER back;
    back.QuadPart = static_cast<LONGLONG>(at_);
    SetFilePointerEx(static_cast<HANDLE>(handle_), back, nullptr, FILE_BEGIN);
    return static_cast<int64_t>(done);
}

// No POSIX-style descriptor exists here; -1 is also what the POSIX reader gives when nothing is
// open.
int reader::descriptor() const { return -1; }

int64_t reader::size_now() const {
    LARGE_INTEGER n;
    return handle_ && GetFileSizeEx(static_cast<HANDLE>(handle_), &n) ? static_cast<int64_t>(n.QuadPart) : -1;
}

void reader::close() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool exists(const std::string &path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// No figure is worked out here; 0 is also what the POSIX version returns when it cannot learn the
// limit.
uint64_t spare_open_files() { return 0; }

uint64_t physical_memory() {
    MEMORYSTATUSEX status;
    // The call checks this field and fails unless it is set beforehand.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// To be released with free(), like the POSIX version's memory. No particular large alignment is
// given.
char *bulk_memory(size_t bytes) { return static_cast<char *>(std::malloc(bytes)); }

// Nothing is watched: every entry counts as touched.
struct change_watch::state {};
change_watch::change_watch() = default;
change_watch::~change_watch() = default;
int change_watch::watch(const std::string &) { return -1; }
bool change_watch::touched(int, std::string_view) { return true; }

bool nearly_full(const std::string &path) {
    const std::string dir = dir_part(path);
    ULARGE_INTEGER avail;
    // avail receives the bytes open to the calling user, which a quota may make fewer than the
    // free space of the volume. If the question fails, the disk is not reported as full.
    if (!GetDiskFreeSpaceExW(wide(dir.empty() ? std::string(".") : dir).c_str(), &avail,
                             nullptr, nullptr))
        return false;
    return avail.QuadPart < (1u << 20);
}

// OPEN_ALWAYS opens an existing file with its contents intact and creates a missing one, which
// then stays behind. That is why existed is determined first.
bool probe_writable(const std::string &path, bool &existed, std::string &err) {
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
    // Tick count and process number together make processes that start at the same moment begin
    // with different names.
    uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            // The low bits of such a generator repeat after short cycles, so the digit is taken
            // from the high ones. Six digits out of 36 give about 2.2 billion names.
            name += digits[(seed >> 33) % 36];
        }
        // Creating the directory is itself the test for a free name: it fails if the name is
        // taken, so two processes cannot both get the same one.
        if (CreateDirectoryW(wide(name).c_str(), nullptr)) {
            made = name;
            return true;
        }
        // Only a taken name is worth another try, and seed runs on to give a new one. A missing
        // parent or denied access would fail the same way each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    err = last_error_text();
    return false;
}

bool remove_dir(const std::string &path, std::string &err) {
    if (!RemoveDirectoryW(wide(path).c_str())) {
        err = last_error_text();
        return false;
    }
    return true;
}

bool rename_file(const std::string &from, const std::string &to, std::string &err) {
    // Without the flag an existing target would make the call fail, unlike rename on POSIX. A file
    // cannot be moved to another volume this way, since copying is not allowed for.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        err = last_error_text();
        return false;
    }
    return true;
}

std::string dir_part(const std::string &path) {
    // The colon counts as well, because a drive letter may stand directly before a name: "C:file"
    // gives "C:", and "C:\a/b.txt" gives "C:\a/".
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
    // SetEndOfFile puts the end at the current position, so the position must be set first. This
    // both shortens and lengthens.
    const bool ok = SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    if (!ok) err = last_error_text();
    CloseHandle(h);
    return ok;
}

namespace {

// The file opened with access and its position at offset, or
// INVALID_HANDLE_VALUE with err set.
HANDLE open_at(const std::string &path, DWORD access, DWORD share, uint64_t offset,
               std::string &err) {
    HANDLE h = CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(offset);
    if (h != INVALID_HANDLE_VALUE && !SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) err = last_error_text();
    return h;
}

}  // namespace

bool write_at(const std::string &path, uint64_t offset, const void *data, size_t len,
              std::string &err) {
    // Others may read but not write during this; a program that already has the file open for
    // writing makes the open fail.
    HANDLE h = open_at(path, GENERIC_WRITE, FILE_SHARE_READ, offset, err);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = WriteFile(h, data, static_cast<DWORD>(len), &put, nullptr) && put == len;
    if (!ok) err = last_error_text();
    CloseHandle(h);
    return ok;
}

bool read_at(const std::string &path, uint64_t offset, void *data, size_t len, std::string &err) {
    HANDLE h = open_at(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, offset, err);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    const bool read = ReadFile(h, data, static_cast<DWORD>(len), &got, nullptr);
    if (!read) err = last_error_text();
    CloseHandle(h);
    // Reaching the end early is a success for ReadFile and sets no error, so the message is made
    // here. For 50 bytes at offset 100 of a 120-byte file, got is 20 and the text names byte 150.
    if (read && got != len) err = "the file ends before byte " + std::to_string(offset + len);
    return read && got == len;
}

// Zero stands both for an empty file and for one that cannot be examined.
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
    // n is the length without the closing NUL, or 0 on failure. The base is then empty and matches
    // any path, but the "relative" rest is the whole path, already known to be too long, so the
    // result is still empty.
    cwd.resize(n);
    std::string base = wide_to_utf8(cwd);
    if (!base.empty() && base.back() != '\\') base += '\\';
    // The comparison ignores case, as Windows file names usually do: with "C:\Work" current,
    // "c:\work\run\x" becomes "run\x". The size test keeps the result from being empty for the
    // folder itself.
    if (path.size() > base.size() && _strnicmp(path.c_str(), base.c_str(), base.size()) == 0) {
        std::string rel = path.substr(base.size());
        if (rel.size() <= max_bytes) return rel;
    }
    return std::string();
}

bool stderr_is_terminal() {
    DWORD mode;
    // The call succeeds only for a console handle, so its failure marks a file or pipe.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {
// A console gets wide text directly, so that characters show properly whatever its code page. When
// output is redirected, WriteConsoleW would fail, so the UTF-8 text goes through the C stream.
void write_to(DWORD which, FILE *stream, const std::string &text) {
    HANDLE h = GetStdHandle(which);
    DWORD mode;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // Text already buffered in the stream must come out first, or the direct write below would
        // overtake it.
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

}  // namespace qcli::host
