#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>

using GMainContext = struct _GMainContext;  // NOLINT(bugprone-reserved-identifier): the C library's own struct name
using GSource = struct _GSource;            // NOLINT(bugprone-reserved-identifier): the C library's own struct name

namespace zelmorant::gio {

// A GLib main context of its own, iterated by the thread that owns it.
// Callbacks scheduled on it run only while it is iterated; the ones still
// pending when it is destroyed never run.
class MainContext {
public:
    using Clock = std::chrono::steady_clock;

    MainContext();
    ~MainContext();
    MainContext(const MainContext&) = delete;
    MainContext& operator=(const MainContext&) = delete;

    GMainContext* get() const { return context_; }

    // Dispatches what is ready; with `may_block`, waits for something first.
    bool iterate(bool may_block);
    // Iterates until `ready()` holds or `deadline` has passed.
    void run_until(const std::function<bool()>& ready, Clock::time_point deadline);
    // Runs `fn` once, `delay` from now (0: at the next iteration).
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn);

private:
    struct Scheduled;
    static int dispatch(void* data);
    static void release(void* data);

    GMainContext* context_ = nullptr;
    std::unordered_set<GSource*> pending_;
};

// Makes a context the calling thread's default for the scope (GDBus then
// delivers replies and signals to it).
class ThreadDefault {
public:
    explicit ThreadDefault(MainContext& context);
    ~ThreadDefault();
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

private:
    GMainContext* context_;
};

}  // namespace zelmorant::gio
