#include "app/identity.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "app/settings_keys.hpp"
#include "app/sync_loop.hpp"
#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/provisioning.hpp"
#include "common/log.hpp"
#include "credentials/credentials.hpp"

namespace zelmorant::app {
namespace {

// Whether the account has an entry (a locked one is a failure, not
// absence). Runs on a blocking worker under the database lock; each store
// call is bounded, so a stalled store cannot keep the lock for longer than
// its limit.
Result<bool> secret_present(const std::string& account) {
    return credentials::bounded_blocking<bool>(credentials::Operation::ReadOptional,
                                               [account] { return credentials::has_entry_blocking(account); });
}

Status delete_secret(const std::string& account) {
    return credentials::bounded_blocking<void>(credentials::Operation::Delete,
                                               [account] { return credentials::delete_blocking(account); });
}

// The station's accounts, in the order of their deletion.
Result<std::vector<std::string>> station_accounts(db::Database& db) {
    auto station_id = db.setting(kStationIdSetting);
    if (!station_id) return fail(std::move(station_id.error()));
    auto adapter_ids = db.adapter_ids();
    if (!adapter_ids) return fail(std::move(adapter_ids.error()));
    std::vector<std::string> accounts;
    for (const auto& adapter_id : *adapter_ids) accounts.push_back("adapter:" + adapter_id);
    if (*station_id) {
        accounts.push_back(cloud::station_key_account(**station_id));
        accounts.push_back(cloud::provisioning_account(**station_id));
    }
    accounts.emplace_back(command_crypto::kCommandKeyAccount);
    return accounts;
}

}  // namespace

Status unlink_local(db::Database& db) {
    if (auto deleted = db.delete_setting(kCompanyNameSetting); !deleted) return deleted;
    return db.delete_setting(kCloudSeenAtSetting);
}

Status reset_local_identity(const ShellServices& shell, db::Database& db) {
    auto accounts = station_accounts(db);
    if (!accounts) return fail(std::move(accounts.error()));
    // Every account is read before anything changes: a read that fails (a
    // locked keyring) ends the reset with nothing changed, start at login
    // included. The store's delete fails on an absent entry, hence the reads.
    std::vector<std::string> present;
    for (const auto& account : *accounts) {
        auto found = secret_present(account);
        if (!found) return fail(std::move(found.error()));
        if (*found) present.push_back(account);
    }

    Status autostart = fail("no start-at-login service");
    if (shell.start_at_login) autostart = shell.start_at_login->disable();
    if (!autostart)
        log::warn(kLogTarget, "could not disable automatic startup during identity reset",
                  {{"stage", std::string("station_identity_reset")},
                   {"code", std::string("autostart_disable_failed")},
                   {"certainty", std::string("not_sent")}});

    for (const auto& account : present)
        if (auto deleted = delete_secret(account); !deleted) return deleted;

    if (auto wiped = db.clear_station_tables(); !wiped) return wiped;
    for (auto key : {kStationIdSetting, kCompanyNameSetting, kCloudSeenAtSetting})
        if (auto deleted = db.delete_setting(key); !deleted) return deleted;

    if (auto owed = db.set_setting(kLogsCleanupPendingSetting, "1"); !owed) return owed;
    if (!shell.data_directory) return fail("application data directory unknown");
    auto data_dir = shell.data_directory->path();
    if (!data_dir) return fail(std::move(data_dir.error()));
    // Files left behind are removed at the next start, before logging begins.
    if (!cleanup_log_files(*data_dir / "logs")) return {};
    return db.delete_setting(kLogsCleanupPendingSetting);
}

static runtime::Task<LockedAction> locked_on_worker(StationState& state, std::function<Status(db::Database&)> action) {
    // The worker holds the lock for the whole action; nothing is awaited
    // meanwhile, and no runtime or GUI thread waits for it.
    auto job = [&state, action = std::move(action)] {
        LockedAction outcome;
        auto done = state.db.with([&](db::Database& db) {
            outcome.ran = true;
            return action(db);
        });
        if (!done) outcome.status = fail(std::move(done.error()));
        return outcome;
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<LockedAction> unlink_locked(StationState& state) {
    co_return co_await locked_on_worker(state, [](db::Database& db) { return unlink_local(db); });
}

runtime::Task<LockedAction> reset_identity_locked(ShellServices shell, StationState& state) {
    co_return co_await locked_on_worker(
        state, [shell = std::move(shell)](db::Database& db) { return reset_local_identity(shell, db); });
}

bool cleanup_log_files(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    bool complete = true;
    for (const fs::directory_iterator end; it != end;) {
        std::error_code type_ec;
        if (fs::is_regular_file(it->path(), type_ec)) {  // follows links
            std::error_code remove_ec;
            fs::remove(it->path(), remove_ec);
            if (remove_ec) complete = false;
        }
        // The walk cannot go past an entry it fails to read; what it did not
        // reach is left for the next start.
        it.increment(ec);
        if (ec) return false;
    }
    return complete;
}

}  // namespace zelmorant::app
