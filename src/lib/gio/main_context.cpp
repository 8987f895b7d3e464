/*
 * Runs delayed callbacks on a private GLib context. Each call to schedule creates a source that
 * owns a heap item with the function, and pending_ keeps a second reference so that the destructor
 * can cancel what has not run. When the context is iterated, dispatch takes the source out of
 * pending_ and calls the function, and GLib then calls release to delete the item.
 */
#include "lib/gio/main_context.hpp"

#include <glib.h>

namespace zelmorant::gio {

struct MainContext::Scheduled {
    MainContext* owner;
    GSource* source;
    std::function<void()> fn;
};

MainContext::MainContext() : context_(g_main_context_new()) {}

// Each source in the set carries the reference that schedule got when creating it, so it is
// dropped here after the destroy.
MainContext::~MainContext() {
    // Destroying a source frees its closure without running it.
    auto pending = std::move(pending_);
    for (GSource* source : pending) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_context_unref(context_);
}

bool MainContext::iterate(bool may_block) {
    return g_main_context_iteration(context_, may_block) != FALSE;
}

void MainContext::run_until(const std::function<bool()>& ready, Clock::time_point deadline) {
    while (!ready()) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        // Rounded up: with 0.4 ms left the timer gets 1 ms, where 0 would make the loop spin until
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // A wake-up source so that the blocking iteration returns in time.
        GSource* wake = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), G_MAXUINT)));
        g_source_set_callback(
            wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context_);
        g_main_context_iteration(context_, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
}

int MainContext::dispatch(void* data) {
    auto* item = static_cast<Scheduled*>(data);
    // Forget the source first: the callback may destroy the context's owner
    // state but not the context itself while it is being iterated.
    if (item->owner->pending_.erase(item->source)) g_source_unref(item->source);
    auto fn = std::move(item->fn);
    if (fn) fn();
    return G_SOURCE_REMOVE;
}

void MainContext::release(void* data) {
    delete static_cast<Scheduled*>(data);
}

void MainContext::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    GSource* source =
        delay.count() <= 0 ? g_idle_source_new() : g_timeout_source_new(static_cast<guint>(delay.count()));
    // Idle sources start at a lower priority than timeouts; with equal priority a zero-delay
    // callback is not held back by other ready sources.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* item = new Scheduled{this, source, std::move(fn)};
    g_source_set_callback(source, &MainContext::dispatch, item, &MainContext::release);
    pending_.insert(source);
    g_source_attach(source, context_);
}

ThreadDefault::ThreadDefault(MainContext& context) : context_(context.get()) {
    g_main_context_push_thread_default(context_);
}

ThreadDefault::~ThreadDefault() {
    g_main_context_pop_thread_default(context_);
}

}  // namespace zelmorant::gio
