#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

// Coroutine rules in this code base:
// - A coroutine takes its inputs as parameters by value. Never spawn a
//   capturing lambda coroutine (`[x]() -> Task<void> {...}()`) that runs past
//   the full expression: the lambda object, and so its captures, die first.
// - Build with clang (see CMakeLists.txt): GCC 12 double-destroys
//   temporaries in co_await expressions.
namespace zelmorant::runtime {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// A pool of threads for blocking work: a job runs on an idle thread, or a
// new one when none is idle, up to kMaxThreads; beyond that jobs wait in the
// queue for a thread to free up. Threads beyond kKeptThreads exit once idle
// for a while; the kept ones serve every pass without a thread being made
// and ended each time.
class BlockingPool {
public:
    // Room for every printer's delivery job (render, transport write, cloud
    // call) and presence probe of a pass at once, the CUPS tools and page
    // work beside them, and workers abandoned at a time limit that are still
    // running out (a name lookup, a classic Bluetooth test); a shop has a
    // handful of printers.
    static constexpr std::size_t kMaxThreads = 64;
    // What a pass of a shop's few printers keeps busy at once.
    static constexpr std::size_t kKeptThreads = 8;

    static BlockingPool& instance();
    void submit(std::function<void()> job);
    std::size_t thread_count() const;
    // Jobs waiting for a thread.
    std::size_t queued() const;

private:
    BlockingPool() = default;
    void worker();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

namespace detail {

template <class T>
struct BlockingState {
    std::mutex mutex;
    bool done = false;
    std::function<void(std::exception_ptr, std::optional<T>)> complete;
};

// Runs a blocking job, catching what it throws. A void job yields `true`.
template <class R, class F, class V = std::conditional_t<std::is_void_v<R>, bool, R>>
std::pair<std::exception_ptr, std::optional<V>> run_job(F& fn) {
    std::pair<std::exception_ptr, std::optional<V>> out;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            out.second.emplace(true);
        } else {
            out.second.emplace(fn());
        }
    } catch (...) {
        out.first = std::current_exception();
    }
    return out;
}

}  // namespace detail

