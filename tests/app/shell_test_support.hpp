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
#include "cloud/test_seam.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "credentials/credentials.hpp"
#include "lib/sqlite/connection.hpp"
#include "support/https_cloud.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app::shell_test {

inline constexpr const char* kStationId = "5f0c7f4e-3a51-4c39-9d7e-1b2c3d4e5f60";
inline constexpr const char* kStationKey = "station-secret";
inline constexpr const char* kSyncPath = "/station-agent/sync";
inline constexpr const char* kHeartbeatPath = "/printer-adapter/heartbeat";
inline constexpr const char* kAuditPath = "/printer-adapter/audit-events";

// One local cloud and one runtime for the whole test program.
inline testing::HttpsCloud& local_cloud() {
    static testing::HttpsCloud cloud;
    return cloud;
}
inline runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(4);
    return rt;
}

// Keeps spawned tasks for the test to run.
struct FakeSpawner final : TaskSpawner {
    void spawn(std::string name, runtime::Task<void> task) override {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
        tasks.push_back(std::move(task));
    }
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

struct FakeWindow final : MainWindow {
    void hide_after_link() override { ++hidden; }
    void show_main_window() override { ++shown; }
    std::atomic<int> hidden = 0;
    std::atomic<int> shown = 0;
};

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

struct FakeDataDirectory final : DataDirectory {
    Result<std::filesystem::path> path() override {
        if (!dir) return fail("no user data directory");
        return *dir;
    }
    std::optional<std::filesystem::path> dir;
};

// A station database in a temp dir, the local cloud trusted, an in-memory
// key store, and fakes for the shell's services.
class StationTest : public ::testing::Test {
protected:
    StationTest() : trust_(cloud::test_seam::ClientOverrides{local_cloud().ca_pem(), {}, {}}) {
        local_cloud().clear();
        credentials::install_store(store_);
        credentials::reset_warning_time();
        auto db = db::Database::open(db_path());
        if (!db) throw std::runtime_error(db.error().message());
        state_ = std::make_unique<StationState>(std::move(*db));
        data_dir_->dir = dir_.path();
        shell_ = ShellServices{spawner_, nullptr, autostart_, window_, data_dir_};
    }
    // Unstarted tasks may hold the state; they go first.
    ~StationTest() override {
        spawner_->take();
        credentials::install_store(nullptr);
    }

    static config::Environment env() { return {local_cloud().url(), "https://app.invalid"}; }
    static testing::HttpsCloud& cloud() { return local_cloud(); }
    template <class T>
    static T run(runtime::Task<T> task) {
        return test_runtime().block_on(std::move(task));
    }

    std::filesystem::path db_path() const { return dir_ / "station.sqlite"; }

    std::optional<std::string> setting(const std::string& key) {
        auto value = state_->db.with([&](db::Database& db) { return db.setting(key); });
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }
    void set_setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(state_->db.with([&](db::Database& db) { return db.set_setting(key, value); }));
    }
    // Runs SQL on the database file through a second connection.
    void sql(const std::string& text) {
        auto conn = sqlite::Connection::open(db_path().string(), sqlite::Connection::kReadWrite);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch(text)) << text;
    }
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
    void poison_database() {
        (void)state_->db.with([](db::Database&) -> int { throw std::runtime_error("holder failed"); });
    }
    void set_key(const std::string& account, const std::string& value) {
        ASSERT_TRUE(credentials::set_blocking(account, value).has_value());
    }
    // Stored station id, company name and station key.
    void link(const std::string& company = "Tienda Central") {
        set_setting("station_id", kStationId);
        set_setting("company_name", company);
        set_key(cloud::station_key_account(kStationId), kStationKey);
    }
    // A network printer; `created` orders the printers.
    void add_printer(const std::string& id, std::optional<std::string> adapter_id, const std::string& created,
                     const std::string& availability = "ready") {
        const std::string adapter = adapter_id ? "'" + *adapter_id + "'" : "NULL";
        sql("INSERT INTO printer(id,adapter_id,name,connection,endpoint,physical_id,availability,created_at) "
            "VALUES ('" +
            id + "'," + adapter + ",'" + id + "','wifi','10.0.0.1:9100','" + id + ":9100','" + availability + "','" +
            created + "')");
        if (adapter_id) set_key("adapter:" + *adapter_id, "key-" + *adapter_id);
    }
    std::vector<testing::CloudRequest> requests(const std::string& path) {
        std::vector<testing::CloudRequest> out;
        for (auto& r : cloud().requests())
            if (r.path == path) out.push_back(std::move(r));
        return out;
    }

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
    static testing::CloudReply sync_reply(std::vector<std::string> command_ids = {},
                                          std::optional<std::string> company = std::nullopt) {
        json::Json commands = json::Json::array();
        for (const auto& id : command_ids) commands.push_back(command_json(id));
        json::Json body{{"commands", commands}};
        if (company) body["company_name"] = *company;
        return testing::CloudReply::json(200, body);
    }

    cloud::test_seam::ScopedClientOverrides trust_;
    testing::TempDir dir_;
    std::shared_ptr<credentials::MemoryKeyStore> store_ = std::make_shared<credentials::MemoryKeyStore>();
    std::unique_ptr<StationState> state_;
    std::shared_ptr<FakeSpawner> spawner_ = std::make_shared<FakeSpawner>();
    std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
    std::shared_ptr<FakeStartAtLogin> autostart_ = std::make_shared<FakeStartAtLogin>();
    std::shared_ptr<FakeDataDirectory> data_dir_ = std::make_shared<FakeDataDirectory>();
    ShellServices shell_;
};

}  // namespace zelmorant::app::shell_test
