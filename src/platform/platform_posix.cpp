// POSIX backend of the platform layer: the image file through
// open/pread/pwrite/ftruncate/close, time conversion through the _r calls.
#include "platform/hooks.h"
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct plat_file {
    int fd;
    bool side;  // made by plat_file_create_new: counted apart in the test seams
};

// The path arrives as UTF-16 (the device converts the host's UTF-8 once, for
// both platforms); POSIX wants the bytes back.  The input was validated UTF-8,
// so the round trip is exact.
static bool wide_to_utf8(const uint16_t *w, char *out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; w[i] != 0; ++i) {
        uint32_t cp = w[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        }
        char tmp[4];
        size_t len;
        if (cp < 0x80) {
            tmp[0] = static_cast<char>(cp);
            len = 1;
        } else if (cp < 0x800) {
            tmp[0] = static_cast<char>(0xC0 | (cp >> 6));
            tmp[1] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            tmp[0] = static_cast<char>(0xE0 | (cp >> 12));
            tmp[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            tmp[2] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            tmp[0] = static_cast<char>(0xF0 | (cp >> 18));
            tmp[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            tmp[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            tmp[3] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        if (n + len + 1 > cap) return false;
        for (size_t k = 0; k < len; ++k) out[n++] = tmp[k];
    }
    out[n] = 0;
    return n > 0;
}

static plat_file *open_with(const uint16_t *wide_path, int flags, mode_t mode = 0666) {
    char path[2048];
    if (!wide_to_utf8(wide_path, path, sizeof path)) return nullptr;
    int fd = ::open(path, flags, mode);
    if (fd < 0) return nullptr;
    auto *f = static_cast<plat_file *>(plat_malloc(sizeof(plat_file)));
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->side = false;
    return f;
}

plat_file *plat_file_create(const uint16_t *wide_path) {
    return open_with(wide_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
}

plat_file *plat_file_open_existing(const uint16_t *wide_path) {
    plat_file *f = open_with(wide_path, O_RDWR | O_CLOEXEC);
    if (!f) return nullptr;
    // Only a regular file (or a block device) holds an image.
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        plat_file_close(f);
        return nullptr;
    }
    return f;
}

plat_file *plat_file_create_new(const uint16_t *wide_path) {
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.  The
    // file may hold bytes of the image that no reader of the volume sees (the
    // clusters of deleted files), so only its owner may read it.
    plat_file *f = open_with(wide_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f) f->side = true;
    return f;
}

int plat_file_remove(const uint16_t *wide_path) {
    char path[2048];
    if (!wide_to_utf8(wide_path, path, sizeof path)) return -1;
    return ::unlink(path) == 0 ? 0 : -1;
}

uint64_t plat_file_size(plat_file *f) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return UINT64_MAX;
    if (S_ISBLK(st.st_mode)) {
        off_t end = ::lseek(f->fd, 0, SEEK_END);
        return end < 0 ? UINT64_MAX : static_cast<uint64_t>(end);
    }
    return static_cast<uint64_t>(st.st_size);
}

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

uint32_t plat_file_read_at(plat_file *f, uint64_t pos, void *buf, uint32_t len) {
    if constexpr (PLAT_TEST_HOOKS) {
        if (plat_seam_transfer_fails(f->side, 0, pos, &len)) return 0;
    }
    uint32_t done = 0;
    while (done < len) {
        ssize_t r = ::pread(f->fd, static_cast<char *>(buf) + done, len - done,
                            static_cast<off_t>(pos + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<uint32_t>(r);
    }
    return done;
}

uint32_t plat_file_write_at(plat_file *f, uint64_t pos, const void *buf, uint32_t len) {
    if constexpr (PLAT_TEST_HOOKS) {
        if (plat_seam_transfer_fails(f->side, 1, pos, &len)) return 0;
    }
    uint32_t done = 0;
    while (done < len) {
        ssize_t r = ::pwrite(f->fd, static_cast<const char *>(buf) + done, len - done,
                             static_cast<off_t>(pos + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<uint32_t>(r);
    }
    return done;
}

bool plat_file_is_empty(plat_file *f) {
    struct stat st;
    return ::fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

int plat_file_extend(plat_file *f, uint64_t size) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return -1;
    if (static_cast<uint64_t>(st.st_size) >= size) return 0;
    return ::ftruncate(f->fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int plat_file_close(plat_file *f) {
    if (!f) return 0;
    const bool side = f->side;
    int r = ::close(f->fd);
    plat_free(f);
    bool failed = !(r == 0);
    if constexpr (PLAT_TEST_HOOKS) failed = failed || (!side && plat_seam_close_fails());
    return failed ? -1 : 0;
}

bool plat_fd_supported() { return true; }

int64_t plat_fd_offset(int fd) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

bool plat_fd_set_offset(int fd, uint64_t pos) {
    return ::lseek(fd, static_cast<off_t>(pos), SEEK_SET) >= 0;
}

int64_t plat_fd_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int plat_fd_read(int fd, uint64_t pos, void *buf, uint32_t len, uint32_t *got) {
    *got = 0;
    if constexpr (PLAT_TEST_HOOKS) {
        bool refuse = false;
        if (plat_seam_before_source(&refuse)) return -1;
    }
    while (*got < len) {
        ssize_t r = ::pread(fd, static_cast<char *>(buf) + *got, len - *got, static_cast<off_t>(pos + *got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        *got += static_cast<uint32_t>(r);
    }
    return 0;
}

int plat_fd_data(int fd, uint64_t pos, uint64_t *data, uint64_t *hole) {
    off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (d < 0) {
        if (errno != ENXIO) return -1;
        // No data from pos to the end of the file.
        int64_t size = plat_fd_size(fd);
        if (size < 0) return -1;
        *data = *hole = static_cast<uint64_t>(size) > pos ? static_cast<uint64_t>(size) : pos;
        return 0;
    }
    off_t h = ::lseek(fd, d, SEEK_HOLE);
    if (h < 0) return -1;
    *data = static_cast<uint64_t>(d);
    *hole = static_cast<uint64_t>(h);
    return 0;
}

bool plat_fd_dense(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size);
}

namespace {

// A file system that copies rather than shares moves the bytes in 64 KiB
// pieces (a pipe of 16 pages) from wherever the call starts.  Pieces that
// start on 64 KiB boundaries of the image each fill one large page-cache
// folio of it; pieces that start elsewhere break each into smaller ones
// (five, 4 KiB past a boundary), and a copy of 4 GiB then takes half as long
// again.  So a long copy
// first moves the bytes up to the next boundary, then the rest from there.
constexpr uint64_t KERNEL_COPY_PIECE_ALIGN = 64 * 1024;
// Below this a copy is left whole: its extra call would cost more than its
// folios save, and where the extents are shared it would be a second remap.
constexpr uint32_t KERNEL_COPY_ALIGN_FROM = 1024 * 1024;

// The bytes of the first call of a copy of len bytes to the image at pos.
uint32_t first_kernel_copy(uint64_t pos, uint32_t len) {
    const uint64_t to_boundary = (KERNEL_COPY_PIECE_ALIGN - pos % KERNEL_COPY_PIECE_ALIGN) %
                                 KERNEL_COPY_PIECE_ALIGN;
    if (len < KERNEL_COPY_ALIGN_FROM || to_boundary == 0) return len;
    return static_cast<uint32_t>(to_boundary);
}

}  // namespace

int plat_file_copy_from_fd(plat_file *f, uint64_t pos, int fd, uint64_t src_pos, uint32_t len,
                           uint32_t *moved) {
    *moved = 0;
    bool refuse = false;
    bool source_fails = false;
    if constexpr (PLAT_TEST_HOOKS) source_fails = plat_seam_before_source(&refuse);
    if (refuse) return PLAT_COPY_REFUSED;  // nothing was tried: no transfer
    bool fail = false;
    const uint32_t asked = len;
    if constexpr (PLAT_TEST_HOOKS) plat_seam_before_transfer(1, pos, &len, &fail);
    if (source_fails) return PLAT_COPY_FAILED;
    if (fail) return PLAT_COPY_IMAGE_FAILED;
    off_t in = static_cast<off_t>(src_pos), out = static_cast<off_t>(pos);
    uint32_t ask = first_kernel_copy(pos, len);
    while (*moved < len) {
        ssize_t r = ::copy_file_range(fd, &in, f->fd, &out, ask, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Files the kernel cannot copy between (another file system on an
            // older kernel, a special file): the caller reads and writes.
            if (*moved == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                errno == EOPNOTSUPP || errno == EBADF || errno == EPERM))
                return PLAT_COPY_REFUSED;
            return PLAT_COPY_FAILED;
        }
        if (r == 0) break;  // the source ended
        *moved += static_cast<uint32_t>(r);
        ask = len - *moved;
    }
    return asked == len ? PLAT_COPY_OK : PLAT_COPY_IMAGE_FAILED;
}

bool plat_local_tm(int64_t t, std::tm *out) {
    std::time_t tt = static_cast<std::time_t>(t);
    return ::localtime_r(&tt, out) != nullptr;
}

bool plat_utc_tm(int64_t t, std::tm *out) {
    std::time_t tt = static_cast<std::time_t>(t);
    return ::gmtime_r(&tt, out) != nullptr;
}
