#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "lib/posix/directory.hpp"

namespace zelmorant::app {

// Forgets the company: deletes "company_name", then "cloud_seen_at". The
// caller holds the database lock.
Status unlink_local(db::Database& db);

// Forgets the station: start at login off (a failure is only logged), every
// key-store secret of the station, its printers and queues, the identity
// settings and the log files. The caller holds the database lock for the
// whole call. The station's settings and key-store entries are all read
// before anything changes: a failed read ends the reset with nothing
// changed. A later key-store or database error ends the reset where it
// occurs; the steps before it stay done, and running it again finishes the
// rest. An entry gone by the time of its delete counts as deleted.
Status reset_local_identity(const ShellServices& shell, db::Database& db);

// Whether each account had an entry, as read before the lock was taken.
using SecretPresence = std::map<std::string, bool>;
// The same, where `known` already tells the presence of some accounts:
// only the others are read.
Status reset_local_identity(const ShellServices& shell, db::Database& db, const SecretPresence& known);

// An action run under the database lock: `ran` is false when the lock was
// broken or the station is quitting (and `status` then says so).
struct LockedAction {
    bool ran = false;
    Status status;
};

// unlink_local on a blocking worker under the database lock, for the tray
// and the page: the lock is held for the whole action, never across an
// await and never on the GUI thread. Quitting waits for it.
runtime::Task<LockedAction> unlink_locked(StationState& state);

// The identity reset for the tray and the page, a person's action. Its
// presence reads come first, as a person's key-store calls without the
// lock: each may raise the keyring's dialog and wait for its answer. Then
// reset_local_identity runs with what they found on a blocking worker under
// the lock, and quitting waits for that part; a reset still at its reads
// when quitting is asked changes nothing.
runtime::Task<LockedAction> reset_identity_locked(ShellServices shell, StationState& state);

// Removes every regular file (links followed) in `dir`, not entering
// subdirectories. True when the directory could be listed and no removal
// failed; an entry that cannot be read while listing is skipped. Logs
// nothing.
bool cleanup_log_files(const std::filesystem::path& dir);

// The walk of cleanup_log_files over the names `next` reads from the
// listing of `dir` (tests give their own). Past kMaxUnreadableInARow
// unreadable entries in a row the listing is taken as unable to go on, and
// the result is false.
using EntryReader = std::function<posix::Directory::Next(std::string& name)>;
inline constexpr int kMaxUnreadableInARow = 16;
bool remove_regular_files(const std::filesystem::path& dir, const EntryReader& next);

}  // namespace zelmorant::app
