// File data: the file handle and appending data through it.
#pragma once

#include <cstdint>

#include "quorvex.h"

struct fsys_volume;
struct dir_node;

struct fsys_file {
    fsys_volume *volume;
    uint8_t *short_entry;     // refreshed from parent + entry_offset before use
    uint8_t *first_slot;
    uint32_t slot_count;
    uint32_t position;
    uint32_t size;
    uint32_t attr;
    uint32_t parent_cluster;
    // The entry is reached through its directory node and byte offset, which
    // stay valid when the directory's buffer is replaced by growth.
    dir_node *parent;
    uint32_t entry_offset;
    // The chain as the handle last left it: its length and its last cluster,
    // so each write costs only its own clusters.
    uint32_t chain_len;
    uint32_t last_cluster;
    // The last cluster looked up by index, where the next lookup resumes.
    uint32_t hint_index;
    uint32_t hint_cluster;
};

// The live pointer to the file's short entry in its parent's buffer.
uint8_t *file_entry(fsys_file *file);

uint32_t file_chain_length(fsys_file *file);
uint32_t file_clusters_needed(fsys_file *file, uint32_t w, uint32_t p);
uint32_t file_extend_chain(fsys_file *file, uint32_t k);
uint32_t file_cluster_at(fsys_file *file, uint32_t n);

// The largest size a FAT file can have.
constexpr uint64_t FILE_MAX_SIZE = 0xFFFFFFFFull;

// Appends length bytes (at least one; the file stays within FILE_MAX_SIZE) at
// the file's position: the chain is made long enough first, then the head,
// the whole clusters and the tail go to the image.  Returns length, or on a
// failure (logged) the bytes that count as written: size and position then
// cover exactly those, and the chain matches the size.
uint32_t file_append(fsys_file *file, const uint8_t *data, uint32_t length);

// ---- Where the bytes of an append come from ------------------------------------

// Memory (fsys_write) or a host's file descriptor (quorvex_write_fd).
// Offsets count from the first byte of the call.
constexpr int FILE_SRC_OK = 0;
constexpr int FILE_SRC_ENDED = 1;         // the source holds fewer bytes than the call
constexpr int FILE_SRC_READ_FAILED = 2;   // reading the source failed
constexpr int FILE_SRC_IMAGE_FAILED = 3;  // the image transfer failed
constexpr int FILE_SRC_NOMEM = 4;         // no buffer for the bytes
constexpr int FILE_SRC_APART = 5;         // not made in one transfer: write the parts apart
struct file_source {
    // Copies n bytes at offset at into buf.
    int (*read)(file_source *src, uint32_t at, uint8_t *buf, uint32_t n);
    // Writes count sectors from sector on with the bytes at offset at.
    int (*write)(file_source *src, fsys_volume *volume, uint32_t sector, uint32_t count, uint32_t at);
    // True when the n bytes at offset at are known to be zeros (false when
    // they are not, or when that cannot be told cheaply).  Null where it
    // can never be told (a descriptor known to have no holes).
    bool (*zeros)(file_source *src, uint32_t at, uint32_t n);
    // Writes the call's last `bytes` bytes (any whole clusters before them
    // and the start of one more) from sector on in one transfer, leaving the
    // rest of the last cluster, which reads as zeros, as it is.  FILE_SRC_OK,
    // FILE_SRC_IMAGE_FAILED (*in_place: the bytes from sector on that reached
    // the image before it failed), or FILE_SRC_APART when it could not (the
    // source cannot, ended early or failed): the whole clusters and the tail
    // then go as transfers of their own, which tell what failed.  Null where
    // the source moves whole sectors only.
    int (*write_ending)(file_source *src, fsys_volume *volume, uint32_t sector, uint32_t bytes,
                        uint32_t at, uint32_t *in_place);
    // The call's bytes when they lie in memory (fsys_write), else null.
    const uint8_t *bytes;
};

// file_append with the bytes taken from src.  A source that ends early or
// fails to read ends the call as a failed transfer does, with its own line.
uint32_t file_append_from(fsys_file *file, file_source *src, uint32_t length);

// file_append with the bytes of the host's descriptor fd from byte start on
// (file_write_fd.cpp): each run of whole clusters moved in the kernel
// (read + write where it refuses), on a volume whose free clusters read as
// zeros together with the last bytes, and holes of the source skipped where
// the image reads zeros anyway, unless the caller says it has none
// (no_holes: its blocks cover its length), when nobody asks where they are.
// The descriptor's offset is left as it was.
uint32_t file_append_from_fd(fsys_file *file, int fd, uint64_t start, uint32_t length,
                             bool no_holes);
