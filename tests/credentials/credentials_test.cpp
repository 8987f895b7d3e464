#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/runtime.hpp"
#include "credentials/credentials.hpp"
#include "support/log_capture.hpp"
#include "support/stalled_key_store.hpp"

namespace zelmorant::credentials {
namespace {

using testing::LogCapture;

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_shared<MemoryKeyStore>();
        install_store(store_);
        reset_warning_time();
    }
    void TearDown() override { install_store(nullptr); }
    std::shared_ptr<MemoryKeyStore> store_;
};

TEST_F(CredentialsTest, AbsentEntry) {
    LogCapture logs;
    auto opt = get_optional_blocking("adapter:1");
    ASSERT_TRUE(opt.has_value());
    EXPECT_FALSE(opt->has_value());
    EXPECT_TRUE(logs.events().empty());

    auto req = get_blocking("adapter:1");
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().message(), "secure store read failed");
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "secure credential store operation failed");
    EXPECT_EQ(ev[0].target, "zelmorant_station_lib::credentials");
    EXPECT_EQ(LogCapture::field_names(ev[0]), std::vector<std::string>{"operation"});
    EXPECT_EQ(LogCapture::field(ev[0], "operation"), "read");

    auto del = delete_blocking("adapter:1");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().message(), "secure store delete failed");
}

TEST_F(CredentialsTest, SetReplacesAndDeleteRemoves) {
    ASSERT_TRUE(set_blocking("station:abc", "first"));
    ASSERT_TRUE(set_blocking("station:abc", "second"));
    EXPECT_EQ(store_->size(), 1u);
    EXPECT_EQ(get_blocking("station:abc").value(), "second");
    EXPECT_EQ(get_optional_blocking("station:abc").value(), std::optional<std::string>("second"));
    ASSERT_TRUE(delete_blocking("station:abc"));
    EXPECT_FALSE(get_optional_blocking("station:abc").value().has_value());
}

TEST_F(CredentialsTest, FailuresCarryContextAndNeverLogAccountOrValue) {
    LogCapture logs;
    store_->fail_with("backend exploded");
    struct Case {
        std::function<Error()> run;
        std::string context;
    };
    const std::vector<Case> cases = {
        {[] { return get_optional_blocking("adapter:secret-account").error(); }, ""},
        {[] { return get_blocking("adapter:secret-account").error(); }, "secure store read failed"},
        {[] { return set_blocking("adapter:secret-account", "secret-value").error(); }, "secure store write failed"},
        {[] { return delete_blocking("adapter:secret-account").error(); }, "secure store delete failed"},
    };
    for (const auto& c : cases) {
        Error e = c.run();
        if (c.context.empty()) {
            // a refused handle comes back unchanged, with no warning
            EXPECT_EQ(e.message(), "backend exploded");
        } else {
            EXPECT_EQ(e.message(), c.context);
            EXPECT_EQ(e.chain().front(), "backend exploded");
        }
    }
    for (const auto& ev : logs.events())
        for (const auto& [name, value] : ev.fields) {
            auto text = std::get<std::string>(value);
            EXPECT_EQ(text.find("secret"), std::string::npos);
        }
}

TEST_F(CredentialsTest, WarningIsRateLimitedAcrossOperations) {
    LogCapture logs;
    const std::uint64_t t0 = 5;  // shortly after boot: the first failure still warns
    warn_limited("read", t0);
    warn_limited("write", t0 + 30);
    warn_limited("delete", t0 + 59);
    warn_limited("read_optional", t0 + 60);
    warn_limited("read", t0 + 100);
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(LogCapture::field(ev[0], "operation"), "read");
    EXPECT_EQ(LogCapture::field(ev[1], "operation"), "read_optional");
    // the real clock path warns on the first failure after start
    reset_warning_time();
    logs.sink().clear();
    warn_limited("write");
    EXPECT_EQ(logs.events().size(), 1u);
}

