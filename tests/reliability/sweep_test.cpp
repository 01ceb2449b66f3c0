// Fault sweeps: the representative image is built once to count the
// allocations and device transfers it makes, then once for every k with the
// k-th allocation failing, the k-th transfer failing, and the k-th transfer
// moving only half of its sectors.  Every run must end without a crash or a
// leak, with the call that met the fault reporting it, and with an image that
// holds exactly what the library reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/seams.h"
#include "scenario.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QVX_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define QVX_HAVE_LSAN 1
#endif
#endif

namespace {

struct SweepCase {
    rel::Geometry geometry;
    rel::Fault fault;
};

const char *fault_name(rel::Fault f) {
    switch (f) {
    case rel::Fault::Alloc: return "alloc";
    case rel::Fault::AllocRest: return "alloc_rest";
    case rel::Fault::XferFail: return "xfer_fail";
    case rel::Fault::XferShort: return "xfer_short";
    }
    return "?";
}

// Leaks of one run, found at once so the failing k can be named.  Without
// LeakSanitizer the check is the process-exit report of the sanitizer build.
bool leaked_since_last_check() {
#if defined(QVX_HAVE_LSAN)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

void arm(rel::Fault f, uint64_t k) {
    plat_seams_reset();
    switch (f) {
    case rel::Fault::Alloc: g_plat_seams.alloc_fail_at = k; break;
    case rel::Fault::AllocRest:
        g_plat_seams.alloc_fail_at = k;
        g_plat_seams.alloc_fail_rest = true;
        break;
    case rel::Fault::XferFail: g_plat_seams.xfer_fail_at = k; break;
    case rel::Fault::XferShort: g_plat_seams.xfer_short_at = k; break;
    }
}

// Each sweep formats its image a few hundred times: on tmpfs when there is
// one, where recreating a sparse image costs no disk work.
struct ImageDir {
    std::string path;
    qt::TempDir fallback;
    ImageDir() {
        char tmpl[] = "/dev/shm/quorvex-sweep.XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(tmpl)) path = tmpl;
        else path = fallback.path;
    }
    ~ImageDir() {
        if (path != fallback.path) qt::run("rm -rf " + qt::sh_quote(path));
    }
};

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.geometry.name << " " << fault_name(c.fault); }

class FaultSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryFaultInTurn) {
    const SweepCase &c = GetParam();
    qt::TempDir dir;
    ImageDir images;
    const std::string image = images.path + "/sweep.img";

    // The run without a fault: the reference for the counts, checked by the
    // peer tools as well.
    plat_seams_reset();
    rel::Run base = rel::run_scenario(image, c.geometry);
    const bool alloc = c.fault == rel::Fault::Alloc || c.fault == rel::Fault::AllocRest;
    const uint64_t total = alloc ? g_plat_seams.alloc_count : g_plat_seams.xfer_count;
    for (const rel::Step &s : base.steps) ASSERT_TRUE(s.ok) << rel::describe(s);
    ASSERT_EQ(base.exit_code, 0);
    ASSERT_EQ(rel::compare_image(image, c.geometry.offset, base.model), "");
    ASSERT_EQ(rel::compare_with_peers(image, c.geometry.offset, base.model, dir.path), "");
    ASSERT_GT(total, 0u);
    ASSERT_FALSE(leaked_since_last_check());

    // The peer tools are slow; they judge a spread of the runs whose image
    // was complete, the checker judges every run.
    const uint64_t peer_every = total / 8 + 1;
    uint64_t checked = 0, peer_checked = 0, failures = 0;
    bool leak_reported = false;
    for (uint64_t k = 1; k <= total; ++k) {
        arm(c.fault, k);
        rel::Run r = rel::run_scenario(image, c.geometry);
        plat_seams_reset();
        bool image_checked = false;
        std::string problem = rel::judge_run(r, c.fault, k, image, c.geometry.offset, &image_checked);
        if (problem.empty() && image_checked && k % peer_every == 0) {
            problem = rel::compare_with_peers(image, c.geometry.offset, r.model, dir.path);
            ++peer_checked;
        }
        if (image_checked) ++checked;
        if (!leak_reported && leaked_since_last_check()) {
            // Later checks would report the same blocks again.
            leak_reported = true;
            problem += (problem.empty() ? "" : "; ") + std::string("memory leaked (see the report above)");
        }
        if (!problem.empty()) {
            ++failures;
            ADD_FAILURE() << fault_name(c.fault) << " k=" << k << " of " << total << ": " << problem << "\n"
                          << rel::transcript(r);
        }
    }
    std::printf("[ sweep    ] %s %s: %llu faults injected, %llu images checked (%llu also by fsck.fat and "
                "mcopy), %llu failing\n",
                c.geometry.name, fault_name(c.fault), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(peer_checked),
                static_cast<unsigned long long>(failures));
    RecordProperty("faults", static_cast<int>(total));
}

// FAT16 with 1 KiB clusters 64 KiB into the image; FAT32 with 4 KiB
// clusters at its start (fsck.fat of a volume at an offset copies the volume
// out first, which for this one is 512 MiB).
const rel::Geometry kFat16{"fat16", 8300, 0, 65536};
const rel::Geometry kFat32{"fat32", 1050000, 0, 0};

INSTANTIATE_TEST_SUITE_P(Reliability, FaultSweep,
                         testing::Values(SweepCase{kFat16, rel::Fault::Alloc}, SweepCase{kFat16, rel::Fault::AllocRest},
                                         SweepCase{kFat16, rel::Fault::XferFail},
                                         SweepCase{kFat16, rel::Fault::XferShort}, SweepCase{kFat32, rel::Fault::Alloc},
                                         SweepCase{kFat32, rel::Fault::AllocRest},
                                         SweepCase{kFat32, rel::Fault::XferFail},
                                         SweepCase{kFat32, rel::Fault::XferShort}),
                         [](const testing::TestParamInfo<SweepCase> &i) {
                             return std::string(i.param.geometry.name) + "_" + fault_name(i.param.fault);
                         });

}  // namespace
