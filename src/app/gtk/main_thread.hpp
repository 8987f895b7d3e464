#pragma once

#include <functional>

namespace zelmorant::app {

// Records the calling thread as the shell's main thread (the one that runs
// the default GLib main context).
void mark_main_thread();
bool on_main_thread_now();

// Runs `fn` on the main thread: at once when called there, else queued for
// its event loop.
void on_main_thread(std::function<void()> fn);

// Queues `fn` for the main thread's event loop, also when called there.
void defer_to_main_loop(std::function<void()> fn);

}  // namespace zelmorant::app
