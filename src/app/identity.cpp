#include "app/identity.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/settings_keys.hpp"
#include "app/sync_loop.hpp"
#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/provisioning.hpp"
#include "common/log.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keyring_dialog.hpp"
#include "lib/posix/directory.hpp"

namespace zelmorant::app {
namespace {

// A person's call made under the database lock: it may raise the keyring's
// dialog (also during the back-off) but never waits for its answer, and each
// store call is bounded, so a stalled store cannot keep the lock for longer
// than its limit.
template <class T, class F>
Result<T> in_person_now(credentials::Operation operation, F job) {
    return credentials::bounded_blocking<T>(operation, [job = std::move(job)] {
        const credentials::AskedByPerson person;
        return job();
    });
}

// Whether the account has an entry (a locked one is a failure, not
// absence).
Result<bool> secret_present(const std::string& account) {
    return in_person_now<bool>(credentials::Operation::ReadOptional,
                               [account] { return credentials::has_entry_blocking(account); });
}

// Removes the entry. One that is gone already (the link task deletes the
// provisioning secret without the database lock) counts as removed.
Status delete_secret(const std::string& account) {
    auto deleted = in_person_now<void>(credentials::Operation::Delete,
                                       [account] { return credentials::delete_blocking(account); });
    if (!deleted && credentials::is_not_found(deleted.error())) return {};
    return deleted;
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

LockedAction quitting() {
    return {false, fail("the station is quitting")};
}

// `action` under the database lock on a blocking worker, as a change that
// quitting waits for. The lock is held for the whole action; nothing is
// awaited meanwhile, and no runtime or GUI thread waits for it.
runtime::Task<LockedAction> locked_change(StationState& state, std::function<Status(db::Database&)> action) {
    auto job = [&state, action = std::move(action)] {
        const QuitGate::Change change(state.quit);
        if (!change.started()) return quitting();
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

}  // namespace

Status unlink_local(db::Database& db) {
    if (auto deleted = db.delete_setting(kCompanyNameSetting); !deleted) return deleted;
    return db.delete_setting(kCloudSeenAtSetting);
}

Status reset_local_identity(const ShellServices& shell, db::Database& db) {
    return reset_local_identity(shell, db, {});
}

Status reset_local_identity(const ShellServices& shell, db::Database& db, const SecretPresence& known) {
    auto accounts = station_accounts(db);
    if (!accounts) return fail(std::move(accounts.error()));
    // Every account is known or read before anything changes: a read that
    // fails (a locked keyring) ends the reset with nothing changed, start at
    // login included. The store's delete fails on an absent entry, hence the
    // reads.
    std::vector<std::string> present;
    for (const auto& account : *accounts) {
        if (auto seen = known.find(account); seen != known.end()) {
            if (seen->second) present.push_back(account);
            continue;
        }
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

runtime::Task<LockedAction> unlink_locked(StationState& state) {
    co_return co_await locked_change(state, [](db::Database& db) { return unlink_local(db); });
}

runtime::Task<LockedAction> reset_identity_locked(ShellServices shell, StationState& state) {
    if (state.quit.quitting()) co_return quitting();
    // The accounts as they are now, under a short hold of the lock (on a
    // worker: another user may hold it for a while).
    std::optional<Result<std::vector<std::string>>> listed;
    auto read = co_await runtime::spawn_blocking([&state, &listed] {
        return state.db.with([&](db::Database& db) {
            listed = station_accounts(db);
            return Status{};
        });
    });
    if (!listed) co_return LockedAction{false, std::move(read)};
    if (!*listed) co_return LockedAction{true, fail(std::move(listed->error()))};

    // Their presence, as a person's calls without the lock: each may raise
    // the keyring's dialog and wait for its answer, holding no thread. A
    // failure ends the reset with nothing changed.
    SecretPresence known;
    for (auto& account : **listed) {
        auto found = co_await credentials::has_entry_in_person(account);
        if (!found) co_return LockedAction{true, fail(std::move(found.error()))};
        known[std::move(account)] = *found;
    }

    // The changes, under the lock for their whole run. The accounts are
    // listed again there: one added meanwhile is read then, without waiting.
    co_return co_await locked_change(state, [shell = std::move(shell), known = std::move(known)](db::Database& db) {
        return reset_local_identity(shell, db, known);
    });
}

bool cleanup_log_files(const std::filesystem::path& dir) {
    posix::Directory listing(dir);
    if (!listing) return false;
    return remove_regular_files(dir, [&listing](std::string& name) { return listing.next(name); });
}

bool remove_regular_files(const std::filesystem::path& dir, const EntryReader& next) {
    namespace fs = std::filesystem;
    bool complete = true;
    int unreadable_in_a_row = 0;
    for (std::string name;;) {
        const auto read = next(name);
        if (read == posix::Directory::Next::End) break;
        if (read == posix::Directory::Next::Unreadable) {
            // Skipped. A listing that fails again and again cannot go on:
            // what it did not reach stays for the next start.
            if (++unreadable_in_a_row >= kMaxUnreadableInARow) return false;
            continue;
        }
        unreadable_in_a_row = 0;
        const fs::path path = dir / name;
        std::error_code type_ec;
        if (fs::is_regular_file(path, type_ec)) {  // follows links
            std::error_code remove_ec;
            fs::remove(path, remove_ec);
            if (remove_ec) complete = false;
        }
    }
    return complete;
}

}  // namespace zelmorant::app
