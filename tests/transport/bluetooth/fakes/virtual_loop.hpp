/*
 * Lets timed code be tested without real time passing. schedule() queues a callback at now_ plus
 * its delay, and only wait() runs it, after moving now_ up to the callback's due time. sleep()
 * moves the clock without running anything, so callbacks that fall due meanwhile stay queued until
 * a later wait().
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "transport/bluetooth/ble/operation_loop.hpp"

namespace zelmorant::testing {

// An operation loop on virtual time: waits and sleeps advance the clock at
// once, scheduled steps run in time order. Deterministic and instant.
class VirtualLoop final : public transport::bluetooth::ble::OperationLoop {
public:
    Clock::time_point now() override { return now_; }

    void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        queue_.push_back(Item{now_ + delay, seq_++, std::move(fn)});
    }

    void wait(Clock::duration limit, const std::function<bool()>& ready) override {
        const auto end = now_ + limit;
        while (!ready()) {
            auto next = std::min_element(queue_.begin(), queue_.end(), [](const Item& a, const Item& b) {
                return a.at != b.at ? a.at < b.at : a.seq < b.seq;
            });
            // A step due exactly at end still runs: with a 100 ms limit, one at 100 ms runs and
            // one at 101 ms stays queued while the clock stops at end.
            if (next == queue_.end() || next->at > end) {
                now_ = end;
                return;
            }
            // A sleep() may have passed the due time already; the clock must not step back.
            now_ = std::max(now_, next->at);
            // Moved out and erased before the call, because fn may schedule more and a push_back
            // can invalidate next.
            auto fn = std::move(next->fn);
            queue_.erase(next);
            fn();
        }
    }

    void sleep(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        now_ += d;
    }

    // Time since the loop was made.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
    }

    std::vector<std::chrono::milliseconds> sleeps;

private:
    struct Item {
        Clock::time_point at;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point now_ = start_;
    std::uint64_t seq_ = 0;
    std::vector<Item> queue_;
};

}  // namespace zelmorant::testing