TEST_F(CredentialsTest, ConcurrentFailuresWarnOnce) {
    LogCapture logs;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { warn_limited("read", 1'800'000'000); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(logs.events().size(), 1u);
}

runtime::Task<void> tick_after(std::chrono::milliseconds pause, std::promise<bool>* ticked) {
    co_await runtime::sleep_for(pause);
    ticked->set_value(true);
}

class BoundedCallsTest : public ::testing::Test {
public:
    void SetUp() override {
        install_store(store_);
        reset_warning_time();
        set_call_limit(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        store_->release();
        drain_worker();
        set_call_limit(kCallLimit);
        install_store(nullptr);
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }
    // A call that completed in time resumes its awaiter on rt_ from the
    // worker, which may still be inside that hand-over (and hold the call's
    // timer) when the awaiter has returned: rt_ must not go before the
    // worker is past it. The worker runs its calls one at a time in order,
    // so once this one runs every earlier one is done.
    static void drain_worker() {
        EXPECT_EQ(run_on_worker_blocking(KeyStoreWorker::Clock::now() + std::chrono::seconds(60), [] { return true; }),
                  true);
    }
    std::shared_ptr<testing::StalledKeyStore> store_ = std::make_shared<testing::StalledKeyStore>();
    runtime::Runtime rt_{2};
};

// Each asynchronous operation against a store that does not answer fails
// with its own context, within the limit; one warning for all.
TEST_F(BoundedCallsTest, AStalledStoreFailsEachOperationWithItsContext) {
    LogCapture logs;
    struct Case {
        std::function<Error(BoundedCallsTest&)> call;
        std::string context;
    };
    const std::vector<Case> cases = {
        {[](BoundedCallsTest& t) { return t.run(get_optional("adapter:1")).error(); }, "secure store read failed"},
        {[](BoundedCallsTest& t) { return t.run(get("adapter:1")).error(); }, "secure store read failed"},
        {[](BoundedCallsTest& t) { return t.run(set("adapter:1", "secret-value")).error(); },
         "secure store write failed"},
        {[](BoundedCallsTest& t) { return t.run(delete_("adapter:1")).error(); }, "secure store delete failed"},
        {[](BoundedCallsTest&) {
             return bounded_blocking<void>(Operation::Delete, [] { return delete_blocking("adapter:1"); }).error();
         },
         "secure store delete failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(*this).message(), c.context);
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(LogCapture::field(events[0], "operation"), "read_optional");
    for (const auto& [name, value] : events[0].fields)
        EXPECT_EQ(std::get<std::string>(value).find("secret"), std::string::npos);
}

TEST_F(BoundedCallsTest, StalledCallsLeaveTheRuntimeThreadsFree) {
    // More stalled calls than the runtime has threads: a timer on the
    // runtime still fires while they wait.
    std::vector<runtime::Task<Result<std::string>>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(get("adapter:" + std::to_string(i)));
    auto waiting = [](std::vector<runtime::Task<Result<std::string>>> calls) -> runtime::Task<bool> {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
        auto results = co_await runtime::gather<Result<std::string>>(
            std::move(calls), [](std::exception_ptr) -> Result<std::string> { return fail("threw"); });
        for (const auto& r : results)
            if (r || r.error().message() != "secure store read failed") co_return false;
        co_return true;
    };
    std::promise<bool> ticked;
    asio::co_spawn(rt_.executor(), tick_after(std::chrono::milliseconds(20), &ticked), asio::detached);
    EXPECT_TRUE(run(waiting(std::move(calls))));
    EXPECT_EQ(ticked.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // A store that answers again serves the same forms.
    store_->release();
    ASSERT_TRUE(run(set("station:abc", "value")));
    EXPECT_EQ(run(get("station:abc")).value(), "value");
    EXPECT_EQ(run(get_optional("station:none")).value(), std::nullopt);
    EXPECT_TRUE(run(delete_("station:abc")));
}

// Threads of this process.
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A store that never answers (an unlock prompt nobody answers): 200 calls,
// more than the blocking pool's bound, hold the one key-store worker and no
// other thread, each fails within its limit, and the calls that waited past
// their limit are dropped without reaching the store. Once the store answers
// again the next call succeeds.
TEST_F(BoundedCallsTest, AStoreThatNeverAnswersHoldsOneThreadAndGetsNoFurtherCall) {
    constexpr int kCalls = 200;
    static_assert(kCalls > static_cast<int>(runtime::BlockingPool::kMaxThreads));
    const std::size_t before = process_threads();
    std::vector<runtime::Task<Result<std::string>>> calls;
    calls.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) calls.push_back(get("adapter:" + std::to_string(i)));
    auto results = run(runtime::gather<Result<std::string>>(
        std::move(calls), [](std::exception_ptr) -> Result<std::string> { return fail("threw"); }));
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "secure store read failed");
    }
    auto blocking = bounded_blocking<void>(Operation::Write, [] { return set_blocking("adapter:x", "value"); });
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().message(), "secure store write failed");
    // The key-store worker and a few more at most, never one per call.
    EXPECT_LE(process_threads(), before + 4);
    EXPECT_EQ(store_->stalled(), 1);

    store_->release();
    auto next = run(get_optional("station:none"));
    ASSERT_TRUE(next) << next.error().chain_text();
    EXPECT_FALSE(next->has_value());
    EXPECT_EQ(store_->stalled(), 2);  // the dropped calls never ran
    EXPECT_FALSE(store_->memory().read(kService, "adapter:x"));
}

// Calls queued behind a call stuck in the store leave the queue at their
// deadlines, not when the worker reaches them: memory stays flat however
// long the store hangs.
TEST_F(BoundedCallsTest, LateCallsLeaveTheQueueAtTheirDeadlines) {
    constexpr int kCalls = 100'000;
    auto& worker = KeyStoreWorker::instance();
    // One call holds the worker in the store.
    set_call_limit(std::chrono::seconds(10));
    auto first = std::async(std::launch::async, [] {
        return bounded_blocking<void>(Operation::Write, [] { return set_blocking("adapter:0", "value"); });
    });
    while (store_->stalled() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set_call_limit(std::chrono::milliseconds(1));

    std::vector<runtime::Task<Result<std::string>>> calls;
    calls.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) calls.push_back(get("adapter:1"));
    auto results = run(runtime::gather<Result<std::string>>(
        std::move(calls), [](std::exception_ptr) -> Result<std::string> { return fail("threw"); }));
    for (const auto& r : results) ASSERT_EQ(r ? std::string("read") : r.error().message(), "secure store read failed");
    for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(bounded_blocking<void>(Operation::Delete, [] { return delete_blocking("adapter:1"); }));
    EXPECT_EQ(worker.queued(), 0u);
    EXPECT_EQ(store_->stalled(), 1);

    store_->release();
    first.wait();
}

}  // namespace
}  // namespace zelmorant::credentials
