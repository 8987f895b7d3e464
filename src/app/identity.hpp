#pragma once

#include <filesystem>
#include <functional>

#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"

namespace zelmorant::app {

// Forgets the company: deletes "company_name", then "cloud_seen_at". The
// caller holds the database lock.
Status unlink_local(db::Database& db);

// Forgets the station: start at login off (a failure is only logged), every
// key-store secret of the station, its printers and queues, the identity
// settings and the log files. The caller holds the database lock for the
// whole call. The station's settings and key-store entries are all read
// before anything changes: a failed read ends the reset with nothing changed. A later
// key-store or database error ends the reset where it occurs; the steps
// before it stay done, and running it again finishes the rest.
Status reset_local_identity(const ShellServices& shell, db::Database& db);

// An action run under the database lock: `ran` is false when the lock was
// broken (and `status` then says so).
struct LockedAction {
    bool ran = false;
    Status status;
};

// unlink_local and reset_local_identity under the database lock on a
// blocking worker, for the tray and the page: the lock is held for the
// whole action, never across an await and never on the GUI thread.
runtime::Task<LockedAction> unlink_locked(StationState& state);
runtime::Task<LockedAction> reset_identity_locked(ShellServices shell, StationState& state);

// Removes every regular file (links followed) in `dir`, not entering
// subdirectories. True when the directory could be listed and no removal
// failed. Logs nothing.
bool cleanup_log_files(const std::filesystem::path& dir);

}  // namespace zelmorant::app
