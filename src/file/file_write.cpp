// Appending data to a file: the chain is made long enough for the whole call
// first, then the data goes straight to the image in three phases: the head
// (the rest of a partly filled cluster, by read-modify-write), the body (whole
// clusters, one transfer per run of consecutively numbered clusters) and the
// tail (the last bytes, in a cluster of their own, made up in the volume's one
// tail buffer).  A small call from memory into fresh consecutive clusters
// (a small file written whole) is made up in the tail buffer at once and
// goes out in one transfer instead.
#include <cstring>

#include "common/le.h"
#include "common/volume.h"
#include "device/device.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "file/file.h"
#include "platform/platform.h"

namespace {

uint32_t first_cluster(fsys_file *f) { return dirent_cluster(file_entry(f)); }

void set_size(fsys_file *f, uint32_t size) {
    f->size = size;
    st32(file_entry(f) + dir_entry::FILE_SIZE, size);
}

// Gives back the clusters beyond what size bytes need, so a failed call never
// leaves the chain longer than the file: readers treat a longer chain (or a
// cluster on an empty file) as damage.
void trim_chain(fsys_file *f, uint32_t size) {
    fsys_volume *v = f->volume;
    const uint32_t cl = volume_cluster_bytes(v);
    const uint32_t keep = static_cast<uint32_t>((static_cast<uint64_t>(size) + cl - 1) / cl);
    if (f->chain_len <= keep) return;
    uint32_t c;
    if (keep == 0) {
        c = first_cluster(f);
        dirent_set_cluster(file_entry(f), 0);
        f->last_cluster = 0;
    } else {
        uint32_t last = file_cluster_at(f, keep - 1);
        c = fat_get(v, last);
        fat_set(v, last, fat_eoc(v));
        f->last_cluster = last;
    }
    const uint32_t eoc = fat_eoc(v);
    for (uint32_t i = keep; i < f->chain_len && c >= 2 && c <= v->cluster_count; ++i) {
        uint32_t next = fat_get(v, c);
        fat_set(v, c, 0);
        if (next == eoc) break;
        c = next;
    }
    f->chain_len = keep;
    if (f->hint_index >= keep) {
        f->hint_index = 0;
        f->hint_cluster = 0;
    }
}

// The failure bookkeeping of a call: the bytes whose transfers succeeded count
// towards size and position, and the chain is trimmed to match.
void fail_at(fsys_file *f, uint32_t reached) {
    if (reached > f->size) set_size(f, reached);
    f->position = reached;
    trim_chain(f, f->size);
}

}  // namespace

uint8_t *file_entry(fsys_file *f) {
    uint8_t *e = f->parent->data->buf + f->entry_offset;
    f->short_entry = e;
    f->first_slot = e - SLOT_SIZE * (f->slot_count - 1);
    return e;
}

uint32_t file_chain_length(fsys_file *f) {
    if (f->chain_len == 0 && first_cluster(f) != 0) {
        f->chain_len = fat_chain_length(f->volume, first_cluster(f));
        f->last_cluster = f->chain_len ? fat_chain_end(f->volume, first_cluster(f)) : 0;
    }
    return f->chain_len;
}

uint32_t file_clusters_needed(fsys_file *f, uint32_t w, uint32_t p) {
    const uint64_t end = static_cast<uint64_t>(p) + w;
    if (end <= f->size) return 0;
    const uint32_t cl = volume_cluster_bytes(f->volume);
    const uint64_t want = (end + cl - 1) / cl;
    const uint32_t n = file_chain_length(f);
    return want > n ? static_cast<uint32_t>(want - n) : 0;
}

uint32_t file_extend_chain(fsys_file *f, uint32_t k) {
    file_chain_length(f);
    if (f->last_cluster == 0) return k;  // the chain has no end: report, never walk on
    const uint32_t appended = fat_extend(f->volume, f->last_cluster, k, &f->last_cluster);
    f->chain_len += appended;
    return k - appended;
}

uint32_t file_cluster_at(fsys_file *f, uint32_t n) {
    fsys_volume *v = f->volume;
    uint32_t i = 0;
    uint32_t c = first_cluster(f);
    if (f->hint_cluster != 0 && f->hint_index <= n) {
        i = f->hint_index;
        c = f->hint_cluster;
    }
    if (n + 1 == f->chain_len && f->last_cluster != 0) {
        i = n;
        c = f->last_cluster;
    }
    for (; i < n && c != 0; ++i) {
        c = fat_next(v, c);  // without another writer's reserved top bits
        if (c < 2 || c > v->cluster_count) c = 0;
    }
    if (c != 0) {
        f->hint_index = n;
        f->hint_cluster = c;
    }
    return c;
}

