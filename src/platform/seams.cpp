// The test hooks of the platform layer (see hooks.h and seams.h).  Linked
// only into the test variant of the library, never into what ships.
#include "platform/seams.h"
#include "platform/hooks.h"

#include <cstring>

#if !defined(QUORVEX_TEST_HOOKS)
#error "seams.cpp belongs to the test variant of the library only (QUORVEX_TEST_HOOKS)"
#endif

plat_seams g_plat_seams;

void plat_seams_reset() { std::memset(&g_plat_seams, 0, sizeof g_plat_seams); }

bool plat_seam_alloc_fails() {
    plat_seams &s = g_plat_seams;
    ++s.alloc_count;
    // A zero alloc_fail_at must end the decision here: with alloc_fail_rest set, the last test
    // would otherwise hold for every allocation, as the count is already at least 1.
    if (s.alloc_fail_at == 0) return false;
    if (s.alloc_count == s.alloc_fail_at) return true;
    return s.alloc_fail_rest && s.alloc_count > s.alloc_fail_at;
}

uint64_t plat_seam_before_transfer(int is_write, uint64_t pos, uint32_t *len, bool *fail) {
    plat_seams &s = g_plat_seams;
    uint64_t n = ++s.xfer_count;
    if (s.observer) s.observer(s.observer_ctx, is_write, pos, *len);
    *fail = (s.xfer_fail_at != 0 && n == s.xfer_fail_at);
    // The observer has already seen the full length. Halving and masking keep whole sectors: 4608
    // bytes (nine sectors) become 2304, then 2048, and 512 bytes become 0.
    if (s.xfer_short_at != 0 && n == s.xfer_short_at) *len = (*len / 2) & ~511u;
    return n;
}

bool plat_seam_side_transfer_fails() {
    plat_seams &s = g_plat_seams;
    ++s.side_count;
    return s.side_fail_at != 0 && s.side_count == s.side_fail_at;
}

bool plat_seam_close_fails() {
    plat_seams &s = g_plat_seams;
    ++s.close_count;
    return s.close_fail_at != 0 && s.close_count == s.close_fail_at;
}

bool plat_seam_before_source(bool *refuse_copy) {
    plat_seams &s = g_plat_seams;
    uint64_t n = ++s.src_count;
    *refuse_copy = s.src_refuse_copy;
    // Unlike the other counters, this one compares with >=, so the failure lasts until the seams
    // are changed.
    return s.src_fail_from != 0 && n >= s.src_fail_from;
}
