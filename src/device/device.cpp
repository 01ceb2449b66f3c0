// The image-file sector device.
#include "device/device.h"

#include <cstring>

#include "device/undo.h"
#include "common/types.h"
#include "common/volume.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

// With the NUL counted, a path has at most 259 bytes. UTF-8 never turns into more UTF-16 units
// than it has bytes, so the result fits the PART_PATH_UNITS buffer with its terminator.
constexpr int PATH_FIELD = 260;

// Largest single platform transfer; longer runs are moved in pieces so the
// byte count never leaves 32 bits.
constexpr uint32_t MAX_CHUNK_SECTORS = 1u << 21;  // 1 GiB

}  // namespace

// Fills the device only once the file is open, so a failed call leaves it as it was. Neither
// offset nor undo is set here: offset must hold the volume's start before the first transfer, and
// undo must be null until part_keep_undo sets it.
int part_open(part_dev *dev, const part_info *part) {
    uint16_t wide[PART_PATH_UNITS];
    std::memset(wide, 0, sizeof wide);
    if (!part) {
        plat_log("part->szImgFile is NULL!\n");
        return FSYS_ERR_INIT;
    }
    // The path must end within its 260-byte field and be valid UTF-8: a
    // shortened or guessed name would create a file the host never asked for.
    const uint8_t *path = reinterpret_cast<const uint8_t *>(part->szImgFile);
    const void *nul = std::memchr(path, 0, PATH_FIELD);
    int len = nul ? static_cast<int>(static_cast<const uint8_t *>(nul) - path) : -1;
    int units = len > 0 ? utf8_to_utf16(path, len, wide) : -1;
    // Formatting makes the image anew; without it the image must already
    // exist, and is neither created nor truncated.
    plat_file *f = nullptr;
    // A missing NUL, an empty path and invalid UTF-8 all arrive here with units at or below 0, so
    // no file is touched and the null f gives the I/O error.
    if (units > 0) f = part->doformat != 0 ? plat_file_create(wide) : plat_file_open_existing(wide);
    if (!f) {
        plat_log("CreateFileW open file failed!\n");
        return FSYS_ERR_IO;
    }
    dev->handle = f;
    std::memcpy(dev->image_path, wide, sizeof wide);
    // Asked after the open, so it holds for a file just created or truncated and also for an
    // existing file of length zero.
    dev->created_empty = plat_file_is_empty(f);
    dev->read_sectors = part_file_read;
    dev->write_sectors = part_file_write;
    return FSYS_OK;
}

namespace {

// With an undo record, undo_close closes the image itself, since it may have to replay the journal
// before or after that close. Without one, put_back has no effect.
int close_device(part_dev *dev, bool put_back) {
    if (!dev) return FSYS_ERR_HANDLE;
    int r = FSYS_OK;
    if (dev->undo) {
        r = undo_close(dev, put_back);
    } else if (dev->handle && plat_file_close(dev->handle) != 0) {
        // Some file systems report a write error only when the file is
        // closed; the image may then lack data that every write had accepted.
        plat_log("close image file failed, its last writes may be lost!\n");
        r = FSYS_ERR_IO;
    }
    dev->handle = nullptr;
    dev->offset = 0;
    dev->created_empty = false;
    dev->read_sectors = nullptr;
    dev->write_sectors = nullptr;
    // Cleared only after undo_close has returned, because a failed close opens the image again
    // through this path.
    std::memset(dev->image_path, 0, sizeof dev->image_path);
    return r;
}

}  // namespace

int part_close(part_dev *dev) { return close_device(dev, false); }

int part_close_restoring(part_dev *dev) { return close_device(dev, true); }

namespace {

// One positioned transfer of count sectors, split into pieces of at most
// 1 GiB so the byte count of each platform call fits 32 bits.
uint32_t transfer(part_dev *dev, uint32_t sector, uint32_t count, uint8_t *rbuf,
                  const uint8_t *wbuf) {
    // A run of 5,000,000 sectors goes as two pieces of 2,097,152 and one of 805,696.
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < MAX_CHUNK_SECTORS ? count - done : MAX_CHUNK_SECTORS;
        uint32_t want = n * SECTOR_SIZE;
        uint64_t pos = part_byte_position(dev, sector) + static_cast<uint64_t>(done) * SECTOR_SIZE;
        uint64_t at = static_cast<uint64_t>(done) * SECTOR_SIZE;
        uint32_t moved = rbuf ? plat_file_read_at(dev->handle, pos, rbuf + at, want)
                              : plat_file_write_at(dev->handle, pos, wbuf + at, want);
        // One short piece fails the whole run, though earlier pieces have already moved; a failed
        // write may thus have changed part of the image.
        if (moved != want) return 0;
        done += n;
    }
    return count;
}

}  // namespace

