// The identity reset against the keyring's own unlock dialog: the test
// executable runs inside tests/support/with-keyring-display (a private X
// server, D-Bus session and gnome-keyring, whose prompter shows its dialog
// on that server).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/keyring_station.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "support/keyring.hpp"
#include "support/prompter_windows.hpp"

namespace zelmorant::app {
namespace {

using namespace shell_test;
using credentials::KeyringDialog;
using testing::dialog_window;
using testing::dialog_windows;
using testing::eventually;

const std::string kPageError = "La operación no pudo completarse";

int xdotool(const std::string& arguments) {
    return std::system(("xdotool " + arguments).c_str());
}

void wait_dialog_gone() {
    ASSERT_TRUE(eventually([] { return !KeyringDialog::instance().dialog_open(); })) << "the dialog did not end";
    ASSERT_TRUE(eventually([] { return dialog_windows().empty(); }));
}

// A linked station with a printer and its four secrets in the real
// keyring, locked; a background read's dialog was cancelled, so the
// back-off holds.
class ResetUnlockTest : public ResetStationTest {
protected:
    void SetUp() override {
        KeyringDialog::instance().reset();
        credentials::install_store(credentials::make_secret_service_store());
        link_with_printer();
        for (const auto& account : accounts()) ASSERT_TRUE(credentials::set_blocking(account, "value"));
        ASSERT_EQ(testing::lock_keyring(), "");

        ASSERT_FALSE(credentials::get_blocking("command-p256"));
        const std::string window = dialog_window();
        ASSERT_FALSE(window.empty()) << "no dialog appeared";
        ASSERT_EQ(xdotool("windowfocus --sync " + window + " key --clearmodifiers Escape"), 0);
        ASSERT_NO_FATAL_FAILURE(wait_dialog_gone());
        ASSERT_TRUE(KeyringDialog::instance().backing_off());
    }
    void TearDown() override {
        (void)testing::unlock_keyring();
        for (const auto& account : accounts()) (void)credentials::delete_blocking(account);
        KeyringDialog::instance().reset();
        credentials::install_store(nullptr);
    }
};

// The reset from the page during the back-off raises the dialog. Cancelled,
// the reset fails with the page's error and nothing has changed; asked
// again and answered with the password, the reset completes.
TEST_F(ResetUnlockTest, TheResetAsksDuringTheBackOffAndCompletesOnceAnswered) {
    auto cancelled = reset_from_page();
    std::string window = dialog_window();
    ASSERT_FALSE(window.empty()) << "the reset raised no dialog";
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 2u);
    ASSERT_EQ(xdotool("windowfocus --sync " + window + " key --clearmodifiers Escape"), 0);
    EXPECT_EQ(cancelled.get(), tl::unexpected(kPageError));
    ASSERT_NO_FATAL_FAILURE(wait_dialog_gone());
    expect_still_linked();

    auto answered = reset_from_page();
    window = dialog_window();
    ASSERT_FALSE(window.empty()) << "the reset raised no dialog";
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 3u);
    EXPECT_TRUE(testing::answer_dialog(window, {testing::kKeyringPassword}));
    EXPECT_EQ(answered.get(), "null");
    expect_reset_done();
    for (const auto& account : accounts())
        EXPECT_EQ(credentials::get_optional_blocking(account).value_or("failed"), std::nullopt) << account;
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 3u);
}

}  // namespace
}  // namespace zelmorant::app
