#pragma once

#include <cstddef>

namespace zelmorant {

// Buffers from this size up get pages of their own, returned to the system
// when freed. Fixed: glibc would otherwise raise its threshold to the largest
// such buffer freed so far, and from then on the render's large buffers (a
// logo's payload, its decoded and dithered pixels) would come from the arenas
// and leave them fragmented.
inline constexpr std::size_t kMmapThreshold = std::size_t{128} * 1024;

// The station's malloc settings, for the station and its benchmarks alike.
// Call first in main, before any thread starts.
void configure_allocator();

// Returns the free pages inside the malloc arenas to the system (what a
// burst of work left between the blocks still in use).
void release_free_memory();

}  // namespace zelmorant