namespace {

// The buffer of a cluster that a call uses for its partial head cluster,
// released on every way out of the call.
class head_buffer {
  public:
    explicit head_buffer(uint32_t bytes) : bytes_(bytes) {}
    ~head_buffer() { plat_free_pages(buf_); }
    head_buffer(const head_buffer &) = delete;
    head_buffer &operator=(const head_buffer &) = delete;

    // Null when there is no memory.
    uint8_t *get() {
        if (!buf_) buf_ = static_cast<uint8_t *>(plat_malloc_pages(bytes_));
        return buf_;
    }

  private:
    uint32_t bytes_;
    uint8_t *buf_ = nullptr;
};

// Calls of at most this many bytes from memory may go out in one transfer
// (write_small_call); the tail buffer holds that many, or one cluster when
// clusters are larger.
constexpr uint32_t SMALL_CALL_BYTES = 16384;

uint32_t tail_buffer_bytes(const fsys_volume *v) {
    const uint32_t cl = volume_cluster_bytes(v);
    return cl > SMALL_CALL_BYTES ? cl : SMALL_CALL_BYTES;
}

// The volume's one buffer for tails, allocated by the first tail written;
// null when there is no memory for it.
uint8_t *tail_buffer(fsys_volume *v) {
    if (!v->tail_buffer)
        v->tail_buffer = static_cast<uint8_t *>(plat_malloc_pages(tail_buffer_bytes(v)));
    return v->tail_buffer;
}

// One append call: where it stands, and what it reports when a step fails.
struct append_call {
    fsys_file *file;
    fsys_volume *volume;
    file_source *src;             // where the bytes come from
    uint32_t length;              // bytes the call appends
    uint32_t cluster_bytes;
    uint32_t sectors_per_cluster;
    uint32_t position;            // file position of the next byte
    uint32_t written;             // bytes of data already on the image
    uint32_t first_fresh_index;   // chain index of the first cluster this call appended
    uint32_t reported;            // what a failed call reports as written
    head_buffer head;
};

// Gives up the call: no bytes reported, the chain trimmed back to the size.
bool give_up(append_call &c) {
    trim_chain(c.file, c.file->size);
    c.reported = 0;
    return false;
}

// A transfer failed at the call's position: the bytes before it count, the
// rest of the chain goes.
bool fail_at_position(append_call &c) {
    fail_at(c.file, c.position);
    c.reported = c.written;
    return false;
}

// The source failed (why: a FILE_SRC_* result) at the call's position.
void log_source_failure(int why, uint32_t at) {
    if (why == FILE_SRC_ENDED)
        plat_log("write file failed! the source ended after %u bytes of this call!!\n", at);
    else if (why == FILE_SRC_READ_FAILED)
        plat_log("write file failed! reading the source failed at byte %u of this call!!\n", at);
    else if (why == FILE_SRC_NOMEM)
        plat_log("write file failed!, there is no more memory!!\n");
}

// Step 1: the chain reaches the end of the call, so nothing later can run
// out of space half way.
bool make_room(append_call &c) {
    fsys_file *f = c.file;
    const uint32_t size_before = f->position < f->size ? f->position : f->size;
    // Clusters from this index on are appended by this call: nothing of the
    // file is in them yet.
    c.first_fresh_index = first_cluster(f) == 0 ? 0 : file_chain_length(f);
    if (first_cluster(f) == 0) {
        uint32_t cluster = fat_alloc(c.volume, 2);
        if (cluster == 0) {
            plat_log("write file failed!, there is no more space!!\n");
            c.reported = 0;
            return false;
        }
        dirent_set_cluster(file_entry(f), cluster);
        f->chain_len = 1;
        f->last_cluster = cluster;
        f->hint_index = 0;
        f->hint_cluster = cluster;
    }
    uint32_t missing = file_clusters_needed(f, c.length, size_before);
    if (missing != 0 && file_extend_chain(f, missing) != 0) {
        plat_log("write file failed!, there is no more space!!\n");
        return give_up(c);
    }
    return true;
}

// Step 2, the head: the rest of a cluster the file already fills in part, by
// read-modify-write.
bool write_head(append_call &c) {
    const uint32_t offset_in_cluster = c.position % c.cluster_bytes;
    if (offset_in_cluster == 0) return true;
    const uint32_t room = c.cluster_bytes - offset_in_cluster;
    const uint32_t head_bytes = room < c.length ? room : c.length;
    const uint32_t cluster = file_cluster_at(c.file, c.position / c.cluster_bytes);
    const uint32_t sector = cluster_first_sector(c.volume, cluster);
    uint8_t *buf = c.head.get();
    if (!buf) {
        plat_log("write file failed!, there is no more memory!!\n");
        return give_up(c);
    }
    if (part_mutilsectread(c.volume, sector, c.sectors_per_cluster, buf) != c.sectors_per_cluster) {
        plat_log("read file failed!, part read failed!!sectNO:%d \n", static_cast<int>(sector));
        return give_up(c);
    }
    const int got = c.src->read(c.src, 0, buf + offset_in_cluster, head_bytes);
    if (got != FILE_SRC_OK) {
        log_source_failure(got, 0);
        return give_up(c);
    }
    if (part_mutilsectwrite(c.volume, sector, c.sectors_per_cluster, buf) != c.sectors_per_cluster) {
        plat_log("write file failed!, part write failed!!sectNO:%d \n", static_cast<int>(sector));
        return fail_at_position(c);  // nothing of the call counts yet
    }
    c.position += head_bytes;
    c.written = head_bytes;
    return true;
}

bool all_zero(const uint8_t *p, uint32_t n) {
    // Word at a time: a cluster of data usually differs in its first bytes.
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// True when the cluster at chain index was appended by this call to a volume
// whose free clusters are all unwritten since the format: it reads as zeros,
// so zeros need not be written there (the image keeps its hole).
bool reads_as_zeros(const append_call &c, uint32_t index) {
    return c.volume->fat->free_unwritten && index >= c.first_fresh_index;
}

// True when the source tells that its n bytes at offset at are zeros.
bool source_zeros(const append_call &c, uint32_t at, uint32_t n) {
    return c.src->zeros && c.src->zeros(c.src, at, n);
}

// Whether the call's last tail_bytes (less than a cluster, from offset at of
// the call on, in the cluster at chain index) can go straight from the source:
// it moves bytes that end inside a sector, and the cluster reads as zeros, so
// its slack needs no write.  Zeros of the source that the image reads there
// anyway are not written at all (write_tail skips them).
bool tail_goes_straight(append_call &c, uint32_t index, uint32_t at, uint32_t tail_bytes) {
    return c.src->write_ending && reads_as_zeros(c, index) && !source_zeros(c, at, tail_bytes);
}

// Whether those last bytes can go in the same transfer as the run of whole
// clusters that ends at cluster run_last: they go straight, and their cluster
// follows the run's last one on the volume.
bool tail_joins_run(append_call &c, uint32_t run_last, uint32_t tail_index) {
    const uint32_t tail_bytes = (c.length - c.written) % c.cluster_bytes;
    return tail_bytes != 0 && fat_get(c.volume, run_last) == run_last + 1 &&
           tail_goes_straight(c, tail_index, c.length - tail_bytes, tail_bytes);
}

// The image failed inside the tail part of a run's joined transfer, after the
// run's clusters were all in place: the run counts and the tail fails, as
// when each goes in a transfer of its own.
bool tail_failed_after_run(append_call &c, uint32_t tail_sector, uint32_t run_bytes) {
    c.position += run_bytes;
    c.written += run_bytes;
    plat_log("write file failed!write sectNO:%d \n", static_cast<int>(tail_sector));
    return fail_at_position(c);
}

// One transfer: the run of whole clusters from first on, with the call's
// last bytes where they join it (else they are left to write_tail).
bool transfer_run(append_call &c, uint32_t first, uint32_t run, bool with_tail) {
    const uint32_t sector = cluster_first_sector(c.volume, first);
    const uint32_t run_bytes = run * c.cluster_bytes;
    uint32_t bytes = with_tail ? c.length - c.written : run_bytes;
    uint32_t in_place = 0;
    int moved = FILE_SRC_APART;
    if (with_tail) moved = c.src->write_ending(c.src, c.volume, sector, bytes, c.written, &in_place);
    if (moved == FILE_SRC_IMAGE_FAILED && in_place >= run_bytes)
        return tail_failed_after_run(c, sector + run * c.sectors_per_cluster, run_bytes);
    if (moved == FILE_SRC_APART) {
        bytes = run_bytes;
        moved = c.src->write(c.src, c.volume, sector, run * c.sectors_per_cluster, c.written);
    }
    if (moved != FILE_SRC_OK) {
        // The line names the run, as the run's own transfer would.
        if (moved == FILE_SRC_IMAGE_FAILED)
            plat_log("write file failed! part write failed!sectNO:%d, writeclus:%d",
                     static_cast<int>(sector), static_cast<int>(run));
        else
            log_source_failure(moved, c.written);
        return fail_at_position(c);
    }
    c.position += bytes;
    c.written += bytes;
    return true;
}

// Step 3, the body: whole clusters straight from the caller's bytes, one
// transfer per run of consecutively numbered clusters.  Whole clusters of
// zeros that land where the image reads zeros are skipped.
bool write_whole_clusters(append_call &c) {
    fsys_file *f = c.file;
    uint32_t remaining = c.length - c.written;
    while (remaining >= c.cluster_bytes) {
        const uint32_t index = c.position / c.cluster_bytes;
        const uint32_t first = file_cluster_at(f, index);
        const bool skip_zeros = c.src->zeros && reads_as_zeros(c, index);
        if (skip_zeros && source_zeros(c, c.written, c.cluster_bytes)) {
            c.position += c.cluster_bytes;
            c.written += c.cluster_bytes;
            remaining -= c.cluster_bytes;
            f->hint_index = index;
            f->hint_cluster = first;
            continue;
        }
        // The run of consecutively numbered clusters from first, counted only
        // as far as this call has whole clusters to write (and, where zeros
        // are skipped, up to the next cluster of zeros).
        const uint32_t whole_left = remaining / c.cluster_bytes;
        uint32_t run = fat_run_length(c.volume, first, whole_left);
        for (uint32_t i = 1; skip_zeros && i < run; ++i) {
            if (source_zeros(c, c.written + i * c.cluster_bytes, c.cluster_bytes)) {
                run = i;
                break;
            }
        }
        const bool with_tail = run == whole_left && tail_joins_run(c, first + run - 1, index + run);
        if (!transfer_run(c, first, run, with_tail)) return false;
        remaining = c.length - c.written;
        // Resume later lookups at the run's last cluster.
        f->hint_index = index + run - 1;
        f->hint_cluster = first + run - 1;
    }
    return true;
}

// Step 4, the tail: the last bytes, at the start of a cluster.  Straight from
// the source where it can; else made up in the tail buffer.
bool write_tail(append_call &c) {
    const uint32_t tail_bytes = c.length - c.written;
    if (tail_bytes == 0) return true;
    const uint32_t index = c.position / c.cluster_bytes;
    const uint32_t cluster = file_cluster_at(c.file, index);
    const uint32_t sector = cluster_first_sector(c.volume, cluster);
    if (tail_goes_straight(c, index, c.written, tail_bytes)) {
        uint32_t in_place = 0;
        const int moved =
            c.src->write_ending(c.src, c.volume, sector, tail_bytes, c.written, &in_place);
        if (moved == FILE_SRC_IMAGE_FAILED) {
            plat_log("write file failed!write sectNO:%d \n", static_cast<int>(sector));
            return fail_at_position(c);
        }
        if (moved == FILE_SRC_OK) {
            c.position += tail_bytes;
            c.written += tail_bytes;
            return true;
        }
    }
    uint8_t *buf = tail_buffer(c.volume);
    if (!buf) {
        plat_log("there is no more memory!\n");
        return give_up(c);
    }
    // The tail cluster holds nothing of the file unless it was already in
    // its chain; only then is it read first.  (A fresh cluster's bytes past
    // the data are slack, left zero rather than read back: one read per file
    // less, and no stale bytes from a cluster freed earlier.)  The read's
    // result is not examined: a cluster never written may lie beyond the end
    // of the image file, and the write then extends it.  Whatever the read
    // does not fill reads as zeros, never as an earlier tail's bytes.
    const bool read_first = index < c.first_fresh_index;
    const uint32_t zeros_from = read_first ? 0 : tail_bytes;
    std::memset(buf + zeros_from, 0, c.cluster_bytes - zeros_from);
    if (read_first) part_mutilsectread(c.volume, sector, c.sectors_per_cluster, buf);
    const int got = c.src->read(c.src, c.written, buf, tail_bytes);
    if (got != FILE_SRC_OK) {
        log_source_failure(got, c.written);
        return fail_at_position(c);
    }
    const bool zeros_already = reads_as_zeros(c, index) && all_zero(buf, tail_bytes);
    if (!zeros_already &&
        part_mutilsectwrite(c.volume, sector, c.sectors_per_cluster, buf) != c.sectors_per_cluster) {
        plat_log("write file failed!write sectNO:%d \n", static_cast<int>(sector));
        return fail_at_position(c);
    }
    c.position += tail_bytes;
    c.written += tail_bytes;
    return true;
}

// Whether a call can go out in one transfer: its bytes lie in memory, it
// starts on a cluster boundary and ends inside a cluster, fits in the tail
// buffer, and its clusters are all appended by this call and numbered one
// after the other.  Where zeros are skipped, no cluster of it may be all
// zeros (the steps would leave that one out).
bool small_call(const append_call &c, uint32_t first, uint32_t clusters) {
    if (!c.src->bytes || c.position % c.cluster_bytes != 0 || c.length % c.cluster_bytes == 0 ||
        clusters < 2 || clusters * c.cluster_bytes > tail_buffer_bytes(c.volume))
        return false;
    const uint32_t index = c.position / c.cluster_bytes;
    if (index < c.first_fresh_index) return false;
    for (uint32_t i = 0; i + 1 < clusters; ++i)
        if (fat_get(c.volume, first + i) != first + i + 1) return false;
    if (!reads_as_zeros(c, index)) return true;
    for (uint32_t i = 0; i + 1 < clusters; ++i)
        if (all_zero(c.src->bytes + i * c.cluster_bytes, c.cluster_bytes)) return false;
    const uint32_t tail_at = (clusters - 1) * c.cluster_bytes;
    return !all_zero(c.src->bytes + tail_at, c.length - tail_at);
}

// A small call from memory (small_call), whole clusters and tail together
// in the tail buffer, the last cluster's slack zeroed: one transfer where
// the steps make two or more.  taken tells whether the call was one.
bool write_small_call(append_call &c, bool &taken) {
    const uint32_t index = c.position / c.cluster_bytes;
    const uint32_t clusters = (c.length + c.cluster_bytes - 1) / c.cluster_bytes;
    const uint32_t first = file_cluster_at(c.file, index);
    taken = first != 0 && small_call(c, first, clusters);
    if (!taken) return true;
    uint8_t *buf = tail_buffer(c.volume);
    if (!buf) {
        plat_log("there is no more memory!\n");
        return give_up(c);
    }
    const uint32_t bytes = clusters * c.cluster_bytes;
    std::memcpy(buf, c.src->bytes, c.length);
    std::memset(buf + c.length, 0, bytes - c.length);
    const uint32_t sector = cluster_first_sector(c.volume, first);
    const uint32_t sectors = clusters * c.sectors_per_cluster;
    if (part_mutilsectwrite(c.volume, sector, sectors, buf) != sectors) {
        plat_log("write file failed! part write failed!sectNO:%d, writeclus:%d",
                 static_cast<int>(sector), static_cast<int>(clusters));
        return fail_at_position(c);
    }
    c.position += c.length;
    c.written = c.length;
    c.file->hint_index = index + clusters - 1;
    c.file->hint_cluster = first + clusters - 1;
    return true;
}

// The steps after the room is made: one transfer for a small call, else
// head, whole clusters and tail.
bool write_data(append_call &c) {
    bool taken = false;
    if (!write_small_call(c, taken)) return false;
    return taken || (write_head(c) && write_whole_clusters(c) && write_tail(c));
}

}  // namespace

uint32_t file_append_from(fsys_file *f, file_source *src, uint32_t length) {
    fsys_volume *v = f->volume;
    const uint32_t cluster_bytes = volume_cluster_bytes(v);
    append_call c{f, v, src, length, cluster_bytes, v->sectors_per_cluster, f->position, 0, 0, 0,
                  head_buffer(cluster_bytes)};
    if (!make_room(c) || !write_data(c)) return c.reported;
    if (c.position > f->size) set_size(f, c.position);
    f->position = c.position;
    return length;
}

namespace {

// ---- Bytes in memory: the source of fsys_write ------------------------------------

struct memory_source {
    file_source base;
    const uint8_t *data;
};

const uint8_t *memory_at(file_source *s, uint32_t at) {
    return reinterpret_cast<memory_source *>(s)->data + at;
}

int memory_read(file_source *s, uint32_t at, uint8_t *buf, uint32_t n) {
    std::memcpy(buf, memory_at(s, at), n);
    return FILE_SRC_OK;
}

int memory_write(file_source *s, fsys_volume *v, uint32_t sector, uint32_t count, uint32_t at) {
    return part_mutilsectwrite(v, sector, count, memory_at(s, at)) == count ? FILE_SRC_OK
                                                                             : FILE_SRC_IMAGE_FAILED;
}

bool memory_zeros(file_source *s, uint32_t at, uint32_t n) { return all_zero(memory_at(s, at), n); }

}  // namespace

uint32_t file_append(fsys_file *f, const uint8_t *data, uint32_t length) {
    memory_source src{{memory_read, memory_write, memory_zeros, nullptr, data}, data};
    return file_append_from(f, &src.base, length);
}
