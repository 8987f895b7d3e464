// The keyring's own unlock dialog: the test executable is started inside
// tests/support/with-keyring-display (a private X server, D-Bus session and
// gnome-keyring, whose prompter shows its dialog on that server).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/uuid.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "support/keyring.hpp"
#include "support/prompter_windows.hpp"

namespace zelmorant::credentials {
namespace {

using namespace std::chrono_literals;

using testing::dialog_windows;
using testing::eventually;
using testing::output_of;

// Cancels the dialog open now (in window `window`, or the first visible
// one) and waits until it is gone.
void cancel_dialog() {
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = dialog_windows()).empty(); })) << "no dialog appeared";
    window = window.substr(0, window.find('\n'));
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window + " key --clearmodifiers Escape").c_str()), 0);
    ASSERT_TRUE(eventually([] { return !KeyringDialog::instance().dialog_open(); })) << "the dialog did not end";
    ASSERT_TRUE(eventually([] { return dialog_windows().empty(); }));
}

// A locked keyring shows its dialog once; Escape cancels it, and the reads
// of the back-off that follows fail as locked without a second dialog.
TEST(UnlockDialog, ACancelledDialogIsNotShownAgainWithinTheBackOff) {
    KeyringDialog::instance().reset();
    install_store(make_secret_service_store());
    const std::string account = "adapter:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(account, "kept"));
    ASSERT_EQ(testing::lock_keyring(), "");

    const auto first = get_blocking(account);
    ASSERT_FALSE(first);
    EXPECT_TRUE(is_locked(first.error())) << first.error().chain_text();
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);

    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = dialog_windows()).empty(); })) << "no dialog appeared";
    window = window.substr(0, window.find('\n'));
    // The read returned while the dialog is open, and holds no call.
    EXPECT_TRUE(KeyringDialog::instance().dialog_open());
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window + " key --clearmodifiers Escape").c_str()), 0);
    ASSERT_TRUE(eventually([] { return !KeyringDialog::instance().dialog_open(); })) << "the dialog did not end";
    ASSERT_TRUE(eventually([] { return dialog_windows().empty(); }));

    for (int i = 0; i < 10; ++i) {
        const auto again = get_blocking(account);
        ASSERT_FALSE(again);
        EXPECT_TRUE(is_locked(again.error())) << again.error().chain_text();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);
    EXPECT_EQ(dialog_windows(), "");

    // Unlocked by other means: the next read goes through.
    ASSERT_EQ(testing::unlock_keyring(), "");
    EXPECT_EQ(get_blocking(account).value_or("failed"), "kept");
    install_store(nullptr);
}

// Another program stores an item in the session collection every 5 s while
// the station reads at the sync loop's pace for 2 minutes (on the back-off's
// clock) and every dialog is cancelled: one dialog. Unlocked by other
// means, the next read succeeds.
TEST(UnlockDialog, OtherProgramsItemsDoNotBringTheDialogBack) {
    KeyringDialog::instance().reset();
    std::atomic<KeyringDialog::Clock::rep> now{KeyringDialog::Clock::duration(24h).count()};
    KeyringDialog::instance().set_clock(
        [&now] { return KeyringDialog::Clock::time_point(KeyringDialog::Clock::duration(now.load())); });
    install_store(make_secret_service_store());
    const std::string account = "adapter:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(account, "kept"));
    ASSERT_EQ(testing::lock_keyring(), "");

    int cancelled = 0;
    for (int second = 0; second < 120; ++second) {
        now += KeyringDialog::Clock::duration(1s).count();
        if (second % 5 == 0) {
            const std::string store =
                "printf other | secret-tool store --label=Other --collection=session program other n " +
                std::to_string(second);
            ASSERT_EQ(std::system(store.c_str()), 0);
            std::this_thread::sleep_for(100ms);  // its signals arrive
        }
        if (second % 2 != 0) continue;
        const auto read = get_blocking(account);
        ASSERT_FALSE(read);
        EXPECT_TRUE(is_locked(read.error())) << read.error().chain_text();
        if (KeyringDialog::instance().dialog_open()) {
            cancel_dialog();
            ++cancelled;
        }
    }
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);
    EXPECT_EQ(dialog_windows(), "");

    ASSERT_EQ(testing::unlock_keyring(), "");
    EXPECT_EQ(get_blocking(account).value_or("failed"), "kept");
    KeyringDialog::instance().set_clock({});
    install_store(nullptr);
}

}  // namespace
}  // namespace zelmorant::credentials
