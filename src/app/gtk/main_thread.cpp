/*
 * Runs work on the thread that called mark_main_thread, at once when already there and otherwise
 * through a one-shot GLib idle source.
 */
#include "app/gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zelmorant::app {
namespace {

// The default id matches no running thread, so until mark_main_thread is called on_main_thread
// defers its work.
std::atomic<std::thread::id> main_thread_id{};

}  // namespace

void mark_main_thread() {
    main_thread_id = std::this_thread::get_id();
}

bool on_main_thread_now() {
    return main_thread_id.load() == std::this_thread::get_id();
}

void on_main_thread(std::function<void()> fn) {
    if (on_main_thread_now()) {
        fn();
        return;
    }
    defer_to_main_loop(std::move(fn));
}

void defer_to_main_loop(std::function<void()> fn) {
    // The heap copy outlives this call; GLib's destroy callback frees it when the source is
    // removed.
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zelmorant::app
