// The unlock prompt against the small fake Secret Service of
// tests/support/fake_secret_service.py, on this test's private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/runtime.hpp"
#include "credentials/credentials.hpp"
#include "lib/secret/unlock_prompt.hpp"

namespace zelmorant::credentials {
namespace {

using namespace std::chrono_literals;
using secret::UnlockPrompt;

// A call of the fake's own interface; the reply, or null.
GVariant* control(const char* method, GVariant* args, const char* reply_type = nullptr) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/zelmorant/test", "org.zelmorant.Test.FakeSecrets", method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

void call(const char* method, GVariant* args) {
    if (GVariant* reply = control(method, args)) g_variant_unref(reply);
}

void set_prompt_mode(const char* mode) {
    call("SetPromptMode", g_variant_new("(s)", mode));
}

void set_locked(const char* collection, bool locked) {
    call("SetLocked", g_variant_new("(sb)", collection, locked));
}

void add_item(const char* collection, const std::string& account, const std::string& value) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", std::string(kService).c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.zelmorant.station.Credential");
    call("AddItem", g_variant_new("(sa{ss}s)", collection, &attributes, value.c_str()));
}

// Unlock and Prompt calls the fake has answered.
std::pair<unsigned, unsigned> counts() {
    std::pair<unsigned, unsigned> out{~0u, ~0u};
    if (GVariant* reply = control("Counts", nullptr, "(uu)")) {
        g_variant_get(reply, "(uu)", &out.first, &out.second);
        g_variant_unref(reply);
    }
    return out;
}

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits up to 5 s for `ready`.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

class UnlockPromptTest : public ::testing::Test {
public:
    void SetUp() override {
        install_store(make_secret_service_store());
        UnlockPrompt::instance().set_clock(
            [this] { return UnlockPrompt::Clock::time_point(UnlockPrompt::Clock::duration(now_.load())); });
        add_item("login", "adapter:locked", "locked-value");
        add_item("other", "station:open", "open-value");
    }
    void TearDown() override {
        UnlockPrompt::instance().set_clock({});
        install_store(nullptr);
    }
    void advance(UnlockPrompt::Clock::duration by) { now_ += by.count(); }

    // A read of the locked item fails as locked.
    static void expect_locked(const Result<std::string>& read) {
        ASSERT_FALSE(read) << "read " << *read;
        EXPECT_EQ(read.error().message(), "secure store read failed");
        EXPECT_TRUE(is_locked(read.error())) << read.error().chain_text();
    }

    std::atomic<UnlockPrompt::Clock::rep> now_{UnlockPrompt::Clock::duration(24h).count()};
};

// A prompt nobody answers: a minute of reads raises it once, holds no call
// and no thread, and once answered with the password the next read
// succeeds without a second prompt.
TEST_F(UnlockPromptTest, AnOpenPromptIsRaisedOnceAndHoldsNoCall) {
    set_prompt_mode("never");
    ASSERT_EQ(get_blocking("station:open").value_or("failed"), "open-value");
    const std::size_t threads = process_threads();
    for (int i = 0; i < 100; ++i) {
        advance(600ms);
        expect_locked(get_blocking("adapter:locked"));
        if (i % 10 == 0) EXPECT_EQ(get_blocking("station:open").value_or("failed"), "open-value");
    }
    EXPECT_EQ(counts(), std::make_pair(1u, 1u));
    EXPECT_TRUE(UnlockPrompt::instance().prompt_open());

    // Neither writes nor deletes into the locked collection wait on it, nor
    // does the command key, which must not pass for absent and be replaced.
    auto write = set_blocking("adapter:new", "value");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "secure store write failed");
    EXPECT_TRUE(is_locked(write.error())) << write.error().chain_text();
    auto removed = delete_blocking("adapter:locked");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(is_locked(removed.error())) << removed.error().chain_text();
    add_item("login", "command-p256", "stored-command-key");
    auto key = command_crypto::public_key_blocking();
    ASSERT_FALSE(key);
    EXPECT_TRUE(is_locked(key.error())) << key.error().chain_text();
    EXPECT_EQ(counts(), std::make_pair(1u, 1u));
    EXPECT_LE(process_threads(), threads + 1);

    call("CompletePrompts", g_variant_new("(b)", FALSE));
    ASSERT_TRUE(eventually([] { return !UnlockPrompt::instance().prompt_open(); }));
    EXPECT_EQ(get_blocking("adapter:locked").value_or("failed"), "locked-value");
    auto stored = set_blocking("adapter:new", "value");
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_EQ(get_blocking("adapter:new").value_or("failed"), "value");
    EXPECT_EQ(counts(), std::make_pair(1u, 1u));
}

