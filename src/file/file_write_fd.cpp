// Appending bytes from a host's file descriptor: the same append as
// fsys_write (chain, head, runs of whole clusters, tail), with the runs moved
// in the kernel from the descriptor into the image (where the volume was just
// formatted, the last run together with the tail), holes of the source kept
// as holes where the volume was just formatted, and read + write where the
// kernel refuses to copy.
#include <cstring>

#include "common/types.h"
#include "common/volume.h"
#include "device/device.h"
#include "file/file.h"
#include "platform/platform.h"

namespace {

// Largest piece moved by read + write when the kernel does not copy.
constexpr uint32_t BOUNCE_BYTES = 1u << 20;

struct fd_source {
    file_source base;
    int fd;
    uint64_t start;      // the descriptor's offset of the call's first byte
    bool copy_refused;   // the kernel refused once: read + write from then on
    bool holes_asked;    // whether the source may have holes was looked at
    bool holes_known;    // the system tells where data lies
    // The descriptor's offset before the first question about holes moved
    // it (SEEK_DATA and SEEK_HOLE do), put back at the end; -1 while unmoved.
    int64_t offset_before;
    uint8_t *bounce;
    // The last answer about where data lies: [from, data) is a hole,
    // [data, hole) data.
    bool seg_valid;
    uint64_t seg_from, seg_data, seg_hole;
};

fd_source *as_fd(file_source *s) { return reinterpret_cast<fd_source *>(s); }

int fd_read(file_source *s, uint32_t at, uint8_t *buf, uint32_t n) {
    fd_source *src = as_fd(s);
    uint32_t got = 0;
    if (plat_fd_read(src->fd, src->start + at, buf, n, &got) != 0) return FILE_SRC_READ_FAILED;
    return got == n ? FILE_SRC_OK : FILE_SRC_ENDED;
}

// Read + write through one buffer, in pieces of at most BOUNCE_BYTES.
int fd_write_by_copying(fd_source *src, fsys_volume *v, uint32_t sector, uint32_t count, uint32_t at) {
    if (!src->bounce) {
        src->bounce = static_cast<uint8_t *>(plat_malloc_pages(BOUNCE_BYTES));
        if (!src->bounce) return FILE_SRC_NOMEM;
    }
    const uint32_t piece = BOUNCE_BYTES / SECTOR_SIZE;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < piece ? count - done : piece;
        const int got = fd_read(&src->base, at + done * SECTOR_SIZE, src->bounce, n * SECTOR_SIZE);
        if (got != FILE_SRC_OK) return got;
        if (part_mutilsectwrite(v, sector + done, n, src->bounce) != n) return FILE_SRC_IMAGE_FAILED;
        done += n;
    }
    return FILE_SRC_OK;
}

int fd_write(file_source *s, fsys_volume *v, uint32_t sector, uint32_t count, uint32_t at) {
    fd_source *src = as_fd(s);
    if (!src->copy_refused) {
        uint64_t moved = 0;
        const int r = part_copy_from_fd(v, sector, count, src->fd, src->start + at, &moved);
        if (r == PLAT_COPY_OK) return moved == static_cast<uint64_t>(count) * SECTOR_SIZE ? FILE_SRC_OK : FILE_SRC_ENDED;
        if (r == PLAT_COPY_IMAGE_FAILED) return FILE_SRC_IMAGE_FAILED;
        // Refused: read + write for the rest of the call.  Failed: the run
        // once more by read + write, which tells which side failed.
        if (r == PLAT_COPY_REFUSED) src->copy_refused = true;
    }
    return fd_write_by_copying(src, v, sector, count, at);
}

// The call's last bytes, in one copy in the kernel.  Anything but a copy
// that moved them all or an image that failed is left to the parts' own
// transfers (read + write when the kernel refused), which tell what failed.
int fd_write_ending(file_source *s, fsys_volume *v, uint32_t sector, uint32_t bytes, uint32_t at,
                    uint32_t *in_place) {
    fd_source *src = as_fd(s);
    *in_place = 0;
    if (src->copy_refused) return FILE_SRC_APART;
    uint64_t moved = 0;
    const int r = part_copy_bytes_from_fd(v, sector, bytes, src->fd, src->start + at, &moved);
    if (r == PLAT_COPY_OK && moved == bytes) return FILE_SRC_OK;
    if (r == PLAT_COPY_IMAGE_FAILED) {
        *in_place = static_cast<uint32_t>(moved);
        return FILE_SRC_IMAGE_FAILED;
    }
    if (r == PLAT_COPY_REFUSED) src->copy_refused = true;
    return FILE_SRC_APART;
}

bool fd_zeros(file_source *s, uint32_t at, uint32_t n) {
    fd_source *src = as_fd(s);
    // A source that fills its length on disk has no hole to ask about.
    if (!src->holes_asked) {
        src->holes_asked = true;
        if (plat_fd_dense(src->fd)) src->holes_known = false;
    }
    if (!src->holes_known) return false;
    const uint64_t x = src->start + at;
    if (!src->seg_valid || x < src->seg_from || x >= src->seg_hole) {
        uint64_t data = 0, hole = 0;
        if (src->offset_before < 0) src->offset_before = plat_fd_offset(src->fd);
        if (plat_fd_data(src->fd, x, &data, &hole) != 0) {
            src->holes_known = false;
            return false;
        }
        src->seg_valid = true;
        src->seg_from = x;
        src->seg_data = data;
        src->seg_hole = hole;
    }
    // Inside the hole before the data (which ends at the file's end when no
    // data follows; past the end the source has ended, which the copy tells).
    return x + n <= src->seg_data;
}

// Asking where data lies moved the descriptor's offset: it goes back where it
// stood.  Should that fail the bytes are still appended (the result says so),
// but the host must hear that its position is lost.
void put_offset_back(const fd_source &src) {
    if (src.offset_before < 0) return;
    const auto before = static_cast<uint64_t>(src.offset_before);
    if (!plat_fd_set_offset(src.fd, before))
        plat_log("write file: the descriptor's offset could not be put back to %llu!!\n",
                 static_cast<unsigned long long>(before));
}

}  // namespace

uint32_t file_append_from_fd(fsys_file *f, int fd, uint64_t start, uint32_t length, bool no_holes) {
    fd_source src{};
    // Without holes nothing tells that bytes are zeros.
    src.base = {fd_read, fd_write, no_holes ? nullptr : fd_zeros, fd_write_ending, nullptr};
    src.fd = fd;
    src.start = start;
    src.holes_asked = no_holes;
    src.holes_known = !no_holes;
    src.offset_before = -1;
    const uint32_t appended = file_append_from(f, &src.base, length);
    put_offset_back(src);
    plat_free_pages(src.bounce);
    return appended;
}
