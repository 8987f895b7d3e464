#include "common/allocator.hpp"

#include <malloc.h>

namespace zelmorant {

void configure_allocator() {
    // Short blocking jobs on ever new pool threads would otherwise each leave
    // a malloc arena of their own behind.
    mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));  // NOLINT(concurrency-mt-unsafe): as above
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));  // NOLINT(concurrency-mt-unsafe): as above
}

void release_free_memory() {
    malloc_trim(0);
}

}  // namespace zelmorant