uint32_t part_file_read(part_dev *dev, uint32_t sector, uint32_t count, void *buf) {
    return transfer(dev, sector, count, static_cast<uint8_t *>(buf), nullptr);
}

uint32_t part_file_write(part_dev *dev, uint32_t sector, uint32_t count, const void *buf) {
    return transfer(dev, sector, count, nullptr, static_cast<const uint8_t *>(buf));
}

uint32_t part_mutilsectread(fsys_volume *volume, uint32_t sector, uint32_t count, void *buf) {
    if (count == 0) return 0;
    part_dev *dev = volume ? volume->dev : nullptr;
    // Only the first sector is compared with the volume's size; keeping the end of the run inside
    // the volume is up to the caller.
    if (!dev || !dev->handle || !dev->read_sectors || sector >= volume->total_sectors) {
        plat_log("part_mutilsectread :%d serious wrong!\n", static_cast<int>(sector));
        return 0;
    }
    return dev->read_sectors(dev, sector, count, buf);
}

uint32_t part_mutilsectwrite(fsys_volume *volume, uint32_t sector, uint32_t count,
                             const void *buf) {
    if (count == 0) return 0;
    part_dev *dev = volume ? volume->dev : nullptr;
    if (!dev || !dev->handle || !dev->write_sectors || sector >= volume->total_sectors) {
        plat_log("part_mutilsectwrite address:%d  serious wrong!!\n", static_cast<int>(sector));
        return 0;
    }
    // The save must come first, since it reads the old content from the image itself.
    if (dev->undo && !undo_save(dev, sector, count)) return 0;
    return dev->write_sectors(dev, sector, count, buf);
}

int part_copy_from_fd(fsys_volume *volume, uint32_t sector, uint32_t count, int fd, uint64_t src_pos,
                      uint64_t *moved) {
    return part_copy_bytes_from_fd(volume, sector, static_cast<uint64_t>(count) * SECTOR_SIZE, fd,
                                   src_pos, moved);
}

int part_copy_bytes_from_fd(fsys_volume *volume, uint32_t sector, uint64_t bytes, int fd,
                            uint64_t src_pos, uint64_t *moved) {
    *moved = 0;
    part_dev *dev = volume ? volume->dev : nullptr;
    if (bytes == 0) return PLAT_COPY_OK;
    if (!dev || !dev->handle || sector >= volume->total_sectors) {
        plat_log("part_mutilsectwrite address:%d  serious wrong!!\n", static_cast<int>(sector));
        return PLAT_COPY_IMAGE_FAILED;
    }
    // Rounded up, because a partly overwritten last sector must be saved whole: 1000 bytes touch 2
    // sectors.
    const uint64_t sectors_touched = (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE;
    if (dev->undo && !undo_save(dev, sector, static_cast<uint32_t>(sectors_touched)))
        return PLAT_COPY_IMAGE_FAILED;
    const uint64_t first = part_byte_position(dev, sector);
    constexpr uint64_t piece = static_cast<uint64_t>(MAX_CHUNK_SECTORS) * SECTOR_SIZE;
    for (uint64_t done = 0; done < bytes;) {
        const auto want = static_cast<uint32_t>(bytes - done < piece ? bytes - done : piece);
        uint32_t got = 0;
        const int r =
            plat_file_copy_from_fd(dev->handle, first + done, fd, src_pos + done, want, &got);
        *moved += got;
        // A short piece ends the copy even when r is PLAT_COPY_OK, so the caller must compare
        // *moved with bytes to know that everything arrived.
        if (r != PLAT_COPY_OK || got != want) return r;
        done += want;
    }
    return PLAT_COPY_OK;
}

uint64_t part_image_size(const part_dev *dev) {
    return dev && dev->handle ? plat_file_size(dev->handle) : UINT64_MAX;
}

int part_extend_to_volume_end(fsys_volume *volume) {
    part_dev *dev = volume ? volume->dev : nullptr;
    if (!dev || !dev->handle) return FSYS_ERR_HANDLE;
    // With an offset of 1,048,576 and 204,800 sectors, the end is byte 105,906,176.
    uint64_t end = part_byte_position(dev, 0) + static_cast<uint64_t>(volume->total_sectors) * SECTOR_SIZE;
    return plat_file_extend(dev->handle, end) == 0 ? FSYS_OK : FSYS_ERR_IO;
}
