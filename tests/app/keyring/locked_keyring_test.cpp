// The key store's callers against a locked keyring: runs inside
// tests/support/with-keyring (a private D-Bus session with gnome-keyring, no
// display, so no unlock prompt can be answered).
#include <gtest/gtest.h>

#include <map>

#include "app/identity.hpp"
#include "app/link.hpp"
#include "app/shell_test_support.hpp"
#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/provisioning.hpp"
#include "credentials/credentials.hpp"
#include "support/keyring.hpp"

namespace zelmorant::app {
namespace {

using namespace shell_test;

constexpr const char* kStartPath = "/station-provisioning/start";

// A linked station with a printer, whose four secrets are in the real
// keyring; the keyring is locked once they are stored.
class LockedKeyringTest : public StationTest {
protected:
    void SetUp() override {
        credentials::install_store(credentials::make_secret_service_store());
        set_setting("station_id", kStationId);
        set_setting("company_name", "Tienda");
        add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
        ASSERT_TRUE(credentials::set_blocking("adapter:ad-1", "adapter-key"));
        ASSERT_TRUE(credentials::set_blocking(cloud::station_key_account(kStationId), kStationKey));
        ASSERT_TRUE(credentials::set_blocking(cloud::provisioning_account(kStationId), "provisioning-secret"));
        auto made = run(command_crypto::public_key());  // creates "command-p256"
        ASSERT_TRUE(made) << made.error().chain_text();
        public_key_ = *made;
        before_ = stored();
        for (const auto& [account, value] : before_) ASSERT_TRUE(value) << account;
        ASSERT_EQ(testing::lock_keyring(), "");
    }
    void TearDown() override {
        (void)testing::unlock_keyring();
        for (const auto& [account, value] : before_) (void)credentials::delete_blocking(account);
    }

    // The values of the station's accounts; nullopt for an absent one.
    static std::map<std::string, std::optional<std::string>> stored() {
        std::map<std::string, std::optional<std::string>> values;
        for (const std::string& account : {std::string("adapter:ad-1"), cloud::station_key_account(kStationId),
                                           cloud::provisioning_account(kStationId), std::string("command-p256")}) {
            auto value = credentials::get_optional_blocking(account);
            values[account] = value ? *value : std::optional<std::string>("read failed");
        }
        return values;
    }

    static void expect_locked_failure(const Error& error, const std::string& context) {
        EXPECT_EQ(error.message(), context);
        EXPECT_NE(error.chain_text().find("secure store locked"), std::string::npos) << error.chain_text();
    }

    std::map<std::string, std::optional<std::string>> before_;
    std::string public_key_;
};

// Each caller stops with the key store's failure; once the keyring is
// unlocked again every secret holds its old value.
TEST_F(LockedKeyringTest, EveryCallerReportsTheFailureAndNoSecretChanges) {
    // The command key: no new key is made over the stored one.
    auto public_key = run(command_crypto::public_key());
    ASSERT_FALSE(public_key);
    expect_locked_failure(public_key.error(), "secure store read failed");
    cloud::CloudCommand command;
    command.envelope.version = 1;
    auto opened = run(command_crypto::decrypt(command));
    ASSERT_FALSE(opened);
    expect_locked_failure(opened.error(), "secure store read failed");

    // The link start: no secret made or written, no request registered.
    auto begun = run(cloud::begin(env(), kStationId, "Zelmorant Station"));
    ASSERT_FALSE(begun);
    expect_locked_failure(begun.error(), "secure store read failed");
    LinkSeams seams;
    seams.environment = [] { return env(); };
    EXPECT_EQ(run(begin_link(shell_, *state_, seams)), tl::unexpected(std::string("La operación no pudo completarse")));
    EXPECT_TRUE(requests_to(kStartPath).empty());

    // The identity reset: nothing deleted, no table or setting touched.
    auto reset = run(reset_identity_locked(shell_, *state_));
    ASSERT_TRUE(reset.ran);
    ASSERT_FALSE(reset.status);
    expect_locked_failure(reset.status.error(), "secure store read failed");
    EXPECT_EQ(setting("station_id"), kStationId);
    EXPECT_EQ(setting("company_name"), "Tienda");
    EXPECT_EQ(count_rows("printer"), 1);
    EXPECT_EQ(autostart_->disabled, 0);

    ASSERT_EQ(testing::unlock_keyring(), "");
    EXPECT_EQ(stored(), before_);
    // Unlocked, the command key is the same one.
    auto again = run(command_crypto::public_key());
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(*again, public_key_);
}

}  // namespace
}  // namespace zelmorant::app
