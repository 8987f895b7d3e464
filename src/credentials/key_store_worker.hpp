#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/runtime.hpp"

namespace zelmorant::credentials {

// The station's one key-store thread: key-store calls run on it one at a
// time, in the order they were queued (the service serialises its access
// anyway). A call stuck in the store holds this thread and no other. A call
// whose deadline passed while it waited is dropped without running, so a
// store that hangs gets no new call meanwhile; its waiter withdraws it at
// its deadline, so the queue holds only calls still in time however long
// one call is stuck.
class KeyStoreWorker {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;
    // Runs with `true`, or with `false` when dropped; on the worker, which
    // it must not leave through an exception.
    using Call = std::function<void(bool run)>;

    static KeyStoreWorker& instance();
    Ticket submit(Clock::time_point deadline, Call call);
    // Removes a call that is still queued, unrun (its waiter gave up).
    void withdraw(Ticket ticket);
    // Calls waiting for their turn (tests).
    std::size_t queued();
    // Whether the current thread is the worker.
    static bool on_worker();

private:
    KeyStoreWorker();
    void run();

    struct Queued {
        Clock::time_point deadline;
        Call call;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    // By ticket, which is the order of submission.
    std::map<Ticket, Queued> queue_;
    Ticket next_ = 0;
};

// Runs `fn` (which owns copies of its inputs) on the key-store worker and
// resumes the awaiting coroutine with its result; nullopt when `deadline`
// passes first (a running call goes on, its result discarded). An exception
// escaping `fn` is rethrown in the awaiter.
template <class F, class R = std::invoke_result_t<F&>>
runtime::Task<std::optional<R>> run_on_worker(KeyStoreWorker::Clock::time_point deadline, F fn) {
    static_assert(!std::is_void_v<R>, "run_on_worker needs a result");
    // The deadline may resume the awaiter before the call is queued: which
    // ever of the two comes second withdraws it.
    struct Withdrawal {
        std::mutex mutex;
        std::optional<KeyStoreWorker::Ticket> ticket;
        bool late = false;
    };
    auto withdrawal = std::make_shared<Withdrawal>();
    auto start = [fn = std::move(fn), deadline,
                  withdrawal](std::function<void(std::exception_ptr, std::optional<R>)> finish) mutable {
        const auto ticket = KeyStoreWorker::instance().submit(
            deadline, [fn = std::move(fn), finish = std::move(finish)](bool run) mutable {
                if (!run) return finish(nullptr, std::nullopt);
                auto [error, value] = runtime::detail::run_job<R>(fn);
                finish(error, std::move(value));
            });
        bool late = false;
        {
            std::lock_guard lock(withdrawal->mutex);
            withdrawal->ticket = ticket;
            late = withdrawal->late;
        }
        if (late) KeyStoreWorker::instance().withdraw(ticket);
    };
    auto waiting = runtime::complete_by<R>(deadline, std::move(start));
    auto done = co_await std::move(waiting);
    if (!done) {
        std::optional<KeyStoreWorker::Ticket> ticket;
        {
            std::lock_guard lock(withdrawal->mutex);
            withdrawal->late = true;
            ticket = withdrawal->ticket;
        }
        if (ticket) KeyStoreWorker::instance().withdraw(*ticket);
    }
    co_return done;
}

// The blocking form, for a thread that may wait (not the runtime's): the
// caller waits until `deadline` at most. On the worker itself `fn` runs
// here. An exception escaping `fn` is rethrown.
template <class F, class R = std::invoke_result_t<F&>>
std::optional<R> run_on_worker_blocking(KeyStoreWorker::Clock::time_point deadline, F fn) {
    static_assert(!std::is_void_v<R>, "run_on_worker_blocking needs a result");
    if (KeyStoreWorker::on_worker()) return fn();
    auto promise = std::make_shared<std::promise<std::optional<R>>>();
    auto future = promise->get_future();
    const auto ticket = KeyStoreWorker::instance().submit(deadline, [promise, fn = std::move(fn)](bool run) mutable {
        try {
            if (run)
                promise->set_value(fn());
            else
                promise->set_value(std::nullopt);
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (future.wait_until(deadline) != std::future_status::ready) {
        KeyStoreWorker::instance().withdraw(ticket);
        return std::nullopt;
    }
    return future.get();
}

}  // namespace zelmorant::credentials
