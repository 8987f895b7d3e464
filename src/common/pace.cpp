/*
 * Derives a paced clock from the monotonic one by multiplying the time since a fixed origin by one
 * shared atomic speed; real() and real_instant() divide by it to get back.
 */
#include "common/pace.hpp"

#include <atomic>

namespace zelmorant::pace {
namespace {

std::atomic<std::uint32_t>& speed_slot() {
    static std::atomic<std::uint32_t> s{1};
    return s;
}

// The instant from which now() runs fast.
time::Instant origin() {
    static const time::Instant o = time::monotonic_now();
    return o;
}

}  // namespace

std::uint32_t speed() {
    return speed_slot().load(std::memory_order_relaxed);
}

std::chrono::steady_clock::duration real(std::chrono::steady_clock::duration d) {
    return d / speed();
}

time::Instant now() {
    const auto o = origin();
    // At speed 60, 2 s after the origin reads as 120 s.
    return o + (time::monotonic_now() - o) * speed();
}

time::Instant real_instant(time::Instant paced) {
    const auto o = origin();
    return o + (paced - o) / speed();
}

void test_seam::set_speed(std::uint32_t speed) {
    // Zero is stored as 1 because real() and real_instant() divide by the speed.
    speed_slot().store(speed == 0 ? 1 : speed, std::memory_order_relaxed);
}

}  // namespace zelmorant::pace
