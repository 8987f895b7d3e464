#pragma once

#include <atomic>
#include <cstdint>

namespace zelmorant::secret {

// Counts the Secret Service's changes as they reach this process: every
// signal the service sends (items created, changed or deleted, collections
// locked, unlocked or removed) and every change of the service's owner. The
// count is raised on the bus connection's worker thread when the signal
// arrives, before any reply the service sent after it is handed to its
// caller; so a reply that arrives with the count unchanged since a search
// was sent saw the items as that search did. Calls from any thread.
class ChangeWatch {
public:
    // The watch of the process's shared session-bus connection; inactive
    // when the bus or its match rules could not be had.
    static ChangeWatch& instance();

    bool active() const { return active_; }
    std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

private:
    ChangeWatch();
    bool active_ = false;
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace zelmorant::secret
