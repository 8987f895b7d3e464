// No keyring yet, as on a fresh account with automatic login: runs inside
// tests/support/with-empty-keyring-display (a private X server, D-Bus
// session and gnome-keyring with an empty data directory, whose prompter
// asks for a new keyring's password on that server).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/keyring_station.hpp"
#include "app/link.hpp"
#include "app/shell_test_support.hpp"
#include "cloud/provisioning.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "support/dialog_clock.hpp"
#include "support/prompter_windows.hpp"

namespace zelmorant::app {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using credentials::KeyringDialog;

constexpr const char* kStartPath = "/station-provisioning/start";
constexpr const char* kNewPassword = "new-keyring-password";

using testing::answer_dialog;
using testing::dialog_window;
using testing::dialog_windows;
using testing::eventually;

int xdotool(const std::string& arguments) {
    return std::system(("xdotool " + arguments).c_str());
}

class NewKeyringTest : public StationTest {
protected:
    void SetUp() override {
        KeyringDialog::instance().reset();
        clock_.install();
        credentials::install_store(credentials::make_secret_service_store());
        shell_.url_opener = opener_;
        seams_.environment = [] { return env(); };
    }
    void TearDown() override {
        testing::DialogClock::remove();
        credentials::install_store(nullptr);
    }
    void advance(KeyringDialog::Clock::duration by) { clock_.advance(by); }

    static void expect_write_locked(const Status& write) {
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().message(), "secure store write failed");
        EXPECT_NE(write.error().chain_text().find("secure store locked"), std::string::npos)
            << write.error().chain_text();
    }

    testing::DialogClock clock_;
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    LinkSeams seams_;
};

// The station's first write shows "Choose password for new keyring" once
// and fails at once as locked; while it is open reads answer at once.
// Cancelled, 2 minutes of the sync loop's writes and reads raise no second
// dialog. A link start (the click) raises it again and, once a password is
// typed into it, stores its keys and registers the request without another
// click.
TEST_F(NewKeyringTest, TheFirstWriteAsksOnceAndTheLinkStartGoesOnOnceAnswered) {
    // The task's form: a write that waits on the dialog fails at its limit.
    ASSERT_NO_FATAL_FAILURE(expect_write_locked(run(credentials::set("adapter:first", "value"))));
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);
    const std::string first = dialog_window();
    ASSERT_FALSE(first.empty()) << "no dialog appeared";
    for (int i = 0; i < 5; ++i) {
        auto absent = run(credentials::get_optional(cloud::station_key_account(kStationId)));
        ASSERT_TRUE(absent) << absent.error().chain_text();
        EXPECT_EQ(*absent, std::nullopt);
    }
    EXPECT_TRUE(KeyringDialog::instance().dialog_open());
    ASSERT_EQ(xdotool("windowfocus --sync " + first + " key --clearmodifiers Escape"), 0);
    ASSERT_TRUE(eventually([] { return !KeyringDialog::instance().dialog_open(); })) << "the dialog did not end";
    ASSERT_TRUE(eventually([] { return dialog_windows().empty(); }));

    for (int pass = 0; pass < 60; ++pass) {
        advance(2s);
        expect_write_locked(run(credentials::set("adapter:first", "value")));
        auto absent = run(credentials::get_optional("adapter:first"));
        ASSERT_TRUE(absent) << absent.error().chain_text();
        EXPECT_EQ(*absent, std::nullopt);
    }
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);
    EXPECT_EQ(dialog_windows(), "");

    set_setting("station_id", kStationId);
    cloud().route("POST", kStartPath, testing::CloudReply::json(200, {{"request_id", "req-1"}}));
    std::optional<LinkAnswer> answer;
    std::thread click([&] { answer = run(begin_link(shell_, *state_, seams_)); });
    const std::string second = dialog_window();
    EXPECT_FALSE(second.empty()) << "the link start raised no dialog";
    if (!second.empty()) EXPECT_TRUE(answer_dialog(second, {kNewPassword, kNewPassword}));
    click.join();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 2u);
    EXPECT_EQ(requests_to(kStartPath).size(), 1u);
    EXPECT_EQ(spawner_->count(), 1u);
    EXPECT_EQ(opener_->urls.size(), 1u);
    for (const auto& account : {cloud::station_key_account(kStationId), cloud::provisioning_account(kStationId)}) {
        auto stored = credentials::get_optional_blocking(account);
        ASSERT_TRUE(stored) << stored.error().chain_text();
        EXPECT_TRUE(stored->has_value()) << account;
    }
}

}  // namespace
}  // namespace zelmorant::app
