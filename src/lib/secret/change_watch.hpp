#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zelmorant::secret {

// One of the Secret Service's signals, as the change watch reads it.
struct ServiceEvent {
    enum class Kind {
        PromptCompleted,    // `sender`'s prompt at `path` ended; `flag`: dismissed
        CollectionCreated,  // `path` is a new collection
        CollectionChanged,  // something of the collection at `path` changed
        CollectionDeleted,  // the collection at `path` is gone
        LockedChanged,      // the collection at `path` reported its Locked property: `flag`
        OwnerChanged,       // the service's name has a new owner `sender` (empty: none)
        PrompterGone,       // the desktop's prompter, which shows the service's dialogs, went away
        Other,              // items created, changed or deleted, other properties
    };
    Kind kind = Kind::Other;
    std::string sender;
    std::string path;
    bool flag = false;
};

// Counts the Secret Service's changes as they reach this process: every
// signal the service sends (items created, changed or deleted, collections
// locked, unlocked or removed, prompts completed) and every change of the
// service's owner. The count is raised on the bus connection's worker
// thread when the signal arrives, before any reply the service sent after it
// is handed to its caller; so a reply that arrives with the count unchanged
// since a search was sent saw the items as that search did. Each signal is
// then handed to the listener, if one is set. Calls from any thread.
class ChangeWatch {
public:
    using Listener = std::function<void(const ServiceEvent&)>;

    // The watch of the process's shared session-bus connection; inactive
    // when the bus or its match rules could not be had.
    static ChangeWatch& instance();

    bool active() const { return active_; }
    std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

    // The one listener, called on the bus connection's worker thread in the
    // order the signals arrive; it must not wait on the bus. Replaces the
    // previous one.
    void listen(Listener listener);

    struct Filter;  // the bus filter

private:
    ChangeWatch();
    void deliver(const ServiceEvent& event);

    bool active_ = false;
    std::atomic<std::uint64_t> count_{0};
    std::mutex listener_mutex_;
    Listener listener_;
};

}  // namespace zelmorant::secret
