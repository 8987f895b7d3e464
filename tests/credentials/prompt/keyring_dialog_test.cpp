// The keyring dialog's rules against the small fake Secret Service of
// tests/support/fake_secret_service.py, on this test's private session bus.
// Each test resets the fake and the rules, so the tests run in any order.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/runtime.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "support/dialog_clock.hpp"
#include "support/fake_secrets.hpp"

namespace zelmorant::credentials {
namespace {

using namespace std::chrono_literals;
namespace fake = testing::fake_secrets;
using fake::add_item;
using fake::call;
using fake::complete_prompts;
using fake::eventually;
using fake::set_locked;
using fake::set_prompt_mode;
using fake::settle;
using fake::stats;

// Unlock and Prompt calls the fake has answered.
std::pair<int, int> counts() {
    auto s = stats();
    return {s["unlock"], s["prompt"]};
}

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

bool dialog_closed() {
    return !KeyringDialog::instance().dialog_open();
}

class KeyringDialogTest : public ::testing::Test {
public:
    void SetUp() override {
        fake::reset("locked");
        settle();
        KeyringDialog::instance().reset();
        install_store(make_secret_service_store());
        clock_.install();
        add_item("login", "adapter:locked", "locked-value");
        add_item("other", "station:open", "open-value");
    }
    void TearDown() override {
        settle();
        testing::DialogClock::remove();
        KeyringDialog::instance().reset();
        install_store(nullptr);
    }
    void advance(KeyringDialog::Clock::duration by) { clock_.advance(by); }

    // The fake's login collection locked with its one item, and the
    // dialog's rules anew, between the cases of a test.
    static void start_over() {
        fake::reset("locked");
        settle();
        KeyringDialog::instance().reset();
        add_item("login", "adapter:locked", "locked-value");
    }

    // A read of the locked item fails as locked.
    static void expect_locked(const Result<std::string>& read) {
        ASSERT_FALSE(read) << "read " << *read;
        EXPECT_EQ(read.error().message(), "secure store read failed");
        EXPECT_TRUE(is_locked(read.error())) << read.error().chain_text();
    }
    static void expect_write_locked(const Status& write) {
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().message(), "secure store write failed");
        EXPECT_TRUE(is_locked(write.error())) << write.error().chain_text();
    }

    // A cancelled dialog: the back-off holds.
    void cancel_one() {
        set_prompt_mode("cancel");
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(eventually(dialog_closed));
        ASSERT_TRUE(KeyringDialog::instance().backing_off());
    }

