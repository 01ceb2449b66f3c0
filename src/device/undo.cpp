// The undo record of a volume opened as found: before the device first
// overwrites a sector, what the sector held goes into a journal file; putting
// the image back replays the journal.  Each sector is saved once, at its
// first overwrite, so every record holds the sector as it was when the record
// began, and the records can be replayed in any order.
#include <cstring>

#include "common/layout.h"
#include "common/le.h"
#include "common/types.h"
#include "device/device.h"
#include "device/undo.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

// Sectors moved per transfer while saving and putting back (1 MiB).
constexpr uint32_t PIECE_SECTORS = 2048;
constexpr uint32_t PIECE_BYTES = PIECE_SECTORS * SECTOR_SIZE;
// The longest journal path taken, in UTF-8 bytes.
constexpr int JOURNAL_PATH_BYTES = PART_PATH_UNITS - 1;

constexpr char JOURNAL_MAGIC[undo_journal::MAGIC_LEN] = {'Q', 'V', 'X', 'U', 'N', 'D', 'O', '1'};

// A run of saved sectors, [first, end).
struct saved_run {
    uint64_t first;
    uint64_t end;
};

}  // namespace

struct part_undo {
    plat_file *journal;
    uint64_t journal_end;  // bytes of whole records; a torn last one lies beyond
    uint16_t journal_wide[PART_PATH_UNITS];
    char journal_path[JOURNAL_PATH_BYTES + 1];  // for the lines
    // The saved runs, sorted, neither overlapping nor touching.
    saved_run *runs;
    uint32_t run_count;
    uint32_t run_capacity;
    uint8_t *piece;  // PIECE_BYTES, taken at the start so putting back needs no memory
};

