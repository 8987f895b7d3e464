#pragma once

#include <chrono>
#include <cstdint>

#include "common/time.hpp"

// The rate of the station's own background timers: the sync loop's pause and
// clock (retention interval, warning window), the presence grid, the
// blocking pool's idle exit and the page's interval timers (its poll of the
// station). Always 1 in the station; a benchmark build may run them faster
// to pack hours of running into minutes.
namespace zelmorant::pace {

// How many times faster than real time the timers run.
std::uint32_t speed();

// `d` of paced time in real time.
std::chrono::steady_clock::duration real(std::chrono::steady_clock::duration d);

// A monotonic clock that runs speed() times fast from the first call
// (time::monotonic_now at speed 1).
time::Instant now();

// The real instant of an instant of now()'s clock.
time::Instant real_instant(time::Instant paced);

namespace test_seam {
// Set by benchmark code only, before any timer runs (the station reads no
// file or variable for it).
void set_speed(std::uint32_t speed);
}  // namespace test_seam

}  // namespace zelmorant::pace