    testing::DialogClock clock_;
    // A call that completed in time resumes its awaiter on rt_ from the
    // key-store worker, which may still be inside that hand-over when the
    // awaiter has returned: TearDown lets the worker pass it (settle) before
    // rt_ goes.
    runtime::Runtime rt_{2};
};

// A prompt nobody answers: a minute of reads raises it once, holds no call
// and no thread, and once answered with the password the next read
// succeeds without a second prompt.
TEST_F(KeyringDialogTest, AnOpenPromptIsRaisedOnceAndHoldsNoCall) {
    set_prompt_mode("never");
    ASSERT_EQ(get_blocking("station:open").value_or("failed"), "open-value");
    const std::size_t threads = process_threads();
    for (int i = 0; i < 100; ++i) {
        advance(600ms);
        expect_locked(get_blocking("adapter:locked"));
        if (i % 10 == 0) EXPECT_EQ(get_blocking("station:open").value_or("failed"), "open-value");
    }
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    EXPECT_TRUE(KeyringDialog::instance().dialog_open());

    // Neither writes nor deletes into the locked collection wait on it, nor
    // does the command key, which must not pass for absent and be replaced.
    expect_write_locked(set_blocking("adapter:new", "value"));
    auto removed = delete_blocking("adapter:locked");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(is_locked(removed.error())) << removed.error().chain_text();
    add_item("login", "command-p256", "stored-command-key");
    auto key = command_crypto::public_key_blocking();
    ASSERT_FALSE(key);
    EXPECT_TRUE(is_locked(key.error())) << key.error().chain_text();
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    EXPECT_LE(process_threads(), threads + 1);

    complete_prompts(false);
    ASSERT_TRUE(eventually(dialog_closed));
    EXPECT_EQ(get_blocking("adapter:locked").value_or("failed"), "locked-value");
    auto stored = set_blocking("adapter:new", "value");
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_EQ(get_blocking("adapter:new").value_or("failed"), "value");
    EXPECT_EQ(counts(), std::make_pair(1, 1));
}

// A cancelled prompt, and one that cannot be shown: the read that raised it
// fails as locked, and no prompt comes back until the back-off has passed.
TEST_F(KeyringDialogTest, AFailedPromptIsNotRaisedAgainWithinTheBackOff) {
    for (const char* mode : {"cancel", "fail"}) {
        SCOPED_TRACE(mode);
        advance(KeyringDialog::kBackOff);  // past an earlier back-off
        set_prompt_mode(mode);
        const auto [unlocks, prompts] = counts();
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(eventually(dialog_closed));
        EXPECT_EQ(counts(), std::make_pair(unlocks + 1, prompts + 1));

        // The sync loop's pace, for all but the last second of the back-off.
        const auto step = 2s;
        for (auto waited = 0s; waited + step < KeyringDialog::kBackOff; waited += step) {
            advance(step);
            expect_locked(get_blocking("adapter:locked"));
        }
        EXPECT_EQ(counts(), std::make_pair(unlocks + 1, prompts + 1));
        advance(2s);
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(eventually(dialog_closed));
        EXPECT_EQ(counts(), std::make_pair(unlocks + 2, prompts + 2));
    }
}

// An answered prompt: the read that raised it fails as locked; the next
// one, once the answer arrived, reads the value.
TEST_F(KeyringDialogTest, APromptAnsweredWithThePasswordLetsTheNextReadThrough) {
    set_prompt_mode("accept");
    expect_locked(get_blocking("adapter:locked"));
    ASSERT_TRUE(eventually(dialog_closed));
    EXPECT_EQ(get_blocking("adapter:locked").value_or("failed"), "locked-value");
    EXPECT_EQ(counts(), std::make_pair(1, 1));
}

// The asynchronous forms the station's tasks use answer within their limit
// while a prompt is open, each on the one key-store worker.
TEST_F(KeyringDialogTest, TheStationsTasksAnswerAtOnceWhileAPromptIsOpen) {
    set_prompt_mode("never");
    runtime::Runtime& rt = rt_;
    for (int i = 0; i < 20; ++i) {
        advance(2s);
        auto locked = rt.block_on(get("adapter:locked"));
        expect_locked(locked);
        EXPECT_EQ(rt.block_on(get("station:open")).value_or("failed"), "open-value");
    }
    EXPECT_EQ(counts(), std::make_pair(1, 1));
}

// After a cancel, only a change that can let the station's calls through
// ends the back-off: the next read then asks again (the login collection is
// locked again first, without a signal, where the change unlocked it).
TEST_F(KeyringDialogTest, OnlyAChangeThatCanLetTheCallsThroughEndsTheBackOff) {
    struct Case {
        const char* change;
        std::function<void()> make;
        bool unlocks;  // the change unlocked the login collection
        bool ends;
    };
    const Case cases[] = {
        {"an item stored in another collection", [] { call("StoreOther", g_variant_new("(s)", "other")); }, false,
         false},
        {"another program's prompt cancelled", [] { call("OtherPrompt"); }, false, false},
        {"a collection created that the default alias does not name",
         [] { call("CreateOther", g_variant_new("(s)", "second")); }, false, false},
        {"the login collection changed, still locked", [] { set_locked("login", true, "changed"); }, false, false},
        {"another collection unlocked", [] { set_locked("other", false); }, false, false},
        {"the login collection unlocked (Locked property changed)", [] { set_locked("login", false, "properties"); },
         true, true},
        {"the login collection unlocked (CollectionChanged, Locked read false)",
         [] { set_locked("login", false, "changed"); }, true, true},
        {"the default alias naming a new collection", [] { call("MakeDefault", g_variant_new("(s)", "new_keyring")); },
         false, true},
        {"a new owner of the service's name", [] { call("Reown"); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        start_over();
        cancel_one();
        // The rest of the back-off at the sync loop's pace: a change every
        // 5 s (made and seen), a read every 2 s.
        int asked = 0;
        for (int second = 0; second < 60; ++second) {
            advance(1s);
            if (second % 5 == 0) {
                c.make();
                settle();
                if (c.unlocks) set_locked("login", true, "none");
            }
            if (second % 2 == 0) {
                const auto before = counts();
                expect_locked(get_blocking("adapter:locked"));
                ASSERT_TRUE(eventually(dialog_closed));
                if (counts() != before) ++asked;
            }
        }
        // Each change that ends the back-off lets the next read ask once;
        // that dialog, cancelled too, starts the back-off anew.
        EXPECT_EQ(asked, c.ends ? 12 : 0);
    }
}

// A Prompt call that answers after its time-out: the dialog is dismissed
// before the back-off starts, so no second one ever stands beside it,
// whether the late dialog would have been cancelled or left open.
TEST_F(KeyringDialogTest, APromptThatAnswersTooLateIsDismissed) {
    for (const char* mode : {"never", "cancel"}) {
        SCOPED_TRACE(mode);
        start_over();
        set_prompt_mode(mode);
        call("SetPromptDelay", g_variant_new("(u)", 6000u));
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(eventually([] { return stats()["open"] == 0; }));
        EXPECT_EQ(stats()["dismiss"], 1);
        EXPECT_TRUE(KeyringDialog::instance().backing_off());
        std::this_thread::sleep_for(1500ms);  // the late answer arrives
        for (int i = 0; i < 20; ++i) {
            advance(2s);
            expect_locked(get_blocking("adapter:locked"));
        }
        EXPECT_EQ(counts(), std::make_pair(1, 1));

        // Past the back-off, one dialog again, never two at once.
        call("SetPromptDelay", g_variant_new("(u)", 0u));
        set_prompt_mode("never");
        advance(KeyringDialog::kBackOff);
        expect_locked(get_blocking("adapter:locked"));
        EXPECT_EQ(counts(), std::make_pair(2, 2));
        auto s = stats();
        EXPECT_EQ(s["open"], 1);
        EXPECT_EQ(s["max_open"], 1);
    }
}

// No keyring yet: a write asks the service to create the default one, shows
// that dialog once and fails at once as locked; reads of absent entries stay
// absent. 100 writes at the sync loop's pace after a cancel make one
// dialog; answered, the next write stores the value.
TEST_F(KeyringDialogTest, AMissingDefaultCollectionIsCreatedThroughOneDialog) {
    fake::reset("empty");
    settle();
    set_prompt_mode("cancel");
    // The tasks' forms, so that a write that waits on the dialog fails at its
    // limit instead of holding the test.
    runtime::Runtime& rt = rt_;
    for (int i = 0; i < 100; ++i) {
        advance(2s);
        ASSERT_NO_FATAL_FAILURE(expect_write_locked(rt.block_on(set("station:new", "value"))));
        EXPECT_EQ(rt.block_on(get_optional("station:new")).value_or("failed"), std::nullopt);
        ASSERT_TRUE(eventually(dialog_closed));
    }
    auto s = stats();
    ASSERT_EQ(s["create"], 1);
    ASSERT_EQ(s["prompt"], 1);

    // Past the back-off, left open: the tasks' calls answer within their
    // limit meanwhile, and the dialog's answer lets the next write through.
    set_prompt_mode("never");
    advance(KeyringDialog::kBackOff);
    auto written = rt.block_on(set("station:new", "value"));
    expect_write_locked(written);
    EXPECT_TRUE(KeyringDialog::instance().dialog_open());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rt.block_on(get_optional("station:new")).value_or("failed"), std::nullopt);
        expect_write_locked(rt.block_on(set("station:new", "value")));
    }
    EXPECT_EQ(stats()["create"], 2);
    complete_prompts(false);
    ASSERT_TRUE(eventually(dialog_closed));
    auto stored = rt.block_on(set("station:new", "value"));
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_EQ(rt.block_on(get_optional("station:new")).value_or("failed"), "value");
    EXPECT_EQ(stats()["create"], 2);
}

// A person's call (the link start) may ask during the back-off, where a
// background call may not; it waits for the dialog's answer without holding
// the key-store worker and, answered, goes on. It never raises a second
// dialog beside an open one, and cancelled it fails as its write.
TEST_F(KeyringDialogTest, APersonsCallMayAskAndWaitsForTheAnswer) {
    runtime::Runtime& rt = rt_;
    cancel_one();
    advance(2s);
    expect_locked(get_blocking("adapter:locked"));
    EXPECT_EQ(counts(), std::make_pair(1, 1));

    // Raised by the person's read during the back-off, answered later.
    set_prompt_mode("never");
    std::optional<Result<std::optional<std::string>>> read;
    std::atomic<bool> answered = false;
    std::thread reader([&] {
        read = rt.block_on(get_optional_in_person("adapter:locked"));
        answered = true;
    });
    ASSERT_TRUE(eventually([] { return KeyringDialog::instance().dialog_open(); }));
    // Meanwhile the worker answers others.
    EXPECT_EQ(rt.block_on(get("station:open")).value_or("failed"), "open-value");
    EXPECT_FALSE(answered);
    complete_prompts(false);
    reader.join();
    ASSERT_TRUE(*read) << read->error().chain_text();
    EXPECT_EQ(**read, std::optional<std::string>("locked-value"));
    EXPECT_EQ(counts(), std::make_pair(2, 2));

    // A dialog a background read opened: the person's write waits on it.
    set_locked("login", true, "none");
    expect_locked(get_blocking("adapter:locked"));
    EXPECT_EQ(counts(), std::make_pair(3, 3));
    std::optional<Status> written;
    std::thread writer([&] { written = rt.block_on(set_in_person("adapter:new", "value")); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counts(), std::make_pair(3, 3));
    complete_prompts(true);
    writer.join();
    expect_write_locked(*written);
    EXPECT_EQ(stats()["max_open"], 1);
}

// No keyring yet, the link start's writes: the person's write raises the
// new keyring's dialog, waits for it and, answered, stores its value.
TEST_F(KeyringDialogTest, APersonsWriteWaitsForTheNewKeyring) {
    fake::reset("empty");
    settle();
    runtime::Runtime& rt = rt_;
    set_prompt_mode("cancel");
    // A background write, cancelled.
    ASSERT_NO_FATAL_FAILURE(expect_write_locked(rt.block_on(set("station:new", "value"))));
    ASSERT_TRUE(eventually(dialog_closed));
    set_prompt_mode("never");
    std::optional<Status> written;
    std::thread writer([&] { written = rt.block_on(set_in_person("station:new", "value")); });
    ASSERT_TRUE(eventually([] { return KeyringDialog::instance().dialog_open(); }));
    EXPECT_EQ(rt.block_on(get_optional("station:new")).value_or("failed"), std::nullopt);
    complete_prompts(false);
    writer.join();
    ASSERT_TRUE(*written) << written->error().chain_text();
    EXPECT_EQ(get_optional_blocking("station:new").value_or("failed"), "value");
    EXPECT_EQ(stats()["create"], 2);
}

// A dialog answered at once, before the call that raised it has returned:
// each person's call sees it answered and reads the value.
TEST_F(KeyringDialogTest, APersonsCallSeesADialogThatIsAnsweredAtOnce) {
    runtime::Runtime& rt = rt_;
    set_prompt_mode("accept");
    int read = 0;
    for (int i = 0; i < 100; ++i) {
        set_locked("login", true, "none");
        auto value = rt.block_on(get_optional_in_person("adapter:locked"));
        if (value && *value == std::optional<std::string>("locked-value")) ++read;
    }
    EXPECT_EQ(read, 100);
    EXPECT_EQ(counts(), std::make_pair(100, 100));
    EXPECT_EQ(stats()["max_open"], 1);
}

// A dialog that can no longer be answered, its collection deleted or its
// prompter gone: it ends as cancelled (dismissed, the back-off starts) and
// the person's call that waited on it returns. A keyring that is no more is
// "no keyring yet" at the next ask: the person's write raises the new
// keyring's dialog once and, answered, stores its value.
TEST_F(KeyringDialogTest, ADialogThatCanNoLongerBeAnsweredEnds) {
    struct Case {
        const char* change;
        std::function<void()> make;
        bool keyring_gone;
    };
    const Case cases[] = {
        {"the collection deleted", [] { call("DeleteCollection", g_variant_new("(s)", "login")); }, true},
        {"the prompter gone", [] { call("DropPrompter"); }, false},
    };
    runtime::Runtime& rt = rt_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        start_over();
        set_prompt_mode("never");
        expect_locked(get_blocking("adapter:locked"));
        ASSERT_TRUE(KeyringDialog::instance().dialog_open());
        std::optional<Status> waited;
        std::thread person([&] { waited = rt.block_on(set_in_person("adapter:new", "value")); });
        std::this_thread::sleep_for(300ms);

        c.make();
        const bool ended = eventually(dialog_closed);
        if (!ended) complete_prompts(true);  // lets the person's call go
        person.join();
        ASSERT_TRUE(ended) << "the dialog did not end";
        expect_write_locked(*waited);
        EXPECT_TRUE(KeyringDialog::instance().backing_off());
        ASSERT_TRUE(eventually([] { return stats()["open"] == 0; }));
        EXPECT_EQ(stats()["dismiss"], 1);

        // The background's calls raise none in the back-off.
        advance(2s);
        expect_write_locked(set_blocking("adapter:new", "value"));
        auto before = stats();
        EXPECT_EQ(before["prompt"], 1);

        // A person's write asks again: for a new keyring where the old one
        // is gone, else to unlock it.
        std::optional<Status> written;
        std::thread again([&] { written = rt.block_on(set_in_person("adapter:new", "value")); });
        const bool asked = eventually([] { return KeyringDialog::instance().dialog_open(); });
        complete_prompts(false);
        again.join();
        ASSERT_TRUE(asked);
        ASSERT_TRUE(*written) << written->error().chain_text();
        auto after = stats();
        EXPECT_EQ(after["create"], c.keyring_gone ? 1 : 0);
        EXPECT_EQ(after["unlock"], before["unlock"] + (c.keyring_gone ? 0 : 1));
        EXPECT_EQ(after["prompt"], 2);
        EXPECT_EQ(after["max_open"], 1);
        EXPECT_EQ(get_blocking("adapter:new").value_or("failed"), "value");
    }
}

}  // namespace
}  // namespace zelmorant::credentials
