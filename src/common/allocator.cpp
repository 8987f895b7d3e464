#include "common/allocator.hpp"

#include <malloc.h>

namespace zelmorant {

void configure_allocator() {
    // Short blocking jobs on ever new pool threads would otherwise each leave
    // a malloc arena of their own behind.
    mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
}

}  // namespace zelmorant
