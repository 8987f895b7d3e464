// The identity reset against the keyring's dialog, with the small fake
// Secret Service of tests/support/fake_secret_service.py on this test's
// private session bus: the reset is a person's action, so its key-store
// calls may ask even during the back-off after a cancelled dialog, and wait
// for the answer without holding the database lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/identity.hpp"
#include "app/keyring_station.hpp"
#include "app/page_commands.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "support/fake_secrets.hpp"

namespace zelmorant::app {
namespace {

using namespace shell_test;
using namespace std::chrono_literals;
namespace fake = testing::fake_secrets;
using credentials::KeyringDialog;
using fake::eventually;
using fake::settle;

const std::string kPageError = "La operación no pudo completarse";

bool dialog_open() {
    return KeyringDialog::instance().dialog_open();
}

// A linked station with a printer, its four secrets in the fake's locked
// login collection, and the back-off of a cancelled dialog holding.
class ResetDialogTest : public ResetStationTest {
protected:
    void SetUp() override {
        fake::reset("locked");
        settle();
        KeyringDialog::instance().reset();
        credentials::install_store(credentials::make_secret_service_store());
        link_with_printer();
        for (const auto& account : accounts()) fake::add_item("login", account, "value of " + account);

        // A background read raises the dialog; cancelled, the back-off holds
        // and background calls raise none.
        fake::set_prompt_mode("cancel");
        auto read = credentials::get_blocking("command-p256");
        ASSERT_FALSE(read);
        ASSERT_TRUE(eventually([] { return !dialog_open(); }));
        ASSERT_TRUE(KeyringDialog::instance().backing_off());
        ASSERT_EQ(fake::stats()["prompt"], 1);
        fake::set_prompt_mode("never");
    }
    void TearDown() override {
        if (dialog_open()) fake::complete_prompts(true);
        settle();
        KeyringDialog::instance().reset();
        credentials::install_store(nullptr);
    }

    // The accounts still stored, read with the collection unlocked.
    static std::vector<std::string> stored() {
        fake::set_locked("login", false);
        settle();
        std::vector<std::string> found;
        for (const auto& account : accounts()) {
            auto value = credentials::get_optional_blocking(account);
            EXPECT_TRUE(value) << account << ": " << value.error().chain_text();
            if (value && *value) found.push_back(account);
        }
        return found;
    }
    void expect_unchanged() {
        expect_still_linked();
        EXPECT_EQ(stored(), accounts());
    }
    // While the reset waits on its dialog, the database is free.
    void expect_database_free() {
        auto summary = std::async(std::launch::async, [this] { return station_summary(*state_); });
        ASSERT_EQ(summary.wait_for(10s), std::future_status::ready) << "the reset holds the database lock";
        EXPECT_EQ(summary.get(), R"({"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false})");
    }
};

// During the back-off the reset's read raises one dialog and waits for it
// without the database lock. Answered, the reset completes; cancelled, it
// fails with the page's error and nothing has changed.
TEST_F(ResetDialogTest, DuringTheBackOffTheResetAsksOnceAndWaits) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered" : "cancelled");
        fake::set_locked("login", true);
        settle();
        const int prompts = fake::stats()["prompt"];
        auto reset = reset_from_page();
        ASSERT_TRUE(eventually(dialog_open));
        ASSERT_NO_FATAL_FAILURE(expect_database_free());
        EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(fake::stats()["prompt"], prompts + 1);
        fake::complete_prompts(!answered);
        ASSERT_EQ(reset.wait_for(30s), std::future_status::ready);
        const PageAnswer answer = reset.get();
        EXPECT_EQ(fake::stats()["max_open"], 1);
        if (!answered) {
            EXPECT_EQ(answer, tl::unexpected(kPageError));
            expect_unchanged();
            continue;
        }
        EXPECT_EQ(answer, "null");
        EXPECT_EQ(fake::stats()["prompt"], prompts + 1);
        expect_reset_done();
        EXPECT_TRUE(stored().empty());
    }
}

// "Salir" while the reset waits on its dialog: the station quits at once, and
// the reset, whose reads changed nothing, does not go on once answered. The
// station is as it was, linked with every key.
TEST_F(ResetDialogTest, QuittingDuringTheDialogLeavesTheStationAsItWas) {
    auto reset = std::async(std::launch::async, [this] { return run(reset_identity_locked(shell_, *state_)); });
    ASSERT_TRUE(eventually(dialog_open));
    int quits = 0;
    state_->quit.quit([&] { ++quits; });
    EXPECT_EQ(quits, 1);
    fake::complete_prompts(false);
    ASSERT_EQ(reset.wait_for(30s), std::future_status::ready);
    const LockedAction outcome = reset.get();
    EXPECT_FALSE(outcome.status);
    expect_unchanged();
}

}  // namespace
}  // namespace zelmorant::app
