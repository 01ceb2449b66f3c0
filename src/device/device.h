// The image-file sector device: whole 512-byte sectors at the volume's byte
// offset inside the image file.  part_mutilsectread and part_mutilsectwrite are
// the only way any other subsystem reaches the image.
#pragma once

#include <cstdint>

#include "common/types.h"
#include "quorvex.h"

struct fsys_volume;
struct plat_file;
struct part_undo;

// UTF-16 units of a path buffer, its terminator included.
constexpr int PART_PATH_UNITS = 512;

struct part_dev {
    plat_file *handle;  // the open image file; null while none is open
    uint32_t offset;    // byte offset of volume sector 0 in the image
    // The image file was empty when opened: every sector reads as zero until
    // written, so a formatter need not write zeros.
    bool created_empty;
    uint32_t (*read_sectors)(part_dev *dev, uint32_t sector, uint32_t count, void *buf);
    uint32_t (*write_sectors)(part_dev *dev, uint32_t sector, uint32_t count, const void *buf);
    // The undo record (part_keep_undo), or null while none is kept.
    part_undo *undo;
    // The image's path as opened, so the undo record can open it once more.
    uint16_t image_path[PART_PATH_UNITS];
};

// Byte position of a volume sector in the image file, in 64 bits.
inline uint64_t part_byte_position(const part_dev *dev, uint64_t sector) {
    return static_cast<uint64_t>(dev->offset) + sector * SECTOR_SIZE;
}

// With doformat set, creates (or truncates) the image file named by
// part->szImgFile; with doformat 0, opens that file as it is, never creating
// or truncating it.  0, 1 for a null descriptor, 3 when the file cannot be
// created (or, without formatting, does not exist or cannot be opened) or the
// path is not NUL-terminated valid UTF-8.
int part_open(part_dev *dev, const part_info *part);
// Closes the image file.  0, or 3 with a line when the system reports a
// failure at close; the device is released either way.  With an undo record,
// a failed close puts every saved sector back (the image is opened once more
// for it) and still gives 3; after a clean close the journal is removed.
int part_close(part_dev *dev);

// ---- The undo record --------------------------------------------------------
// From part_keep_undo on, every write path (part_mutilsectwrite,
// part_copy_from_fd) first saves what the sectors it is about to overwrite
// held, unless they were saved already: the run minus the runs saved (a
// sorted set of runs, which sequential writes keep small), read from the image
// and appended to the journal file, a run of all-zero sectors as a record
// without bytes.  A write whose old sectors cannot be saved is not made.

// Starts an undo record in the file at the UTF-8 path `journal`, created
// anew (never over anything that exists).  0; 3 with a line when the journal
// cannot be created or its header written; 5 when memory runs out; 6 with a
// line when a record is kept already.
int part_keep_undo(part_dev *dev, const char *journal);
bool part_keeps_undo(const part_dev *dev);

// Like part_close, but first writes every saved sector back, so the image is
// byte for byte what it was at part_keep_undo; the journal is then removed.
// 0 when the image is as it was; 3 with a line naming the journal, which is
// kept, when it could not be put back.  Without an undo record: part_close.
int part_close_restoring(part_dev *dev);

// Positioned transfers of count sectors; count when every byte moved, else 0.
// Positions are formed in 64-bit arithmetic, so nothing ever wraps to the
// start of the file.
uint32_t part_file_read(part_dev *dev, uint32_t sector, uint32_t count, void *buf);
uint32_t part_file_write(part_dev *dev, uint32_t sector, uint32_t count, const void *buf);

// The guarded entry points: refuse (and log) when no device is ready or the
// first sector lies at or beyond the volume's total_sectors.  With an undo
// record a write first saves the sectors' old content; 0 when it cannot.
uint32_t part_mutilsectread(fsys_volume *volume, uint32_t sector, uint32_t count, void *buf);
uint32_t part_mutilsectwrite(fsys_volume *volume, uint32_t sector, uint32_t count,
                             const void *buf);

// Moves count sectors' worth of bytes of the host's descriptor fd, from byte
// src_pos on, into the volume at sector, in the kernel where it can
// (plat_file_copy_from_fd, in pieces of at most 1 GiB).  Returns a
// PLAT_COPY_* result; *moved is the bytes that reached the image.  The same
// guard and undo record as part_mutilsectwrite (PLAT_COPY_IMAGE_FAILED when
// the old sectors cannot be saved).
int part_copy_from_fd(fsys_volume *volume, uint32_t sector, uint32_t count, int fd, uint64_t src_pos,
                      uint64_t *moved);
// The same for a byte count that may end inside a sector: the rest of that
// sector is left as the image holds it.
int part_copy_bytes_from_fd(fsys_volume *volume, uint32_t sector, uint64_t bytes, int fd,
                            uint64_t src_pos, uint64_t *moved);

// The image file's length in bytes; UINT64_MAX when it cannot be read.
uint64_t part_image_size(const part_dev *dev);

// Sets the image file's length to offset + 512 * total sectors, so readers find
// the volume's last sector even where nothing was written yet.  0 on success.
int part_extend_to_volume_end(fsys_volume *volume);
