/*
 * Exercises the coroutine runtime, the blocking thread pool and the lock that breaks on an
 * exception, all with real threads. block_on runs a coroutine and hands its value back to the
 * test, while spawn_blocking moves blocking work to another thread and resumes the awaiter with
 * the outcome. Promises act as gates that hold jobs in place while counters are read, and the pool
 * tests poll those counters a bounded number of times, so a stuck pool fails a check instead of
 * hanging. The pool instance and the pace are shared by the process, so a test has to release its
 * jobs and restore the speed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/guarded.hpp"
#include "common/pace.hpp"
#include "common/runtime.hpp"
#include "support/log_capture.hpp"

namespace zelmorant::runtime {
namespace {

using namespace std::chrono_literals;

// Coroutines take their inputs as parameters: a capturing lambda coroutine
// would outlive its captures once spawned.
Task<void> wait_all_started(std::shared_ptr<std::atomic<int>> started, int n, std::shared_ptr<std::promise<int>> p) {
    // Each job keeps its thread until n jobs have started, so with fewer than n threads none would
    // ever return. The counter is captured as a shared pointer by value and lives as long as the
    // last job.
    int v = co_await spawn_blocking([started, n] {
        started->fetch_add(1);
        while (started->load() < n) std::this_thread::sleep_for(1ms);
        return 1;
    });
    p->set_value(v);
}

// The promise is passed as a plain pointer, so the caller must keep it alive until set_value() has
// run.
Task<void> throw_after(std::promise<void>* ran) {
    ran->set_value();
    throw std::runtime_error("escaped");
    // Never reached, but it makes this function a coroutine. Without it the exception would leave
    // the call itself, before spawn_task had a task to watch.
    co_return;
}

TEST(SpawnBlocking, RunsOffTheRuntimeThreadsAndReturnsTheValue) {
    Runtime rt(1);
    auto result = rt.block_on([]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        auto there = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{here, there};
    }());
    EXPECT_NE(result.first, result.second);
}

TEST(SpawnBlocking, ExceptionReachesTheAwaiter) {
    Runtime rt(1);
    auto caught = rt.block_on([]() -> Task<bool> {
        try {
            // The exception is thrown on the worker's thread and rethrown here at the co_await, so
            // an ordinary catch around it works.
            co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

TEST(SpawnBlocking, ManyBlockingJobsDoNotStarveEachOther) {
    // Each job waits for all others to start: only an elastic pool finishes.
    Runtime rt(2);
    constexpr int n = 16;
    auto started = std::make_shared<std::atomic<int>>(0);
    auto total = rt.block_on([started]() -> Task<int> {
        std::vector<std::future<int>> results;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < n; ++i) {
            auto p = std::make_shared<std::promise<int>>();
            results.push_back(p->get_future());
            asio::co_spawn(ex, wait_all_started(started, n, p), asio::detached);
        }
        co_await sleep_for(1ms);
        int sum = 0;
        // get() blocks, so it too runs off the runtime threads; called here directly it would hold
        // one that the other coroutines need to set their promises. The reference to f is good
        // because results outlives each awaited call. Every job returns 1, so the sum is n.
        for (auto& f : results) sum += co_await spawn_blocking([&f] { return f.get(); });
        co_return sum;
    }());
    EXPECT_EQ(total, n);
}

// Jobs beyond the pool's bound wait in its queue for a thread, then all run.
TEST(BlockingPool, JobsBeyondTheBoundWaitForAThreadThenAllRun) {
    auto& pool = BlockingPool::instance();
    constexpr std::size_t kJobs = BlockingPool::kMaxThreads + 16;
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future lets all the jobs wait on one gate, since each copies it.
    auto open = gate->get_future().share();
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    auto most = std::make_shared<std::atomic<std::size_t>>(0);
    auto finished = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < kJobs; ++i)
        pool.submit([open, running, most, finished] {
            const std::size_t now = running->fetch_add(1) + 1;
            // Raises the recorded maximum without a lock. A failed exchange reloads seen: with 3
            // stored and now at 5, another thread's 6 ends the loop and stays.
            for (std::size_t seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {}
            open.wait();
            // Counted down before the job returns and its thread can take a queued one, so the
            // maximum cannot pass the number of threads.
            running->fetch_sub(1);
            finished->fetch_add(1);
        });
    // Read without polling, so a thread has to count from the submit that creates it, not from the
    // start of its job.
    EXPECT_EQ(pool.thread_count(), BlockingPool::kMaxThreads);
    for (int i = 0; i < 5000 && running->load() < BlockingPool::kMaxThreads; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(running->load(), BlockingPool::kMaxThreads);  // the others wait in the queue
    gate->set_value();
    for (int i = 0; i < 5000 && finished->load() < kJobs; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(finished->load(), kJobs);
    EXPECT_EQ(most->load(), BlockingPool::kMaxThreads);
}

// After a burst, the threads beyond the kept ones exit once idle; the kept
// ones stay for the next pass instead of being made anew.
TEST(BlockingPool, IdleThreadsBeyondTheKeptOnesExit) {
    pace::test_seam::set_speed(1000);  // the idle exit after 30 ms
    auto& pool = BlockingPool::instance();
    // As many as there may be threads, so every one takes a job and then
    // waits with the paced idle exit.
    constexpr std::size_t kJobs = BlockingPool::kMaxThreads;
    auto gate = std::make_shared<std::promise<void>>();
    auto open = gate->get_future().share();
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < kJobs; ++i)
        pool.submit([open, running] {
            running->fetch_add(1);
            open.wait();
        });
    for (int i = 0; i < 5000 && running->load() < kJobs; ++i) std::this_thread::sleep_for(1ms);
    // All jobs are still held at the gate, so there must be at least one thread for each.
    EXPECT_GE(pool.thread_count(), kJobs);
    gate->set_value();
    for (int i = 0; i < 200 && pool.thread_count() > BlockingPool::kKeptThreads; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // several idle exits' time more
    // The extra 200 ms span more than six idle exits of 30 ms, so a pool that let its kept threads
    // go would show a lower count here.
    EXPECT_EQ(pool.thread_count(), BlockingPool::kKeptThreads);
    // The checks above are EXPECT and not ASSERT, so the speed is restored even after one of them
    // fails.
    pace::test_seam::set_speed(1);
}

TEST(SpawnBlockingFor, TimeLimitAbandonsTheWorkerWithoutCancellingIt) {
    Runtime rt(1);
    // Both promises are shared because the worker is still waiting at the gate when block_on
    // returns after 20 ms; locals of the coroutine would be gone by then.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    auto r = rt.block_on([gate, finished]() -> Task<std::optional<int>> {
        co_return co_await spawn_blocking_for(20ms, [gate, finished] {
            gate.wait();
            finished->set_value();
            return 7;
        });
    }());
    EXPECT_FALSE(r.has_value());
    auto done = finished->get_future();
    release->set_value();  // the abandoned worker still runs to its end
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);

    auto fast = rt.block_on(
        []() -> Task<std::optional<int>> { co_return co_await spawn_blocking_for(5s, [] { return 3; }); }());
    EXPECT_EQ(fast, 3);
}

// A negative value makes the task fail, but only after its delay.
Task<int> value_after(int value, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    if (value < 0) throw std::runtime_error("negative");
    co_return value;
}

TEST(Gather, ResultsInListOrderWhateverTheFinishingOrder) {
    Runtime rt(2);
    auto results = rt.block_on([]() -> Task<std::vector<int>> {
        std::vector<Task<int>> tasks;
        tasks.push_back(value_after(1, 30ms));
        tasks.push_back(value_after(-1, 0ms));
        tasks.push_back(value_after(3, 10ms));
        co_return co_await gather<int>(std::move(tasks), [](std::exception_ptr) { return 0; });
    }());
    // The tasks end in the order -1, 3, 1, yet each result stands at its task's place. The failed
    // one is filled by the handler's 0 and does not stop the others.
    EXPECT_EQ(results, (std::vector<int>{1, 0, 3}));
    // An empty list has to finish at once, as no task would ever wake the waiter.
    auto none = rt.block_on(gather<int>({}, [](std::exception_ptr) { return 0; }));
    EXPECT_TRUE(none.empty());
}

TEST(SpawnTask, EscapedExceptionIsLogged) {
    // Declared before the runtime and so destroyed after it, which keeps the capture alive while
    // runtime threads may still log.
    testing::LogCapture logs;
    Runtime rt(1);
    std::promise<void> ran;
    spawn_task(rt.executor(), "probe", throw_after(&ran));
    ran.get_future().wait();
    // The promise is set before the throw, so the event may come a little later; this polls for
    // about a second.
    for (int i = 0; i < 500 && logs.events().empty(); ++i) std::this_thread::sleep_for(2ms);
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "background task failed");
    EXPECT_EQ(testing::LogCapture::field(ev[0], "task"), "probe");
}

TEST(GuardedTest, ThrowingHolderBreaksTheLockForGood) {
    testing::LogCapture logs;
    Guarded<std::vector<int>> g;
    EXPECT_EQ(g.with([](auto& v) {
                   v.push_back(1);
                   return v.size();
               }).value(),
              1u);
    Result<int> nested = g.with([](auto&) -> Result<int> { return fail("inner"); });
    EXPECT_EQ(nested.error().message(), "inner");  // a Result is passed through, not nested
    // The caller gets the fixed text, while the exception's own "fault" goes to the log only.
    auto thrown = g.with([](auto&) -> int { throw std::runtime_error("fault"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().message(), "database unavailable");
    // Stays false only if the broken lock refuses without running the callback, which might
    // otherwise see half-changed data.
    bool touched = false;
    auto after = g.with([&](auto&) { touched = true; });
    EXPECT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "database unavailable");
    EXPECT_FALSE(touched);
    EXPECT_TRUE(g.broken());
    // What broke it is logged once, not on every later refusal.
    const auto ev = logs.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Error);
    EXPECT_EQ(ev[0].message, "shared state broken by an exception");
    EXPECT_EQ(testing::LogCapture::field(ev[0], "error"), "fault");
}

TEST(GuardedTest, SerialisesConcurrentUsers) {
    Guarded<int> g(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                (void)g.with([](int& v) {
                    // Read and write are separate steps on purpose: without the lock two threads
                    // could read the same x and one addition would be lost. With it, 8 threads of
                    // 1000 rounds give 8000.
                    int x = v;
                    v = x + 1;
                });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g.with([](int& v) { return v; }).value(), 8000);
}

}  // namespace
}  // namespace zelmorant::runtime
