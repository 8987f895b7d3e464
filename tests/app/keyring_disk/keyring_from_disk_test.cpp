// The station on a keyring read from disk and still locked, as after an
// automatic login: runs inside tests/support/with-keyring-display (a private
// X server, D-Bus session and gnome-keyring, whose prompter shows its
// dialogs on that server). The keys are written by a process of their own;
// the keyring daemon is then started again without unlocking, and this
// process, which has remembered nothing, is the station that starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/keyring_station.hpp"
#include "app/link.hpp"
#include "app/shell_test_support.hpp"
#include "cloud/client.hpp"
#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/provisioning.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "lib/secret/service.hpp"
#include "support/dialog_clock.hpp"
#include "support/keyring.hpp"
#include "support/prompter_windows.hpp"

namespace zelmorant::app {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using credentials::KeyringDialog;
using testing::answer_dialog;
using testing::dialog_window;
using testing::dialog_windows;
using testing::eventually;

constexpr const char* kStartPath = "/station-provisioning/start";
constexpr const char* kPublicKeyFile = "ZELMORANT_TEST_PUBLIC_KEY_FILE";

// The station's secrets other than the command key, and their values.
std::map<std::string, std::string> written_values() {
    return {{"adapter:ad-1", "adapter-key"},
            {cloud::station_key_account(kStationId), kStationKey},
            {cloud::provisioning_account(kStationId), "provisioning-secret"}};
}

// The items of an account, locked or not.
std::size_t items_of(const std::string& account) {
    const secret::Schema schema{"com.zelmorant.station.Credential", {"service", "account"}};
    auto paths = secret::search_items(schema, {{"service", std::string(credentials::kService)}, {"account", account}});
    if (!paths) return 0;
    return paths->unlocked.size() + paths->locked.size();
}

class KeyringFromDiskTest : public StationTest {
protected:
    void SetUp() override {
        KeyringDialog::instance().reset();
        clock_.install();
        seams_.environment = [] { return env(); };
        shell_.url_opener = opener_;
    }
    void TearDown() override {
        testing::DialogClock::remove();
        credentials::install_store(nullptr);
    }
    void advance(KeyringDialog::Clock::duration by) { clock_.advance(by); }

    // The keys written by another station process (this executable's
    // writing test), then the keyring daemon started again without
    // unlocking; the station's store of this process is made afterwards.
    void write_keys_and_restart() {
        const auto file = data_dir() / "public-key";
        const std::string command = std::string(kPublicKeyFile) + "=" + file.string() + " " +
                                    std::filesystem::read_symlink("/proc/self/exe").string() +
                                    " --gtest_also_run_disabled_tests"
                                    " --gtest_filter=KeyringFromDiskTest.DISABLED_WritesTheKeys >/dev/null";
        // NOLINTNEXTLINE(cert-env33-c, concurrency-mt-unsafe): a fixed command line of the test
        ASSERT_EQ(std::system(command.c_str()), 0) << "the keys were not written";
        std::ifstream in(file);
        ASSERT_TRUE(std::getline(in, public_key_));
        ASSERT_FALSE(public_key_.empty());
        ASSERT_EQ(testing::restart_keyring(false), "");
        ASSERT_TRUE(dialog_windows().empty());
        credentials::install_store(credentials::make_secret_service_store());
    }

    // Every key holds its written value, in one item each.
    void expect_keys_kept() {
        for (const auto& [account, value] : written_values()) {
            EXPECT_EQ(credentials::get_blocking(account).value_or("failed"), value) << account;
            EXPECT_EQ(items_of(account), 1u) << account;
        }
        EXPECT_EQ(command_crypto::public_key_blocking().value_or("failed"), public_key_);
        EXPECT_EQ(items_of("command-p256"), 1u);
    }

    static void expect_locked(const Error& error, const char* context) {
        EXPECT_EQ(error.message(), context);
        EXPECT_TRUE(credentials::is_locked(error)) << error.chain_text();
    }

    testing::DialogClock clock_;
    LinkSeams seams_;
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    std::string public_key_;
};

// The writing process: the station's own calls, on an unlocked keyring.
TEST_F(KeyringFromDiskTest, DISABLED_WritesTheKeys) {
    const char* file = std::getenv(kPublicKeyFile);  // NOLINT(concurrency-mt-unsafe): read before any thread
    ASSERT_NE(file, nullptr);
    credentials::install_store(credentials::make_secret_service_store());
    for (const auto& [account, value] : written_values()) ASSERT_TRUE(credentials::set_blocking(account, value));
    auto made = command_crypto::public_key_blocking();  // creates "command-p256"
    ASSERT_TRUE(made) << made.error().chain_text();
    std::ofstream(file) << *made << '\n';
}

// The reads fail as locked, never as absent, and raise one dialog;
// cancelled, the background's reads and the command key raise none in the
// back-off and nothing is written. A person's read asks again and, once
// the password is typed into the dialog, reads the written value.
TEST_F(KeyringFromDiskTest, ReadsAskOnceAndFindTheWrittenKeysOnceUnlocked) {
    ASSERT_NO_FATAL_FAILURE(write_keys_and_restart());

    auto optional = credentials::get_optional_blocking("adapter:ad-1");
    ASSERT_FALSE(optional) << "read " << optional->value_or("nothing");
    expect_locked(optional.error(), "secure store read failed");
    auto value = credentials::get_blocking(cloud::station_key_account(kStationId));
    ASSERT_FALSE(value) << "read " << *value;
    expect_locked(value.error(), "secure store read failed");
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);