// A cancelled prompt, and one that cannot be shown: the read that raised it
// fails as locked, and no prompt comes back until the back-off has passed
// or the service reports a change, after which the next read goes through.
TEST_F(UnlockPromptTest, AFailedPromptIsNotRaisedAgainWithinTheBackOff) {
    for (const char* mode : {"cancel", "fail"}) {
        SCOPED_TRACE(mode);
        advance(UnlockPrompt::kBackOff);  // past an earlier back-off
        set_prompt_mode(mode);
        const auto [unlocks, prompts] = counts();
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(eventually([] { return !UnlockPrompt::instance().prompt_open(); }));
        EXPECT_EQ(counts(), std::make_pair(unlocks + 1, prompts + 1));

        // The sync loop's pace, for all but the last second of the back-off.
        const auto step = 2s;
        for (auto waited = 0s; waited + step < UnlockPrompt::kBackOff; waited += step) {
            advance(step);
            expect_locked(get_blocking("adapter:locked"));
        }
        EXPECT_EQ(counts(), std::make_pair(unlocks + 1, prompts + 1));
        advance(2s);
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(eventually([] { return !UnlockPrompt::instance().prompt_open(); }));
        EXPECT_EQ(counts(), std::make_pair(unlocks + 2, prompts + 2));
    }

    // Unlocked by other means during the back-off: read at the next pass;
    // the change also ended the back-off.
    advance(2s);
    expect_locked(get_blocking("adapter:locked"));
    const auto [unlocks, prompts] = counts();
    set_locked("login", false);
    EXPECT_EQ(get_blocking("adapter:locked").value_or("failed"), "locked-value");
    EXPECT_EQ(counts(), std::make_pair(unlocks, prompts));
    set_locked("login", true);
    expect_locked(get_blocking("adapter:locked"));
    EXPECT_EQ(counts(), std::make_pair(unlocks + 1, prompts + 1));
}

// An answered prompt: the read that raised it fails as locked; the next
// one, once the answer arrived, reads the value.
TEST_F(UnlockPromptTest, APromptAnsweredWithThePasswordLetsTheNextReadThrough) {
    set_prompt_mode("accept");
    expect_locked(get_blocking("adapter:locked"));
    ASSERT_TRUE(eventually([] { return !UnlockPrompt::instance().prompt_open(); }));
    EXPECT_EQ(get_blocking("adapter:locked").value_or("failed"), "locked-value");
    EXPECT_EQ(counts(), std::make_pair(1u, 1u));
}

// The asynchronous forms the station's tasks use answer within their limit
// while a prompt is open, each on the one key-store worker.
TEST_F(UnlockPromptTest, TheStationsTasksAnswerAtOnceWhileAPromptIsOpen) {
    set_prompt_mode("never");
    runtime::Runtime rt(2);
    for (int i = 0; i < 20; ++i) {
        advance(2s);
        auto locked = rt.block_on(get("adapter:locked"));
        expect_locked(locked);
        EXPECT_EQ(rt.block_on(get("station:open")).value_or("failed"), "open-value");
    }
    EXPECT_EQ(counts(), std::make_pair(1u, 1u));
}

}  // namespace
}  // namespace zelmorant::credentials
