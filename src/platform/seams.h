// Test seams of the platform layer: tests use them to fail the N-th
// allocation, transfer or close, to shorten a transfer, and to observe every
// transfer the device makes.  They exist only in the test variant of the
// library (quorvex_core_testing, with seams.cpp); the shipped library has none
// of them (platform/hooks.h).
#pragma once

#include <cstdint>

struct plat_seams {
    // Heap: allocations are counted from 1.  When alloc_fail_at is the number
    // of an allocation, that allocation returns null; with alloc_fail_rest set,
    // every later one does too.
    uint64_t alloc_count;
    uint64_t alloc_fail_at;
    bool alloc_fail_rest;

    // Image transfers, counted from 1.  xfer_fail_at makes that transfer move
    // nothing; xfer_short_at makes it move only half of its sectors (rounded
    // down, so a one-sector transfer moves nothing).
    uint64_t xfer_count;
    uint64_t xfer_fail_at;
    uint64_t xfer_short_at;

    // Transfers of the files made by plat_file_create_new (the undo journal),
    // counted from 1 apart from the image's and not shown to the observer:
    // side_fail_at makes that one move nothing.
    uint64_t side_count;
    uint64_t side_fail_at;

    // Image file closes, counted from 1: close_fail_at makes that close
    // report a failure (after really closing the file).
    uint64_t close_count;
    uint64_t close_fail_at;

    // Reads and copies from a host's file descriptor, counted from 1: from
    // src_fail_from on each fails as an I/O error would.  With
    // src_refuse_copy every in-kernel copy is refused (as between file
    // systems that cannot copy to each other), so the bytes go by read and
    // write.
    uint64_t src_count;
    uint64_t src_fail_from;
    bool src_refuse_copy;

    // Called before every transfer with its direction, byte position and
    // length (before any shortening).
    void (*observer)(void *ctx, int is_write, uint64_t pos, uint32_t len);
    void *observer_ctx;
};

extern plat_seams g_plat_seams;

// Clears every seam and counter.
void plat_seams_reset();
