/*
 * Builds a station for the shell tests: a StationState on the fixture's database beside the local
 * cloud, with fakes in place of the shell's services. Tests store settings, keys and printers
 * through the helpers, script the cloud's answers with sync_reply and run the code against
 * `state_` and `shell_`. The fixture keeps its own pointer to each fake, so a test can set it up
 * beforehand and read what it counted afterwards. Spawned tasks do not run by themselves: they
 * wait in the spawner until a test takes them or the fixture ends.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "cloud/provisioning.hpp"
#include "common/json.hpp"
#include "credentials/credentials.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::app::shell_test {

// Compared as exact text: the sync tests store the same id in upper case to stand for another
// station.
inline constexpr const char* kStationId = "5f0c7f4e-3a51-4c39-9d7e-1b2c3d4e5f60";
inline constexpr const char* kStationKey = "station-secret";
inline constexpr const char* kSyncPath = "/station-agent/sync";
inline constexpr const char* kHeartbeatPath = "/printer-adapter/heartbeat";
inline constexpr const char* kAuditPath = "/printer-adapter/audit-events";

// Keeps spawned tasks for the test to run.
struct FakeSpawner final : TaskSpawner {
    // Name and task go in under one lock, so names[i] belongs to tasks[i]. Nothing here starts the
    // task.
    void spawn(std::string name, runtime::Task<void> task) override {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
        tasks.push_back(std::move(task));
    }
    // Moving the vector out leaves the member empty, so count() is 0 again until the next spawn.
    // The result is built before the lock is released.
    std::vector<runtime::Task<void>> take() {
        std::lock_guard lock(mutex);
        names.clear();
        return std::move(tasks);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return tasks.size();
    }
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<runtime::Task<void>> tasks;
};

// The counters are atomic, so a test may read them while calls arrive on another thread.
struct FakeWindow final : MainWindow {
    void hide_after_link() override { ++hidden; }
    void show_main_window() override { ++shown; }
    std::atomic<int> hidden = 0;
    std::atomic<int> shown = 0;
};

// `disabled` goes up before `fails` is looked at, so a refused call is counted too.
struct FakeStartAtLogin final : StartAtLogin {
    Status enable() override { return {}; }
    Status disable() override {
        ++disabled;
        if (fails) return fail("autostart entry not removed");
        return {};
    }
    int disabled = 0;
    bool fails = false;
};

// With no `dir` the lookup fails. StationTest fills it in, so a test that wants the failure has to
// clear it.
struct FakeDataDirectory final : DataDirectory {
    Result<std::filesystem::path> path() override {
        if (!dir) return fail("no user data directory");
        return *dir;
    }
    std::optional<std::filesystem::path> dir;
};

// The station beside the local cloud, its shell state on the station's
// database, and fakes for the shell's services.
class StationTest : public testing::CloudStationFixture {
protected:
    // All members have their initial values before this body runs, so the fakes exist when
    // `shell_` is put together from them.
    StationTest() : state_(std::make_unique<StationState>(open())) {
        use_lock(state_->db);
        data_dir_->dir = data_dir();
        shell_ = ShellServices{spawner_, nullptr, autostart_, window_, data_dir_};
    }
    // Unstarted tasks may hold the state; they go first.
    ~StationTest() override { spawner_->take(); }

    // A failed read also gives nullopt, but it fails the test, so it cannot pass for a missing
    // setting.
    std::optional<std::string> setting(const std::string& key) {
        auto value = state_->db.with([&](db::Database& db) { return db.setting(key); });
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }
    // ASSERT_TRUE leaves only this helper: the calling test goes on, with the failure recorded.
    void set_setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(state_->db.with([&](db::Database& db) { return db.set_setting(key, value); }));
    }
    // A table name cannot be a bound parameter, so it is joined into the SQL; pass plain table
    // names only. A failure gives -1, which no real count can equal.
    std::int64_t count_rows(const std::string& table) {
        auto n = state_->db.with([&](db::Database& db) -> Result<std::int64_t> {
            auto stmt = db.connection().prepare("SELECT count(*) FROM " + table);
            if (!stmt) return fail(stmt.error());
            auto row = stmt->step();
            if (!row) return fail(row.error());
            return stmt->int64(0);
        });
        EXPECT_TRUE(n.has_value()) << table;
        return n ? *n : -1;
    }
    // Stored station id, company name and station key.
    void link(const std::string& company = "Tienda Central") {
        // The key's account is derived from the same id as the setting, so change both together or
        // the key will not be found.
        set_setting("station_id", kStationId);
        set_setting("company_name", company);
        set_key(cloud::station_key_account(kStationId), kStationKey);
    }
    // A network printer with its adapter key "key-<adapter id>"; `created`
    // orders the printers.
    static testing::PrinterSpec network_printer(const std::string& id, std::optional<std::string> adapter_id,
                                                const std::string& created, const std::string& availability = "ready") {
        // Adapter "ad-1" gets the key "key-ad-1"; without an adapter id there is no key either.
        std::optional<std::string> key;
        if (adapter_id) key = "key-" + *adapter_id;
        return {.id = id,
                .adapter_id = adapter_id,
                .availability = availability,
                .created_at = created,
                .adapter_key = key};
    }

    // The nonce follows the id, "n-boom" for "boom", so commands with different ids differ in
    // both.
    static json::Json command_json(const std::string& id, const std::string& operation = "test") {
        return {{"command_id", id},
                {"company_id", 7},
                {"station_id", kStationId},
                {"branch_id", 3},
                {"operation", operation},
                {"adapter_id", nullptr},
                {"nonce", "n-" + id},
                {"expires_at", "2030-01-01T00:00:00Z"},
                {"envelope",
                 {{"version", 1}, {"ephemeral_public_key", "AA"}, {"salt", "AA"}, {"iv", "AA"}, {"ciphertext", "AA"}}}};
    }
    // Without `company` the body has no company_name at all, which the loop treats differently
    // from an empty name. `commands` is an array even when there are none.
    static testing::CloudReply sync_reply(std::vector<std::string> command_ids = {},
                                          std::optional<std::string> company = std::nullopt) {
        json::Json commands = json::Json::array();
        for (const auto& id : command_ids) commands.push_back(command_json(id));
        json::Json body{{"commands", commands}};
        if (company) body["company_name"] = *company;
        return testing::CloudReply::json(200, body);
    }

    // Declared before the fakes and `shell_`, so it is destroyed after them.
    std::unique_ptr<StationState> state_;
    std::shared_ptr<FakeSpawner> spawner_ = std::make_shared<FakeSpawner>();
    std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
    std::shared_ptr<FakeStartAtLogin> autostart_ = std::make_shared<FakeStartAtLogin>();
    std::shared_ptr<FakeDataDirectory> data_dir_ = std::make_shared<FakeDataDirectory>();
    ShellServices shell_;
};

}  // namespace zelmorant::app::shell_test
