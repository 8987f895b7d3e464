/*
 * Runs blocking jobs on a varying number of detached threads, and coroutines on a fixed set of
 * threads sharing one io_context. submit() and worker() meet at the job queue: mutex_ guards the
 * queue and both counters, and cv_ wakes idle workers.
 */
#include "common/runtime.hpp"

#include <csignal>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/pace.hpp"

namespace zelmorant::runtime {
namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

BlockingPool& BlockingPool::instance() {
    // Never destroyed: abandoned workers may still run when the process ends.
    static auto* pool = new BlockingPool();
    return *pool;
}

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Comparing with the queue length allows for workers already claimed: with one idle, a first
    // job wakes it, and a second submitted before the first is taken starts a thread.
    if (idle_ >= jobs_.size() || threads_ >= kMaxThreads) {
        cv_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t BlockingPool::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            bool woke = cv_.wait_for(lock, pace::real(kIdleExit), [this] { return !jobs_.empty(); });
            --idle_;
            // At 9 threads a worker that timed out leaves; at 8 it goes back to waiting.
            if (!woke && threads_ <= kKeptThreads) continue;
            if (!woke) {
                --threads_;
                return;
            }
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so other workers can take jobs and the job may itself call
        // submit().
        lock.unlock();
        job();
        lock.lock();
    }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

void spawn_task(const Executor& ex, std::string name, Task<void> task) {
    asio::co_spawn(ex, std::move(task), [name = std::move(name)](const std::exception_ptr& e) {
        if (!e) return;
        const std::string what = describe_exception(e);
        log::error("zelmorant_station_lib::runtime", "background task failed", {{"task", name}, {"error", what}});
    });
}

Runtime::Runtime(std::size_t threads) : guard_(io_.get_executor()) {
    // A peer that closes its end must be a write error, never a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // guard_ keeps run() from returning while there is no work.
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

// Handlers still queued are not run. Must not be called from a runtime thread, which would then
// join itself. Clearing threads_ leaves a later call from the destructor nothing to join.
void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace zelmorant::runtime
