#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace zelmorant::app {

// Quitting waits for the station's changes that must not be cut off half
// way (the unlink, the changing part of the identity reset): asked while
// one runs, the quit runs once the last of them has ended, on that
// change's thread. Once asked, no new change starts.
class QuitGate {
public:
    // A change that quitting waits for, while it lives. `started` is false
    // when quitting was asked first: the change must not start.
    class Change {
    public:
        explicit Change(QuitGate& gate);
        ~Change();
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        bool started() const { return started_; }

    private:
        QuitGate& gate_;
        bool started_;
    };

    // Runs `quit` now when no change runs, otherwise once the last one ends.
    // Only the first request counts.
    void quit(std::function<void()> quit);
    bool quitting();

private:
    bool begin();
    void end();

    std::mutex mutex_;
    std::size_t running_ = 0;
    bool quitting_ = false;
    std::function<void()> quit_;
};

}  // namespace zelmorant::app
