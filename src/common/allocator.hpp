#pragma once

#include <cstddef>
#include <vector>

namespace zelmorant {

// Buffers from this size up get pages of their own, returned to the system
// when freed; below it the arenas keep up to kTrimThreshold free at their
// top for the next such buffers. Both fixed: glibc would otherwise raise its
// threshold to the largest buffer freed so far (up to 32 MiB, with twice that
// kept free at the top), so that after one large image every buffer of that
// size would come from the arenas and leave them fragmented. The render's
// image buffers come from kept workspaces of their own (common/scratch.hpp),
// and the JSON reader takes an image's base64 text out of the document whole
// (common/json.cpp); 1 MiB still lets a logo invoice's text and its copies be
// served from the arenas without new pages at every ticket.
inline constexpr std::size_t kMmapThreshold = std::size_t{1} << 20;
inline constexpr std::size_t kTrimThreshold = 2 * kMmapThreshold;

// Every thread allocates from the one main arena. A second arena's free top
// stays dirty up to kTrimThreshold, which malloc_trim leaves as it is (it
// trims only the main arena's top), so the highest level any burst of work
// ever reached in it stayed with the station; in the main arena the hourly
// release_free_memory returns it.
inline constexpr int kArenas = 1;

// The station's malloc settings, for the station and its benchmarks alike.
// Call first in main, before any thread starts.
void configure_allocator();

// Returns the free pages of the malloc arenas to the system: its top and
// what a burst of work left between the blocks still in use.
void release_free_memory();

// One malloc arena as the C library reports it, in bytes.
struct ArenaUsage {
    std::size_t system = 0;  // taken from the system
    std::size_t free = 0;    // free blocks inside it (fast bins and the rest)
};
struct AllocatorUsage {
    std::vector<ArenaUsage> arenas;
    std::size_t mmapped = 0;  // blocks with pages of their own
    std::size_t mmapped_count = 0;
};
// What malloc_info says; empty when it says nothing readable.
AllocatorUsage allocator_usage();

}  // namespace zelmorant
