#pragma once

#include <filesystem>

#include "app/shell_services.hpp"
#include "common/error.hpp"
#include "db/database.hpp"

namespace zelmorant::app {

// Forgets the company: deletes "company_name", then "cloud_seen_at". The
// caller holds the database lock.
Status unlink_local(db::Database& db);

// Forgets the station: start at login off (a failure is only logged), every
// key-store secret of the station, its printers and queues, the identity
// settings and the log files. The caller holds the database lock for the
// whole call. A key-store or database error ends the reset where it occurs;
// the steps before it stay done, and running it again finishes the rest.
Status reset_local_identity(const ShellServices& shell, db::Database& db);

// Removes every regular file (links followed) in `dir`, not entering
// subdirectories. True when the directory could be listed and no removal
// failed. Logs nothing.
bool cleanup_log_files(const std::filesystem::path& dir);

}  // namespace zelmorant::app