// Runs `fn` (which must own copies of its inputs) on the blocking pool and
// resumes the awaiting coroutine with its result. Exceptions are rethrown in
// the awaiting coroutine.
template <class F, class R = std::invoke_result_t<F>>
Task<R> spawn_blocking(F fn) {
    auto ex = co_await asio::this_coro::executor;
    using V = std::conditional_t<std::is_void_v<R>, bool, R>;
    // Named, not a temporary inside the co_await expression: GCC 12 may
    // destroy such temporaries twice.
    auto init = [fn = std::move(fn), ex](auto handler) mutable {
        // The handler is moved out and run on the executor; the worker
        // keeps no live reference to the awaiting coroutine.
        auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        BlockingPool::instance().submit([fn = std::move(fn), slot, ex]() mutable {
            auto [error, value] = detail::run_job<R>(fn);
            asio::post(ex, [slot, error = error, value = std::move(value)]() mutable {
                auto h = std::move(**slot);
                slot->reset();
                h(error, std::move(value));
            });
        });
    };
    auto result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<V>)>(
            std::move(init), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The blocking counterpart of spawn_blocking_for, for code that already runs
// on a blocking worker: `fn` runs on another worker of the pool and the caller
// waits at most `limit`; nullopt when late (the worker runs on, its result
// discarded). An exception escaping `fn` is rethrown here.
template <class F, class R = std::invoke_result_t<F&>>
std::optional<R> run_blocking_for(std::chrono::steady_clock::duration limit, F fn) {
    static_assert(!std::is_void_v<R>, "run_blocking_for needs a result");
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    BlockingPool::instance().submit([promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Resumes the awaiting coroutine with the result that `start` hands to the
// completion it is given, or with nullopt once `deadline` passes first.
// `start(finish)` starts the work; `finish(exception, value)` may be called
// from any thread, once: when the deadline came first it does nothing (a
// late worker never touches the executor, which may be gone by then). In
// time, it posts the result to the executor and may still be returning
// from that post when the awaiter has resumed: the executor must outlive
// it (the station's runtime is never destroyed; a test that destroys its
// own lets the work end first). An exception handed over is rethrown in the
// awaiter.
template <class V, class Start>
Task<std::optional<V>> complete_by(std::chrono::steady_clock::time_point deadline, Start start) {
    using Finish = std::function<void(std::exception_ptr, std::optional<V>)>;
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::BlockingState<V>>();
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto init = [start = std::move(start), ex, state, timer](auto handler) mutable {
        // Once the timer is armed the awaiter may resume on another thread
        // and end this lambda before it returns: the work starts from a
        // local.
        auto begin = std::move(start);
        auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        state->complete = [slot, ex, timer](std::exception_ptr e, std::optional<V> v) {
            asio::post(ex, [slot, timer, e, v = std::move(v)]() mutable {
                timer->cancel();
                auto h = std::move(**slot);
                slot->reset();
                h(e, std::move(v));
            });
        };
        // The first of the work and the timer to finish resumes the awaiter.
        Finish finish = [state](std::exception_ptr e, std::optional<V> v) {
            Finish complete;
            {
                std::lock_guard lock(state->mutex);
                if (state->done) return;
                state->done = true;
                complete = std::move(state->complete);
            }
            complete(e, std::move(v));
        };
        timer->async_wait([finish](const std::error_code& ec) {
            if (!ec) finish(nullptr, std::nullopt);
        });
        begin(std::move(finish));
    };
    auto result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<V>)>(
            std::move(init), asio::use_awaitable);
    co_return result;
}

// Like spawn_blocking, with a time limit: when `limit` passes first the
// result is nullopt and the worker runs on, its result discarded.
template <class F, class R = std::invoke_result_t<F>>
Task<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>> spawn_blocking_for(
    std::chrono::steady_clock::duration limit, F fn) {
    using V = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto start = [fn = std::move(fn)](std::function<void(std::exception_ptr, std::optional<V>)> finish) mutable {
        BlockingPool::instance().submit([fn = std::move(fn), finish = std::move(finish)]() mutable {
            auto [error, value] = detail::run_job<R>(fn);
            finish(error, std::move(value));
        });
    };
    auto waiting = complete_by<V>(std::chrono::steady_clock::now() + limit, std::move(start));
    co_return co_await std::move(waiting);
}

namespace detail {
template <class T, class Handler>
struct Gathering {
    std::mutex mutex;
    std::vector<std::optional<T>> results;
    std::size_t left = 0;
    std::optional<Handler> handler;
};
}  // namespace detail

// Runs every task at the same time, each as its own task on the current
// executor, and returns their results in the list's order once all have
// finished. A task that throws gives on_error(exception) as its result.
template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks, std::function<T(std::exception_ptr)> on_error) {
    if (tasks.empty()) co_return std::vector<T>{};
    auto ex = co_await asio::this_coro::executor;
    // Once the first task is started this coroutine may resume at any time:
    // the initiation reads only what it owns.
    auto init = [ex, tasks = std::move(tasks), on_error = std::move(on_error)](auto handler) mutable {
        using Handler = decltype(handler);
        auto pending = std::move(tasks);
        const std::size_t count = pending.size();
        auto state = std::make_shared<detail::Gathering<T, Handler>>();
        state->results.resize(count);
        state->left = count;
        state->handler.emplace(std::move(handler));
        for (std::size_t i = 0; i < count; ++i) {
            asio::co_spawn(
                ex, std::move(pending[i]), [state, ex, i, on_error](std::exception_ptr error, auto... value) {
                    std::lock_guard lock(state->mutex);
                    if (error)
                        state->results[i].emplace(on_error(error));
                    else
                        state->results[i].emplace(std::move(value)...);
                    if (--state->left > 0) return;
                    std::vector<T> out;
                    out.reserve(state->results.size());
                    for (auto& r : state->results) out.push_back(std::move(*r));
                    asio::post(ex,
                               [h = std::move(*state->handler), out = std::move(out)]() mutable { h(std::move(out)); });
                    state->handler.reset();
                });
        }
    };
    auto results = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::vector<T>)>(
        std::move(init), asio::use_awaitable);
    co_return results;
}

// Sleeps on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Starts a long-lived task; an exception that escapes it is logged (ERROR,
// "background task failed", with the task's name) instead of vanishing.
void spawn_task(const Executor& ex, std::string name, Task<void> task);

// The station's async runtime: one io_context run by a few threads.
class Runtime {
public:
    explicit Runtime(std::size_t threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    Executor executor() { return io_.get_executor(); }
    // Stops the threads (tests; the station never stops its runtime).
    void stop();

    // Runs `task` to completion from a thread outside the runtime and returns
    // its result (tests and start-up).
    template <class T>
    T block_on(Task<T> task) {
        std::promise<T> promise;
        auto future = promise.get_future();
        asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, auto... v) {
            if (e)
                promise.set_exception(e);
            else
                promise.set_value(std::move(v)...);
        });
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace zelmorant::runtime
