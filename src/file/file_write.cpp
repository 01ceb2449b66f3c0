// Appending data to a file: the chain is made long enough for the whole call
// first, then the data goes straight to the image, a partial first and last
// cluster by read-modify-write and everything between as whole clusters, one
// transfer per run of consecutively numbered clusters.
#include <cstring>

#include "common/le.h"
#include "device/device.h"
#include "dir/dir.h"
#include "fat/fat.h"
#include "file/file.h"
#include "format/boot.h"
#include "interface/volume.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MAX_FILE_SIZE = 0xFFFFFFFFull;  // the largest FAT file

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
    fsys_volume *v = f->volume;
    file_chain_length(f);
    uint32_t e = f->last_cluster;
    if (e == 0) return k;  // the chain has no end: report, never walk on
    for (uint32_t i = 0; i < k; ++i) {
        uint32_t c = fat_alloc(v, e);
        if (c == 0) return k - i;
        fat_set(v, e, c);
        e = c;
        f->last_cluster = c;
        ++f->chain_len;
    }
    return 0;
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
        c = fat_get(v, c);
        if (c < 2 || c > v->cluster_count) c = 0;
    }
    if (c != 0) {
        f->hint_index = n;
        f->hint_cluster = c;
    }
    return c;
}

extern "C" uint32_t QVX_CALL fsys_write(const void *data, uint32_t item_size, uint32_t item_count,
                                        fsys_file *f) {
    if (!f) {
        plat_log("write file failed! file handle is NULL!!\n");
        return 0;
    }
    const uint64_t w64 = static_cast<uint64_t>(item_size) * item_count;
    if (w64 > MAX_FILE_SIZE || f->size + w64 > MAX_FILE_SIZE) {
        plat_log("write file failed! %u items of %u bytes would take the file past 4 GiB - 1 bytes!!\n",
                 item_count, item_size);
        return 0;
    }
    // A call that moves nothing changes nothing: no first cluster for an
    // empty file, no rewrite of the last cluster.
    if (w64 == 0) return 0;
    if (!data) {
        plat_log("write file failed! data is NULL!!\n");
        return 0;
    }

    fsys_volume *v = f->volume;
    const auto *src = static_cast<const uint8_t *>(data);
    const uint32_t W = static_cast<uint32_t>(w64);
    const uint32_t CL = volume_cluster_bytes(v);
    const uint32_t spc = v->sectors_per_cluster;
    uint32_t p = f->position;
    const uint32_t P = f->position < f->size ? f->position : f->size;

    // Clusters from this index on are appended by this call: nothing of the
    // file is in them yet.
    const uint32_t fresh_from = first_cluster(f) == 0 ? 0 : file_chain_length(f);
    if (first_cluster(f) == 0) {
        uint32_t c = fat_alloc(v, 2);
        if (c == 0) {
            plat_log("write file failed!, there is no more space!!\n");
            return 0;
        }
        dirent_set_cluster(file_entry(f), c);
        f->chain_len = 1;
        f->last_cluster = c;
        f->hint_index = 0;
        f->hint_cluster = c;
    }

    uint32_t k = file_clusters_needed(f, W, P);
    if (k != 0 && file_extend_chain(f, k) != 0) {
        plat_log("write file failed!, there is no more space!!\n");
        trim_chain(f, f->size);
        return 0;
    }

    uint32_t done = 0;  // bytes of the data already on the image
    uint32_t o = p % CL;
    if (o != 0) {
        uint32_t h = CL - o < W ? CL - o : W;
        uint32_t c = file_cluster_at(f, p / CL);
        uint32_t s = cluster_first_sector(v, c);
        auto *buf = static_cast<uint8_t *>(plat_malloc(CL));
        if (!buf) {
            plat_log("write file failed!, there is no more memory!!\n");
            trim_chain(f, f->size);
            return 0;
        }
        if (part_mutilsectread(v, s, spc, buf) != spc) {
            plat_free(buf);
            plat_log("read file failed!, part read failed!!sectNO:%d \n", static_cast<int>(s));
            trim_chain(f, f->size);
            return 0;
        }
        std::memcpy(buf + o, src, h);
        if (part_mutilsectwrite(v, s, spc, buf) != spc) {
            fail_at(f, p);
            plat_log("write file failed!, part write failed!!sectNO:%d \n", static_cast<int>(s));
            plat_free(buf);
            return 0;
        }
        plat_free(buf);
        p += h;
        done = h;
    }

    uint32_t r = W - done;
    while (r >= CL) {
        uint32_t c = file_cluster_at(f, p / CL);
        // The run of consecutively numbered clusters from c, counted only as
        // far as this call has whole clusters to write.
        const uint32_t want = r / CL;
        uint32_t run = 1;
        for (uint32_t x = c; run < want && fat_get(v, x) == x + 1; ++x) ++run;
        uint32_t m = run;
        uint32_t s = cluster_first_sector(v, c);
        if (part_mutilsectwrite(v, s, m * spc, src + done) != m * spc) {
            fail_at(f, p);
            plat_log("write file failed! part write failed!sectNO:%d, writeclus:%d",
                     static_cast<int>(s), static_cast<int>(m));
            return (W - r) / item_size;
        }
        p += m * CL;
        done += m * CL;
        r -= m * CL;
        // Resume later lookups at the run's last cluster.
        f->hint_index = p / CL - 1;
        f->hint_cluster = c + m - 1;
    }

    if (r != 0) {
        uint32_t c = file_cluster_at(f, p / CL);
        uint32_t s = cluster_first_sector(v, c);
        auto *buf = static_cast<uint8_t *>(plat_calloc(1, CL));
        if (!buf) {
            plat_log("there is no more memory!\n");
            trim_chain(f, f->size);
            return 0;
        }
        // The tail cluster holds nothing of the file unless it was already in
        // its chain; only then is it read first.  (A fresh cluster's bytes
        // past the data are slack, left zero rather than read back: one read
        // per file less, and no stale bytes from a cluster freed earlier.)
        // The read's result is not examined: a cluster never written may lie
        // beyond the end of the image file, and the write then extends it.
        if (p / CL < fresh_from) part_mutilsectread(v, s, spc, buf);
        std::memcpy(buf, src + done, r);
        if (part_mutilsectwrite(v, s, spc, buf) != spc) {
            fail_at(f, p);
            plat_free(buf);
            plat_log("write file failed!write sectNO:%d \n", static_cast<int>(s));
            return (W - r) / item_size;
        }
        plat_free(buf);
        p += r;
    }

    if (p > f->size) set_size(f, p);
    f->position = p;
    return W / item_size;
}
