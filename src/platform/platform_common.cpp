// The parts of the platform layer that are the same everywhere: the heap
// wrappers (with the allocation hook of test builds), the log sink and the
// clock mode.
#include "platform/hooks.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void *plat_malloc(size_t size) {
    if constexpr (PLAT_TEST_HOOKS) {
        if (plat_seam_alloc_fails()) return nullptr;
    }
    return std::malloc(size ? size : 1);
}

void *plat_calloc(size_t count, size_t size) {
    if constexpr (PLAT_TEST_HOOKS) {
        if (plat_seam_alloc_fails()) return nullptr;
    }
    if (count == 0 || size == 0) return std::calloc(1, 1);
    return std::calloc(count, size);
}

void plat_free(void *p) { std::free(p); }

// The block is taken from malloc with a page and a pointer more; the pointer
// just before the page-aligned start keeps the block malloc gave.
namespace {
constexpr uintptr_t PAGE_BYTES = 4096;
}

void *plat_malloc_pages(size_t size) {
    if (size > SIZE_MAX - PAGE_BYTES - sizeof(void *)) return nullptr;
    void *block = plat_malloc(size + PAGE_BYTES + sizeof(void *));
    if (!block) return nullptr;
    const uintptr_t after_pointer = reinterpret_cast<uintptr_t>(block) + sizeof(void *);
    const uintptr_t start = (after_pointer + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
    void **start_ptr = reinterpret_cast<void **>(start);
    start_ptr[-1] = block;
    return start_ptr;
}

void plat_free_pages(void *p) {
    if (p) std::free(static_cast<void **>(p)[-1]);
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
// The fixed instant converted once, when it is set: every entry of a build
// with one fixed time reads the same broken-down time.
static bool g_clock_fixed_ok = false;
static std::tm g_clock_fixed_tm{};

static bool fixed_tm(int64_t t, std::tm *out);

void plat_clock_fixed(int64_t unix_seconds) {
    g_clock_is_fixed = true;
    g_clock_value = unix_seconds;
    g_clock_fixed_ok = fixed_tm(unix_seconds, &g_clock_fixed_tm);
}

void plat_clock_local() { g_clock_is_fixed = false; }

// A fixed instant is first brought into 1970..2999, which every C runtime
// converts (the Windows one refuses instants before 1970 and after 3000):
// anything outside still lands on the matching end of the FAT date range,
// which the time stamps clamp to, instead of failing to convert.
constexpr int64_t CLOCK_FIXED_FIRST = 0;                 // 1970-01-01 00:00:00
constexpr int64_t CLOCK_FIXED_LAST = 32503679999;       // 2999-12-31 23:59:59

static bool fixed_tm(int64_t t, std::tm *out) {
    return plat_utc_tm(std::clamp(t, CLOCK_FIXED_FIRST, CLOCK_FIXED_LAST), out);
}

bool plat_clock_now(std::tm *out) {
    if (g_clock_is_fixed) {
        if (g_clock_fixed_ok) *out = g_clock_fixed_tm;
        return g_clock_fixed_ok;
    }
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return false;
    // Entries made within one second share its conversion (one per thread:
    // volumes built in parallel threads share nothing).
    thread_local std::time_t converted_second = static_cast<std::time_t>(-1);
    thread_local std::tm converted{};
    if (now != converted_second) {
        if (!plat_local_tm(static_cast<int64_t>(now), &converted)) return false;
        converted_second = now;
    }
    *out = converted;
    return true;
}
