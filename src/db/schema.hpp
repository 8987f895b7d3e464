#pragma once

#include <array>
#include <string_view>

namespace zelmorant::db::schema {

// Tables and indexes of a fresh file, each created only when missing.
inline constexpr std::string_view kCreateBatch = R"sql(
CREATE TABLE IF NOT EXISTS setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS printer (
  id TEXT PRIMARY KEY,
  physical_id TEXT NOT NULL UNIQUE,
  adapter_id TEXT UNIQUE,
  name TEXT NOT NULL,
  connection TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  branch_name TEXT,
  availability TEXT NOT NULL DEFAULT 'offline',
  created_at TEXT NOT NULL,
  usb_uri TEXT,
  usb_queue_owner TEXT,
  usb_cleanup_pending INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS print_job (
  delivery_id TEXT PRIMARY KEY,
  printer_id TEXT NOT NULL REFERENCES printer(id),
  payload TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  transmission_started INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS print_job_printer_state_idx
  ON print_job(printer_id, state, created_at);
CREATE TABLE IF NOT EXISTS audit_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  adapter_id TEXT NOT NULL,
  delivery_id TEXT,
  correlation_id TEXT,
  event_type TEXT NOT NULL,
  payload TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'station',
  state TEXT,
  stage TEXT NOT NULL DEFAULT 'audit_sync',
  attempt INTEGER NOT NULL DEFAULT 1,
  error_code TEXT,
  certainty TEXT,
  bytes_sent INTEGER,
  adapter_version TEXT,
  station_version TEXT,
  station_id TEXT,
  trace_id TEXT,
  sync_attempts INTEGER NOT NULL DEFAULT 0,
  next_sync_at TEXT,
  last_sync_error TEXT,
  synced_at TEXT
);
CREATE TABLE IF NOT EXISTS station_command (
  command_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bluetooth_selection (
  selection_id TEXT PRIMARY KEY,
  branch_id INTEGER NOT NULL,
  physical_id TEXT NOT NULL,
  name TEXT NOT NULL,
  transport TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at TEXT,
  fallback_endpoint TEXT,
  requires_pairing INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS bluetooth_selection_expiry_idx
  ON bluetooth_selection(expires_at);
CREATE TABLE IF NOT EXISTS usb_selection (
  selection_id TEXT PRIMARY KEY,
  branch_id INTEGER NOT NULL,
  queue_name TEXT NOT NULL,
  name TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at TEXT,
  usb_uri TEXT,
  queue_owner TEXT NOT NULL DEFAULT 'user'
);
CREATE INDEX IF NOT EXISTS usb_selection_expiry_idx
  ON usb_selection(expires_at);
CREATE TABLE IF NOT EXISTS usb_cleanup (
  queue_name TEXT PRIMARY KEY,
  usb_uri TEXT,
  pending INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);
)sql";

// A column that files of earlier versions may lack.
struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    std::string_view definition;
};

// Columns added to older files, in this order, before the pending-audit index.
inline constexpr std::array<ColumnMigration, 20> kColumnMigrations{{
    {"printer", "usb_uri", "TEXT"},
    {"printer", "usb_queue_owner", "TEXT"},
    {"printer", "usb_cleanup_pending", "INTEGER NOT NULL DEFAULT 0"},
    {"usb_selection", "usb_uri", "TEXT"},
    {"usb_selection", "queue_owner", "TEXT NOT NULL DEFAULT 'user'"},
    {"audit_queue", "correlation_id", "TEXT"},
    {"audit_queue", "source", "TEXT NOT NULL DEFAULT 'station'"},
    {"audit_queue", "state", "TEXT"},
    {"audit_queue", "stage", "TEXT NOT NULL DEFAULT 'audit_sync'"},
    {"audit_queue", "attempt", "INTEGER NOT NULL DEFAULT 1"},
    {"audit_queue", "error_code", "TEXT"},
    {"audit_queue", "certainty", "TEXT"},
    {"audit_queue", "bytes_sent", "INTEGER"},
    {"audit_queue", "adapter_version", "TEXT"},
    {"audit_queue", "station_version", "TEXT"},
    {"audit_queue", "station_id", "TEXT"},
    {"audit_queue", "trace_id", "TEXT"},
    {"audit_queue", "sync_attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"audit_queue", "next_sync_at", "TEXT"},
    {"audit_queue", "last_sync_error", "TEXT"},
}};

inline constexpr std::string_view kCreatePendingAuditIndex =
    "CREATE INDEX IF NOT EXISTS audit_queue_pending_idx "
    "ON audit_queue(adapter_id, synced_at, next_sync_at, id)";

// Two partial indexes that keep the job claim and the due-audit scan off a
// sort of the whole backlog: each is read in its ORDER BY order and stops at
// its LIMIT. They cover exactly the rows those queries can return. The claim
// orders ties by rowid, which every index entry ends with.
inline constexpr std::string_view kCreateClaimIndex =
    "CREATE INDEX IF NOT EXISTS print_job_claim_idx "
    "ON print_job(printer_id, created_at) "
    "WHERE state IN ('accepted','retryable_failed')";
inline constexpr std::string_view kCreateDueAuditIndex =
    "CREATE INDEX IF NOT EXISTS audit_queue_due_idx "
    "ON audit_queue(adapter_id, id) WHERE synced_at IS NULL";
// Files of an earlier version have the claim index with a third column,
// delivery_id, which orders ties by delivery id; it is built again.
inline constexpr std::string_view kStaleClaimIndexProbe =
    "SELECT 1 FROM pragma_index_info('print_job_claim_idx') WHERE name='delivery_id'";
inline constexpr std::string_view kDropClaimIndex = "DROP INDEX IF EXISTS print_job_claim_idx";

// Retention: finished jobs whose payload is still stored, and synced events
// by upload time. Each holds only what retention has still to clear or
// delete; job claims and event inserts never touch them. (The unsynced
// events retention keeps payloads for come from audit_queue_due_idx.)
inline constexpr std::string_view kCreateRetentionIndex =
    "CREATE INDEX IF NOT EXISTS print_job_retention_idx "
    "ON print_job(state) WHERE state IN ('printed','uncertain') AND payload<>''";
inline constexpr std::string_view kCreateSyncedIndex =
    "CREATE INDEX IF NOT EXISTS audit_queue_synced_idx "
    "ON audit_queue(synced_at) WHERE synced_at IS NOT NULL";

inline constexpr ColumnMigration kRequiresPairing{"bluetooth_selection", "requires_pairing",
                                                  "INTEGER NOT NULL DEFAULT 0"};

}  // namespace zelmorant::db::schema
