// The page-aligned blocks of the platform heap: every size starts on a 4 KiB
// boundary and can be filled to its end, a block counts as one allocation of
// the seam (and fails as one), and a size no block can have is refused
// without asking the heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/seams.h"

namespace {

TEST(PlatformHeapPages, BlocksStartOnAPageAndHoldTheirSize) {
    plat_seams_reset();
    const size_t sizes[] = {0, 1, 512, 4095, 4096, 4097, 65536, size_t{1} << 20};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        auto *block = static_cast<unsigned char *>(plat_malloc_pages(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
        std::memset(block, 0xA5, size);
        if (size != 0) EXPECT_EQ(block[size - 1], 0xA5);
        plat_free_pages(block);
    }
    EXPECT_EQ(g_plat_seams.alloc_count, std::size(sizes));
    plat_free_pages(nullptr);
}

TEST(PlatformHeapPages, FailsAsOneAllocationAndRefusesImpossibleSizes) {
    plat_seams_reset();
    g_plat_seams.alloc_fail_at = 2;
    void *first = plat_malloc_pages(4096);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(plat_malloc_pages(4096), nullptr);
    void *third = plat_malloc_pages(4096);
    EXPECT_NE(third, nullptr);
    plat_free_pages(first);
    plat_free_pages(third);
    EXPECT_EQ(plat_malloc_pages(SIZE_MAX - 100), nullptr);
    EXPECT_EQ(g_plat_seams.alloc_count, 3u);
    plat_seams_reset();
}

}  // namespace
