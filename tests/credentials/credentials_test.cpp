#include <gtest/gtest.h>

#include "credentials/credentials.hpp"
#include "support/log_capture.hpp"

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
    auto opt = get_optional("adapter:1");
    ASSERT_TRUE(opt.has_value());
    EXPECT_FALSE(opt->has_value());
    EXPECT_TRUE(logs.events().empty());

    auto req = get("adapter:1");
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().message(), "secure store read failed");
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "secure credential store operation failed");
    EXPECT_EQ(ev[0].target, "zelmorant_station_lib::credentials");
    EXPECT_EQ(LogCapture::field_names(ev[0]), std::vector<std::string>{"operation"});
    EXPECT_EQ(LogCapture::field(ev[0], "operation"), "read");

    auto del = delete_("adapter:1");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().message(), "secure store delete failed");
}

TEST_F(CredentialsTest, SetReplacesAndDeleteRemoves) {
    ASSERT_TRUE(set("station:abc", "first"));
    ASSERT_TRUE(set("station:abc", "second"));
    EXPECT_EQ(store_->size(), 1u);
    EXPECT_EQ(get("station:abc").value(), "second");
    EXPECT_EQ(get_optional("station:abc").value(), std::optional<std::string>("second"));
    ASSERT_TRUE(delete_("station:abc"));
    EXPECT_FALSE(get_optional("station:abc").value().has_value());
}

TEST_F(CredentialsTest, FailuresCarryContextAndNeverLogAccountOrValue) {
    LogCapture logs;
    store_->fail_with("backend exploded");
    struct Case {
        std::function<Error()> run;
        std::string context;
    };
    const std::vector<Case> cases = {
        {[] { return get_optional("adapter:secret-account").error(); }, ""},
        {[] { return get("adapter:secret-account").error(); }, "secure store read failed"},
        {[] { return set("adapter:secret-account", "secret-value").error(); }, "secure store write failed"},
        {[] { return delete_("adapter:secret-account").error(); }, "secure store delete failed"},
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

}  // namespace
}  // namespace zelmorant::credentials
