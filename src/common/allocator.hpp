#pragma once

namespace zelmorant {

// The station's malloc settings, for the station and its benchmarks alike.
// Call first in main, before any thread starts.
void configure_allocator();

}  // namespace zelmorant
