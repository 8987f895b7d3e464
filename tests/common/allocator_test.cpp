#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/allocator.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMORANT_MALLOC_REPLACED 1
#endif
#endif

namespace zelmorant {
namespace {

// These tests read glibc's malloc; the sanitizer build replaces it.
#ifdef ZELMORANT_MALLOC_REPLACED
#define SKIP_WITHOUT_GLIBC_MALLOC() GTEST_SKIP() << "the sanitizer's allocator replaces glibc's malloc"
#else
#define SKIP_WITHOUT_GLIBC_MALLOC() (void)0
#endif

// Private dirty KiB of this process.
long private_dirty_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    const std::string key = "Private_Dirty:";
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// A written block the compiler cannot leave out.
void* touched(std::size_t size) {
    void* p = std::malloc(size);
    std::memset(p, 1, size);
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

// glibc raises a dynamic threshold to the size of a mapped buffer once it is
// freed; the fixed one keeps every later buffer of that size mapped too.
TEST(Allocator, LargeBuffersStayMappedAfterOneWasFreed) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    configure_allocator();
    for (const std::size_t size : {kMmapThreshold, std::size_t{6} << 20}) {
        std::free(touched(size));
        const std::size_t mapped = mallinfo2().hblks;
        void* again = touched(size);
        EXPECT_EQ(mallinfo2().hblks, mapped + 1) << size;
        std::free(again);
    }
}

// Blocks freed between blocks still in use: their pages go back.
TEST(Allocator, FreePagesBetweenBlocksInUseGoBack) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    configure_allocator();
    std::vector<void*> blocks(4096);
    for (auto& block : blocks) block = touched(std::size_t{8} * 1024);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 16 == 0) continue;
        std::free(blocks[i]);
        blocks[i] = nullptr;
    }
    const long before = private_dirty_kib();
    release_free_memory();
    const long after = private_dirty_kib();
    EXPECT_GT(before - after, 16 * 1024) << before << " -> " << after;
    for (void* p : blocks) std::free(p);
}

// Work on other threads leaves its free memory where the hourly release
// returns it, whichever thread did the work: blocks of 1.5 MiB in all, freed
// at the top of their arena and below the automatic trim, on threads one
// after the other. malloc_info names one arena and sees the freed memory.
TEST(Allocator, FreeTopOfOtherThreadsWorkGoesBack) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    configure_allocator();
    const std::size_t block = std::size_t{64} << 10;
    const std::size_t blocks = (std::size_t{3} << 20) / 2 / block;
    release_free_memory();
    const long start = private_dirty_kib();
    std::size_t most_free = 0;
    for (int t = 0; t < 4; ++t) {
        std::thread([&] {
            std::vector<void*> work;
            for (std::size_t i = 0; i < blocks; ++i) work.push_back(touched(block));
            for (void* p : work) std::free(p);
            for (const auto& arena : allocator_usage().arenas) most_free = std::max(most_free, arena.free);
        }).join();
    }
    EXPECT_GE(most_free, std::size_t{1} << 20);
    release_free_memory();
    const long end = private_dirty_kib();
    EXPECT_LT(end - start, 512) << start << " -> " << end;
    const AllocatorUsage usage = allocator_usage();
    ASSERT_EQ(usage.arenas.size(), 1u);
    EXPECT_GT(usage.arenas[0].system, 0u);
}

// A steady flow of renders: each parses a text of a few hundred KiB into
// buffers that double as they grow, some a larger one, one a text near the
// image size limit; each leaves a small block behind for good. The arenas' free memory stays bounded: it
// does not grow with the flow, and stays within the free top they keep.
TEST(Allocator, SteadyFlowOfLargeBuffersLeavesArenaFreeMemoryBounded) {
    SKIP_WITHOUT_GLIBC_MALLOC();
    configure_allocator();
    const std::size_t texts[] = {300 << 10, 430 << 10, 700 << 10, 430 << 10, std::size_t{3} << 20};
    std::vector<void*> kept;
    auto render = [&](std::size_t text) {
        std::vector<void*> chain;
        for (std::size_t n = 64 << 10; n < 2 * text; n *= 2) chain.push_back(touched(std::min(n, text)));
        for (void* p : chain) std::free(p);
        kept.push_back(touched(96));
    };
    render(std::size_t{24} << 20);
    for (int i = 0; i < 10; ++i) render(texts[i % 5]);
    const std::size_t warm = mallinfo2().fordblks;
    for (int i = 0; i < 100; ++i) render(texts[i % 5]);
    const std::size_t after = mallinfo2().fordblks;
    EXPECT_LT(after, warm + (std::size_t{256} << 10)) << warm << " -> " << after;
    EXPECT_LT(after, 2 * kTrimThreshold + (std::size_t{1} << 20)) << after;
    for (void* p : kept) std::free(p);
}

}  // namespace
}  // namespace zelmorant
