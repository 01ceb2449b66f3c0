// The platform layer's test hooks, as its own sources call them.  They exist
// only in the test variant of the library (quorvex_core_testing, built with
// QUORVEX_TEST_HOOKS and seams.cpp): there the N-th allocation, transfer or
// close can be made to fail and every transfer observed, through the
// g_plat_seams record of platform/seams.h.  In the shipped library
// PLAT_TEST_HOOKS is false, every call below sits in a discarded
// `if constexpr` branch, and neither the hooks nor their counters exist: no
// symbol, no shared state between the volumes of different threads.
#pragma once

#include <cstdint>

#if defined(QUORVEX_TEST_HOOKS)
constexpr bool PLAT_TEST_HOOKS = true;
#else
constexpr bool PLAT_TEST_HOOKS = false;
#endif

// Counts an allocation; true when the test asked for this one to fail.
bool plat_seam_alloc_fails();

// Counts a transfer of *len bytes at pos and shows it to the observer; sets
// *fail when it is to move nothing, or shortens *len.  Returns its number.
uint64_t plat_seam_before_transfer(int is_write, uint64_t pos, uint32_t *len, bool *fail);

// Counts a transfer of a file made by plat_file_create_new; true when it is
// to move nothing.
bool plat_seam_side_transfer_fails();

// The seams' decision for one transfer of *len bytes at pos of a platform
// file: a side file (made by plat_file_create_new) is counted apart from the
// image.  True when the transfer is to move nothing; may shorten *len.
inline bool plat_seam_transfer_fails(bool side_file, int is_write, uint64_t pos, uint32_t *len) {
    if (side_file) return plat_seam_side_transfer_fails();
    bool fail = false;
    plat_seam_before_transfer(is_write, pos, len, &fail);
    return fail;
}

// Counts a close of the image file; true when it is to report a failure.
bool plat_seam_close_fails();

// Counts a read or copy from a host's file descriptor: true when it is to
// fail as an I/O error; sets *refuse_copy when in-kernel copies are to be
// refused.
bool plat_seam_before_source(bool *refuse_copy);