namespace {

// ---- The set of saved runs ------------------------------------------------------

// The first run that ends at or after sector (a run ending there touches it).
uint32_t first_run_reaching(const part_undo *u, uint64_t sector) {
    uint32_t lo = 0, hi = u->run_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (u->runs[mid].end < sector)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Room for one more run, so adding one after the journal took its sectors
// cannot fail.
bool reserve_run(part_undo *u) {
    if (u->run_count < u->run_capacity) return true;
    uint32_t capacity = u->run_capacity ? u->run_capacity * 2 : 16;
    auto *grown = static_cast<saved_run *>(plat_malloc(sizeof(saved_run) * capacity));
    if (!grown) return false;
    if (u->run_count) std::memcpy(grown, u->runs, sizeof(saved_run) * u->run_count);
    plat_free(u->runs);
    u->runs = grown;
    u->run_capacity = capacity;
    return true;
}

// Adds [first, end), merged with every run it overlaps or touches.
void add_run(part_undo *u, uint64_t first, uint64_t end) {
    uint32_t lo = first_run_reaching(u, first);
    uint32_t hi = lo;
    while (hi < u->run_count && u->runs[hi].first <= end) ++hi;
    saved_run merged = {first, end};
    if (hi > lo) {
        if (u->runs[lo].first < merged.first) merged.first = u->runs[lo].first;
        if (u->runs[hi - 1].end > merged.end) merged.end = u->runs[hi - 1].end;
    }
    // Runs lo..hi-1 become the one merged run at lo.
    uint32_t tail = u->run_count - hi;
    uint32_t keep = lo + 1;
    std::memmove(u->runs + keep, u->runs + hi, sizeof(saved_run) * tail);
    u->runs[lo] = merged;
    u->run_count = keep + tail;
}

// ---- Appending to the journal -------------------------------------------------------

bool journal_write(part_undo *u, uint64_t at, const uint8_t *bytes, uint32_t len) {
    return plat_file_write_at(u->journal, at, bytes, len) == len;
}

// One record: count sectors from first, their bytes unless they were zeros.
// The journal's end moves only over a record written whole.
bool append_record(part_undo *u, uint64_t first, uint64_t count, const uint8_t *bytes) {
    uint8_t head[undo_record::SIZE];
    st32(head + undo_record::FIRST_SECTOR, static_cast<uint32_t>(first));
    st32(head + undo_record::COUNT, static_cast<uint32_t>(count));
    st32(head + undo_record::FLAGS, bytes ? 0u : undo_record::ZEROS);
    const uint64_t at = u->journal_end;
    if (!journal_write(u, at, head, undo_record::SIZE)) return false;
    const uint32_t len = bytes ? static_cast<uint32_t>(count) * SECTOR_SIZE : 0;
    if (bytes && !journal_write(u, at + undo_record::SIZE, bytes, len)) return false;
    u->journal_end = at + undo_record::SIZE + len;
    return true;
}

constexpr uint8_t ZERO_SECTOR[SECTOR_SIZE] = {};

bool sector_is_zero(const uint8_t *s) { return std::memcmp(s, ZERO_SECTOR, SECTOR_SIZE) == 0; }

// A run of zero sectors still to be recorded: it may go on in the next piece.
struct zero_run {
    uint64_t first;
    uint64_t count;
};

bool flush_zeros(part_undo *u, zero_run *z) {
    if (z->count == 0) return true;
    bool ok = append_record(u, z->first, z->count, nullptr);
    z->count = 0;
    return ok;
}

// Records n sectors from first, as read into the piece: runs of zero sectors
// join the pending zero run, the others are recorded with their bytes.
bool record_piece(part_undo *u, uint64_t first, uint32_t n, zero_run *z) {
    for (uint32_t i = 0; i < n;) {
        const uint8_t *s = u->piece + static_cast<size_t>(i) * SECTOR_SIZE;
        if (sector_is_zero(s)) {
            if (z->count == 0) z->first = first + i;
            ++z->count;
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < n && !sector_is_zero(u->piece + static_cast<size_t>(j) * SECTOR_SIZE)) ++j;
        if (!flush_zeros(u, z) || !append_record(u, first + i, j - i, s)) return false;
        i = j;
    }
    return true;
}

// Reads sectors [first, end) of the image, as they are now, into the journal.
bool journal_old_sectors(part_dev *dev, uint64_t first, uint64_t end) {
    part_undo *u = dev->undo;
    zero_run zeros = {0, 0};
    for (uint64_t at = first; at < end;) {
        const uint32_t n =
            end - at < PIECE_SECTORS ? static_cast<uint32_t>(end - at) : PIECE_SECTORS;
        const uint32_t bytes = n * SECTOR_SIZE;
        if (plat_file_read_at(dev->handle, part_byte_position(dev, at), u->piece, bytes) != bytes)
            return false;
        if (!record_piece(u, at, n, &zeros)) return false;
        at += n;
    }
    return flush_zeros(u, &zeros);
}

// ---- Putting the image back --------------------------------------------------------

// Writes count sectors of the record's bytes at `from` in the journal (zeros
// when from is 0) back to the image from volume sector first.
bool put_back_record(part_undo *u, plat_file *image, uint64_t offset, const uint8_t *head,
                     uint64_t from) {
    const uint64_t first = ld32(head + undo_record::FIRST_SECTOR);
    const uint32_t count = ld32(head + undo_record::COUNT);
    const bool zeros = (ld32(head + undo_record::FLAGS) & undo_record::ZEROS) != 0;
    if (zeros) std::memset(u->piece, 0, PIECE_BYTES);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < PIECE_SECTORS ? count - done : PIECE_SECTORS;
        const uint32_t bytes = n * SECTOR_SIZE;
        const uint64_t in_journal = from + static_cast<uint64_t>(done) * SECTOR_SIZE;
        if (!zeros && plat_file_read_at(u->journal, in_journal, u->piece, bytes) != bytes)
            return false;
        const uint64_t pos = offset + (first + done) * SECTOR_SIZE;
        if (plat_file_write_at(image, pos, u->piece, bytes) != bytes) return false;
        done += n;
    }
    return true;
}

// Replays every whole record of the journal into the image.
bool put_back(part_undo *u, plat_file *image, uint64_t offset) {
    for (uint64_t at = undo_journal::SIZE; at < u->journal_end;) {
        uint8_t head[undo_record::SIZE];
        if (plat_file_read_at(u->journal, at, head, undo_record::SIZE) != undo_record::SIZE)
            return false;
        const uint64_t from = at + undo_record::SIZE;
        const bool zeros = (ld32(head + undo_record::FLAGS) & undo_record::ZEROS) != 0;
        if (!put_back_record(u, image, offset, head, from)) return false;
        at = from +
             (zeros ? 0 : static_cast<uint64_t>(ld32(head + undo_record::COUNT)) * SECTOR_SIZE);
    }
    return true;
}

// The image closed with a failure: open it once more, put it back, close it.
bool reopen_and_put_back(part_dev *dev) {
    plat_file *image = plat_file_open_existing(dev->image_path);
    if (!image) return false;
    bool ok = put_back(dev->undo, image, dev->offset);
    return plat_file_close(image) == 0 && ok;
}

void release_undo(part_undo *u) {
    plat_free(u->runs);
    plat_free(u->piece);
    plat_free(u);
}

// Closes the journal and, unless it must stay, removes it.
void end_journal(part_undo *u, bool keep) {
    if (!u->journal) return;
    plat_file_close(u->journal);
    u->journal = nullptr;
    if (keep) return;
    if (plat_file_remove(u->journal_wide) != 0)
        plat_log("the undo journal %s could not be removed!\n", u->journal_path);
}

// ---- Starting the record ---------------------------------------------------------

bool write_header(part_undo *u, const part_dev *dev) {
    uint8_t head[undo_journal::SIZE];
    std::memcpy(head + undo_journal::MAGIC, JOURNAL_MAGIC, undo_journal::MAGIC_LEN);
    st32(head + undo_journal::SECTOR_BYTES, SECTOR_SIZE);
    st32(head + undo_journal::VOLUME_OFFSET, dev->offset);
    st64(head + undo_journal::IMAGE_LENGTH, plat_file_size(dev->handle));
    if (!journal_write(u, 0, head, undo_journal::SIZE)) return false;
    u->journal_end = undo_journal::SIZE;
    return true;
}

// The path, as UTF-8 for the lines and UTF-16 for the platform.  False when
// it is empty, too long or not valid UTF-8.
bool take_path(part_undo *u, const char *journal) {
    const void *nul = std::memchr(journal, 0, JOURNAL_PATH_BYTES + 1);
    const int len = nul ? static_cast<int>(static_cast<const char *>(nul) - journal) : -1;
    if (len <= 0) return false;
    std::memcpy(u->journal_path, journal, static_cast<size_t>(len));
    u->journal_path[len] = 0;
    return utf8_to_utf16(reinterpret_cast<const uint8_t *>(journal), len, u->journal_wide) > 0;
}

}  // namespace

