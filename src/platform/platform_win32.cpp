// Win32 backend of the platform layer: the image file through CreateFileW,
// SetFilePointer, ReadFile, WriteFile and CloseHandle; time conversion through
// the 64-bit CRT calls.
#include "platform/hooks.h"
#include "platform/platform.h"

#include <windows.h>

// Opens, sizes, reads, writes, extends and closes files through Win32 handles, and converts times
// for the shared clock code. The three open calls differ only in the disposition they give
// open_with, which pairs the handle with a heap record that plat_file_close later releases. Reads
// and writes first set the handle's single file position, so two transfers on one plat_file must
// not overlap in time. The descriptor functions at the end are stubs that report no support.
struct plat_file {
    HANDLE h;
    bool side;  // made by plat_file_create_new: counted apart in the test seams
};

// Sharing leaves out FILE_SHARE_DELETE, so a file opened here cannot be deleted until its handle
// is closed; plat_file_remove depends on that order.
static plat_file *open_with(const uint16_t *wide_path, DWORD disposition) {
    static_assert(sizeof(wchar_t) == sizeof(uint16_t), "UTF-16 wchar_t expected");
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(wide_path),
                           GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    auto *f = static_cast<plat_file *>(plat_malloc(sizeof(plat_file)));
    // By now the disposition has taken effect: with CREATE_ALWAYS an existing file is already
    // truncated even though the caller gets null.
    if (!f) {
        CloseHandle(h);
        return nullptr;
    }
    f->h = h;
    f->side = false;
    return f;
}

plat_file *plat_file_create(const uint16_t *wide_path) { return open_with(wide_path, CREATE_ALWAYS); }

plat_file *plat_file_open_existing(const uint16_t *wide_path) {
    return open_with(wide_path, OPEN_EXISTING);
}

plat_file *plat_file_create_new(const uint16_t *wide_path) {
    plat_file *f = open_with(wide_path, CREATE_NEW);
    if (f) f->side = true;
    return f;
}

int plat_file_remove(const uint16_t *wide_path) {
    return DeleteFileW(reinterpret_cast<const wchar_t *>(wide_path)) ? 0 : -1;
}

uint64_t plat_file_size(plat_file *f) {
    LARGE_INTEGER cur;
    if (!GetFileSizeEx(f->h, &cur)) return UINT64_MAX;
    return static_cast<uint64_t>(cur.QuadPart);
}

// Positions the handle at a full 64-bit byte offset: the low half by value,
// the high half through the pointer.
static bool seek_to(HANDLE h, uint64_t pos) {
    LONG high = static_cast<LONG>(pos >> 32);
    // With a high half given, the low half counts as 32 unsigned bits even if the LONG is
    // negative: 6 GiB (0x180000000) splits into high 1 and low 0x80000000.
    DWORD r = SetFilePointer(h, static_cast<LONG>(pos & 0xFFFFFFFFu), &high, FILE_BEGIN);
    // 0xFFFFFFFF is also a valid low half, as at position 0x1FFFFFFFF, so only the last error
    // tells success from failure.
    return !(r == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

uint32_t plat_file_read_at(plat_file *f, uint64_t pos, void *buf, uint32_t len) {
    if constexpr (PLAT_TEST_HOOKS) {
        if (plat_seam_transfer_fails(f->side, 0, pos, &len)) return 0;
    }
    if (!seek_to(f->h, pos)) return 0;
    DWORD moved = 0;
    ReadFile(f->h, buf, len, &moved, nullptr);
    return moved;
}

uint32_t plat_file_write_at(plat_file *f, uint64_t pos, const void *buf, uint32_t len) {
    if constexpr (PLAT_TEST_HOOKS) {
        if (plat_seam_transfer_fails(f->side, 1, pos, &len)) return 0;
    }
    if (!seek_to(f->h, pos)) return 0;
    DWORD moved = 0;
    WriteFile(f->h, buf, len, &moved, nullptr);
    return moved;
}

bool plat_file_is_empty(plat_file *f) {
    LARGE_INTEGER cur;
    // The type test comes first so that pipes and consoles give false.
    return GetFileType(f->h) == FILE_TYPE_DISK && GetFileSizeEx(f->h, &cur) && cur.QuadPart == 0;
}

int plat_file_extend(plat_file *f, uint64_t size) {
    LARGE_INTEGER cur;
    if (!GetFileSizeEx(f->h, &cur)) return -1;
    if (static_cast<uint64_t>(cur.QuadPart) >= size) return 0;
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(size);
    // This moves the position that transfers use, which does no harm because each of them seeks
    // first.
    if (!SetFilePointerEx(f->h, li, nullptr, FILE_BEGIN)) return -1;
    return SetEndOfFile(f->h) ? 0 : -1;
}

int plat_file_close(plat_file *f) {
    if (!f) return 0;
    // Read before plat_free releases the record, as the seam test below still needs it.
    const bool side = f->side;
    BOOL ok = CloseHandle(f->h);
    plat_free(f);
    bool failed = !(ok);
    if constexpr (PLAT_TEST_HOOKS) failed = failed || (!side && plat_seam_close_fails());
    return failed ? -1 : 0;
}

// Windows hosts append through fsys_write; descriptors are not taken.
bool plat_fd_supported() { return false; }
int64_t plat_fd_offset(int) { return -1; }
bool plat_fd_set_offset(int, uint64_t) { return false; }
int64_t plat_fd_size(int) { return -1; }
int plat_fd_read(int, uint64_t, void *, uint32_t, uint32_t *got) {
    *got = 0;
    return -1;
}
int plat_fd_data(int, uint64_t, uint64_t *, uint64_t *) { return -1; }
bool plat_fd_dense(int) { return false; }
int plat_file_copy_from_fd(plat_file *, uint64_t, int, uint64_t, uint32_t, uint32_t *moved) {
    *moved = 0;
    // Refused rather than failed: nothing was tried, so the bytes can still be moved by reading
    // and writing.
    return PLAT_COPY_REFUSED;
}

bool plat_local_tm(int64_t t, std::tm *out) {
    __time64_t tt = static_cast<__time64_t>(t);
    return _localtime64_s(out, &tt) == 0;
}

bool plat_utc_tm(int64_t t, std::tm *out) {
    __time64_t tt = static_cast<__time64_t>(t);
    // The CRT rejects negative times; plat_clock_fixed clamps its instant to 0 or later before it
    // gets here.
    return _gmtime64_s(out, &tt) == 0;
}
