#pragma once

#include <chrono>
#include <functional>

namespace zelmorant::transport::bluetooth::ble {

// The serial event loop of one operation, run by the operation's worker
// thread: central events and scheduled steps run only inside `wait`.
class OperationLoop {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~OperationLoop() = default;
    virtual Clock::time_point now() = 0;
    // Runs `fn` inside a later `wait`, `delay` from now; dropped when the
    // loop ends first.
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Runs events until `ready()` holds or `limit` has passed.
    virtual void wait(Clock::duration limit, const std::function<bool()>& ready) = 0;
    // Blocks the worker for `d`; nothing runs meanwhile.
    virtual void sleep(std::chrono::milliseconds d) = 0;
};

}  // namespace zelmorant::transport::bluetooth::ble
