#pragma once

// The station against a keyring service of its own (the real one or the
// fake), for the suites that run inside one of the keyring wrappers.
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/page_commands.hpp"
#include "app/shell_test_support.hpp"
#include "cloud/provisioning.hpp"

namespace zelmorant::app::shell_test {

// Keeps the URLs a link start opens.
struct FakeOpener final : UrlOpener {
    Status open(const std::string& url) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        return {};
    }
    std::mutex mutex;
    std::vector<std::string> urls;
};

// A station for the identity reset: linked, with a printer whose adapter's
// key is one of the secrets accounts() names; each test stores them.
class ResetStationTest : public StationTest {
protected:
    // The station linked to "Tienda", with network printer "p1" of adapter
    // "ad-1".
    void link_with_printer() {
        set_setting("station_id", kStationId);
        set_setting("company_name", "Tienda");
        auto printer = network_printer("p1", "ad-1", "2024-01-01 00:00:01");
        printer.adapter_key.reset();
        add_printer(printer);
    }
    static std::vector<std::string> accounts() {
        return {"adapter:ad-1", cloud::station_key_account(kStationId), cloud::provisioning_account(kStationId),
                "command-p256"};
    }
    // The station as link_with_printer() made it, its start at login kept.
    void expect_still_linked() {
        EXPECT_EQ(setting("station_id"), kStationId);
        EXPECT_EQ(setting("company_name"), "Tienda");
        EXPECT_EQ(count_rows("printer"), 1);
        EXPECT_EQ(autostart_->disabled, 0);
    }
    // What a completed reset changed: no identity, no printer, no start at
    // login.
    void expect_reset_done() {
        EXPECT_FALSE(setting("station_id"));
        EXPECT_FALSE(setting("company_name"));
        EXPECT_EQ(count_rows("printer"), 0);
        EXPECT_EQ(autostart_->disabled, 1);
    }
    // The reset from the page, running until the test answers its dialog.
    std::future<PageAnswer> reset_from_page() {
        return std::async(std::launch::async, [this] { return run(reset_identity(shell_, *state_)); });
    }
};

}  // namespace zelmorant::app::shell_test
