#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
    for (const std::size_t size : {kMmapThreshold, std::size_t{1} << 20, std::size_t{6} << 20}) {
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

}  // namespace
}  // namespace zelmorant
