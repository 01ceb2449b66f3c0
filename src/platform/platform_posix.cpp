// POSIX backend of the platform layer: the image file through
// open/pread/pwrite/ftruncate/close, time conversion through the _r calls.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct plat_file {
    int fd;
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

plat_file *plat_file_create(const uint16_t *wide_path) {
    char path[2048];
    if (!wide_to_utf8(wide_path, path, sizeof path)) return nullptr;
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    auto *f = static_cast<plat_file *>(plat_malloc(sizeof(plat_file)));
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    return f;
}

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

uint32_t plat_file_read_at(plat_file *f, uint64_t pos, void *buf, uint32_t len) {
    bool fail = false;
    plat_seam_before_transfer(0, pos, &len, &fail);
    if (fail) return 0;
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
    bool fail = false;
    plat_seam_before_transfer(1, pos, &len, &fail);
    if (fail) return 0;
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
    int r = ::close(f->fd);
    plat_free(f);
    return (r == 0 && !plat_seam_close_fails()) ? 0 : -1;
}

bool plat_local_tm(int64_t t, std::tm *out) {
    std::time_t tt = static_cast<std::time_t>(t);
    return ::localtime_r(&tt, out) != nullptr;
}

bool plat_utc_tm(int64_t t, std::tm *out) {
    std::time_t tt = static_cast<std::time_t>(t);
    return ::gmtime_r(&tt, out) != nullptr;
}
