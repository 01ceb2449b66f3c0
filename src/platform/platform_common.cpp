// The parts of the platform layer that are the same everywhere: the heap
// wrappers with their failure seam, the log sink, the clock mode and the
// transfer seam.
#include "platform/platform.h"
#include "platform/seams.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

plat_seams g_plat_seams;

void plat_seams_reset() { std::memset(&g_plat_seams, 0, sizeof g_plat_seams); }

static bool alloc_should_fail() {
    plat_seams &s = g_plat_seams;
    ++s.alloc_count;
    if (s.alloc_fail_at == 0) return false;
    if (s.alloc_count == s.alloc_fail_at) return true;
    return s.alloc_fail_rest && s.alloc_count > s.alloc_fail_at;
}

void *plat_malloc(size_t size) {
    if (alloc_should_fail()) return nullptr;
    return std::malloc(size ? size : 1);
}

void *plat_calloc(size_t count, size_t size) {
    if (alloc_should_fail()) return nullptr;
    if (count == 0 || size == 0) return std::calloc(1, 1);
    return std::calloc(count, size);
}

void plat_free(void *p) { std::free(p); }

uint64_t plat_seam_before_transfer(int is_write, uint64_t pos, uint32_t *len, bool *fail) {
    plat_seams &s = g_plat_seams;
    uint64_t n = ++s.xfer_count;
    if (s.observer) s.observer(s.observer_ctx, is_write, pos, *len);
    *fail = (s.xfer_fail_at != 0 && n == s.xfer_fail_at);
    if (s.xfer_short_at != 0 && n == s.xfer_short_at) *len = (*len / 2) & ~511u;
    return n;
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
    return s.src_fail_from != 0 && n >= s.src_fail_from;
}

// ---- Log sink -------------------------------------------------------------

static plat_log_sink g_sink = nullptr;
static void *g_sink_ctx = nullptr;

void plat_set_log_sink(plat_log_sink sink, void *ctx) {
    g_sink = sink;
    g_sink_ctx = ctx;
}

static thread_local int t_log_quiet = 0;

void plat_log_quiet_begin() { ++t_log_quiet; }
void plat_log_quiet_end() { --t_log_quiet; }

void plat_log(const char *fmt, ...) {
    if (t_log_quiet > 0) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (g_sink) {
        g_sink(line, g_sink_ctx);
        return;
    }
    std::fputs(line, stdout);
    // The host may use another C runtime's buffer for its own output; flushing
    // keeps the lines in order with it.
    std::fflush(stdout);
}

// ---- Clock ------------------------------------------------------------------

static bool g_clock_is_fixed = false;
static int64_t g_clock_value = 0;

void plat_clock_fixed(int64_t unix_seconds) {
    g_clock_is_fixed = true;
    g_clock_value = unix_seconds;
}

void plat_clock_local() { g_clock_is_fixed = false; }

// A fixed instant is first brought into 1970..2999, which every C runtime
// converts (the Windows one refuses instants before 1970 and after 3000):
// anything outside still lands on the matching end of the FAT date range,
// which the time stamps clamp to, instead of failing to convert.
constexpr int64_t CLOCK_FIXED_FIRST = 0;                 // 1970-01-01 00:00:00
constexpr int64_t CLOCK_FIXED_LAST = 32503679999;       // 2999-12-31 23:59:59

bool plat_clock_now(std::tm *out) {
    if (g_clock_is_fixed)
        return plat_utc_tm(std::clamp(g_clock_value, CLOCK_FIXED_FIRST, CLOCK_FIXED_LAST), out);
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return false;
    return plat_local_tm(static_cast<int64_t>(now), out);
}