    const std::string first = dialog_window();
    ASSERT_FALSE(first.empty()) << "no dialog appeared";
    // NOLINTNEXTLINE(cert-env33-c, concurrency-mt-unsafe): a fixed command line of the test
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + first + " key --clearmodifiers Escape").c_str()), 0);
    ASSERT_TRUE(eventually([] { return !KeyringDialog::instance().dialog_open(); })) << "the dialog did not end";
    ASSERT_TRUE(eventually([] { return dialog_windows().empty(); }));

    // The sync loop's pace for 2 minutes.
    for (int pass = 0; pass < 60; ++pass) {
        advance(2s);
        auto read = run(credentials::get_optional("adapter:ad-1"));
        ASSERT_FALSE(read);
        expect_locked(read.error(), "secure store read failed");
        auto key = run(command_crypto::public_key());
        ASSERT_FALSE(key) << "a command key " << *key;
        expect_locked(key.error(), "secure store read failed");
    }
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);
    EXPECT_EQ(dialog_windows(), "");
    EXPECT_EQ(items_of("command-p256"), 1u);

    std::optional<Result<std::optional<std::string>>> read;
    std::thread person([&] { read = run(credentials::get_optional_in_person("adapter:ad-1")); });
    const std::string second = dialog_window();
    EXPECT_FALSE(second.empty()) << "the person's read raised no dialog";
    if (!second.empty()) EXPECT_TRUE(answer_dialog(second, {testing::kKeyringPassword}));
    person.join();
    ASSERT_TRUE(*read) << read->error().chain_text();
    EXPECT_EQ(**read, std::optional<std::string>("adapter-key"));
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 2u);
    expect_keys_kept();
}

// A link start (a person's click) on that keyring: its read asks, and once
// the password is typed the link goes on with the stored keys, which it
// neither replaces nor doubles.
TEST_F(KeyringFromDiskTest, ALinkStartKeepsTheStoredKeys) {
    ASSERT_NO_FATAL_FAILURE(write_keys_and_restart());
    set_setting("station_id", kStationId);
    cloud().route("POST", kStartPath, testing::CloudReply::json(200, {{"request_id", "req-1"}}));

    std::optional<LinkAnswer> answer;
    std::thread click([&] { answer = run(begin_link(shell_, *state_, seams_)); });
    const std::string window = dialog_window();
    EXPECT_FALSE(window.empty()) << "the link start raised no dialog";
    if (!window.empty()) EXPECT_TRUE(answer_dialog(window, {testing::kKeyringPassword}));
    click.join();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 1u);
    const auto requests = requests_to(kStartPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto body = json::parse(requests.front().body);
    ASSERT_TRUE(body) << body.error().chain_text();
    EXPECT_EQ((*body)["credential_hash"], cloud::hash(kStationKey));
    EXPECT_EQ((*body)["provisioning_secret_hash"], cloud::hash("provisioning-secret"));
    expect_keys_kept();
}

// The keyring deleted while its unlock dialog is open: the station's dialog
// ends (its window closed), and the next ask, a person's write, shows the
// new keyring's dialog once and, answered, stores the value.
TEST_F(KeyringFromDiskTest, AKeyringDeletedWhileItsDialogIsOpenIsNoKeyringYetAtTheNextAsk) {
    ASSERT_NO_FATAL_FAILURE(write_keys_and_restart());
    auto read = credentials::get_optional_blocking("adapter:ad-1");
    ASSERT_FALSE(read);
    expect_locked(read.error(), "secure store read failed");
    ASSERT_FALSE(dialog_window().empty()) << "no dialog appeared";
    ASSERT_TRUE(KeyringDialog::instance().dialog_open());

    std::string error;
    GVariant* deleted = testing::keyring_detail::call("/org/freedesktop/secrets/collection/login",
                                                      "org.freedesktop.Secret.Collection", "Delete", nullptr, error);
    ASSERT_NE(deleted, nullptr) << error;
    g_variant_unref(deleted);
    EXPECT_TRUE(eventually([] { return !KeyringDialog::instance().dialog_open(); })) << "the dialog did not end";
    EXPECT_TRUE(eventually([] { return dialog_windows().empty(); })) << "its window stayed";
    EXPECT_TRUE(KeyringDialog::instance().backing_off());

    std::optional<Status> written;
    std::thread person([&] { written = run(credentials::set_in_person("adapter:ad-1", "new-adapter-key")); });
    const std::string window = dialog_window();
    EXPECT_FALSE(window.empty()) << "the person's write raised no dialog";
    if (!window.empty()) EXPECT_TRUE(answer_dialog(window, {"new-keyring-password", "new-keyring-password"}));
    person.join();
    ASSERT_TRUE(*written) << written->error().chain_text();
    EXPECT_EQ(KeyringDialog::instance().dialogs_shown(), 2u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "keyrings" /
                                        "Default_keyring.keyring"));
    EXPECT_EQ(credentials::get_blocking("adapter:ad-1").value_or("failed"), "new-adapter-key");
}

}  // namespace
}  // namespace zelmorant::app