int part_keep_undo(part_dev *dev, const char *journal) {
    if (!dev || !dev->handle || !journal) return FSYS_ERR_HANDLE;
    if (dev->undo) {
        plat_log("an undo record is kept already, in %s!\n", dev->undo->journal_path);
        return FSYS_ERR_HANDLE;
    }
    auto *u = static_cast<part_undo *>(plat_calloc(1, sizeof(part_undo)));
    if (u) u->piece = static_cast<uint8_t *>(plat_malloc(PIECE_BYTES));
    if (!u || !u->piece || !reserve_run(u)) {
        if (u) release_undo(u);
        return FSYS_ERR_NOMEM;
    }
    if (take_path(u, journal)) u->journal = plat_file_create_new(u->journal_wide);
    if (!u->journal) {
        plat_log("the undo journal %.*s cannot be created (it must not exist yet)!\n",
                 JOURNAL_PATH_BYTES, journal);
        release_undo(u);
        return FSYS_ERR_IO;
    }
    if (!write_header(u, dev)) {
        plat_log("the undo journal %s cannot be written!\n", u->journal_path);
        end_journal(u, false);
        release_undo(u);
        return FSYS_ERR_IO;
    }
    dev->undo = u;
    return FSYS_OK;
}

bool part_keeps_undo(const part_dev *dev) { return dev && dev->undo; }

bool undo_save(part_dev *dev, uint32_t sector, uint32_t count) {
    part_undo *u = dev->undo;
    const uint64_t end = static_cast<uint64_t>(sector) + count;
    // Records number sectors in 32 bits; a run past sector 2^32 - 1 lies
    // beyond every volume and is never written.
    bool ok = end <= (uint64_t{1} << 32) && reserve_run(u);
    // The gaps between the runs saved already.
    uint64_t at = sector;
    for (uint32_t i = first_run_reaching(u, at); ok && at < end;) {
        if (i < u->run_count && u->runs[i].first <= at) {
            if (u->runs[i].end > at) at = u->runs[i].end;
            ++i;
            continue;
        }
        const uint64_t gap_end =
            i < u->run_count && u->runs[i].first < end ? u->runs[i].first : end;
        ok = journal_old_sectors(dev, at, gap_end);
        at = gap_end;
    }
    if (!ok) {
        plat_log(
            "sectors %u to %llu could not be saved in the undo journal, so they are not written!\n",
            sector, static_cast<unsigned long long>(end - 1));
        return false;
    }
    add_run(u, sector, end);
    return true;
}

int undo_close(part_dev *dev, bool put_back_asked) {
    part_undo *u = dev->undo;
    bool needs_put_back = put_back_asked;
    bool put_back_done = !put_back_asked || put_back(u, dev->handle, dev->offset);
    const bool closed = plat_file_close(dev->handle) == 0;
    dev->handle = nullptr;
    if (!closed) {
        plat_log("close image file failed, its last writes may be lost!\n");
        needs_put_back = true;
        put_back_done = reopen_and_put_back(dev);
    }
    const bool kept = needs_put_back && !put_back_done;
    if (kept)
        plat_log("the image could not be put back as it was: what its sectors held stays in %s!\n",
                 u->journal_path);
    end_journal(u, kept);
    dev->undo = nullptr;
    release_undo(u);
    if (put_back_asked) return put_back_done ? FSYS_OK : FSYS_ERR_IO;
    return closed ? FSYS_OK : FSYS_ERR_IO;
}
