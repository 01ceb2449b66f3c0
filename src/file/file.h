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
