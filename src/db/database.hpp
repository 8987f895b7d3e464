#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "lib/sqlite/connection.hpp"

namespace zelmorant::db {

// A printer bound to this station (table `printer`).
struct PrinterRow {
    std::string id;
    std::optional<std::string> adapter_id;
    std::string name;
    std::string connection;  // "wifi", "usb" or "bluetooth"
    std::string endpoint;    // host:port, CUPS queue name or Bluetooth route
    std::optional<std::string> branch_name;
    std::string availability;  // "ready", "disconnected" or "offline"
    std::optional<std::string> usb_uri;
    std::optional<std::string> usb_queue_owner;  // "station" or "user"
    bool usb_cleanup_pending = false;

    friend bool operator==(const PrinterRow&, const PrinterRow&) = default;
};

// One print job as the claim returns it (table `print_job`).
struct PrintJobRow {
    std::string delivery_id;
    std::string printer_id;
    std::string payload;  // compact JSON text
    std::string state;
    std::uint32_t attempts = 0;
    bool transmission_started = false;

    friend bool operator==(const PrintJobRow&, const PrintJobRow&) = default;
};

// One queued audit event (table `audit_queue`); written by the insert and
// returned by the pending scan.
struct AuditQueueRow {
    std::string event_id;
    std::string adapter_id;
    std::optional<std::string> delivery_id;
    std::optional<std::string> correlation_id;
    std::string event_type;
    std::string payload;  // a JSON object as compact text
    std::string occurred_at;
    std::string source = "station";
    std::optional<std::string> state;
    std::string stage;
    std::uint32_t attempt = 1;
    std::optional<std::string> error_code;
    std::optional<std::string> certainty;
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::string> adapter_version;
    std::optional<std::string> station_version;
    std::optional<std::string> station_id;
    std::optional<std::string> trace_id;
    std::uint32_t sync_attempts = 0;  // read only: the insert never writes it

    friend bool operator==(const AuditQueueRow&, const AuditQueueRow&) = default;
};

// A CUPS queue the station created and still has to remove (table `usb_cleanup`).
struct UsbCleanupRow {
    std::optional<std::string> usb_uri;
    std::string queue_name;

    friend bool operator==(const UsbCleanupRow&, const UsbCleanupRow&) = default;
};

// A consumed USB device selection.
struct UsbSelectionRow {
    std::string selection_id;
    std::int64_t branch_id = 0;
    std::optional<std::string> usb_uri;
    std::string queue_name;
    std::string name;
    std::string queue_owner;      // "station" or "user"
    std::int64_t expires_at = 0;  // Unix milliseconds

    friend bool operator==(const UsbSelectionRow&, const UsbSelectionRow&) = default;
};

// A consumed Bluetooth device selection.
struct BluetoothSelectionRow {
    std::string selection_id;
    std::int64_t branch_id = 0;
    std::string physical_id;  // route text, e.g. "ble:..." or "classic:..."
    std::string name;
    std::string transport;        // "ble" or "classic"
    std::int64_t expires_at = 0;  // Unix milliseconds
    std::optional<std::string> fallback_endpoint;
    bool requires_pairing = false;

    friend bool operator==(const BluetoothSelectionRow&, const BluetoothSelectionRow&) = default;
};

// A delivery as the fetch lists it, handed to the accept step.
struct ListedDelivery {
    std::string_view delivery_id;
    const json::Json& payload;
};

// Builds the audit event of a job step while the step runs (it may read the
// database, e.g. the setting "station_id"); an error fails the event.
using DeliveryEvent = std::function<Result<AuditQueueRow>(std::string_view delivery_id)>;
using JobEvent = std::function<Result<AuditQueueRow>(const PrintJobRow& job)>;
using StepEvent = std::function<Result<AuditQueueRow>()>;

// An audit event to offer again later, with the reason it was not taken.
struct AuditReschedule {
    std::string event_id;
    std::string reason;
};

// What one retention run removed.
struct RetentionCounts {
    std::uint64_t payloads_cleared = 0;
    std::uint64_t events_deleted = 0;
};

// Synced audit rows are kept this long after their upload.
inline constexpr int kSyncedAuditRetentionDays = 30;

// The size the WAL file is cut back to whenever a checkpoint lets it start
// over (SQLite otherwise keeps it at its largest): what the automatic
// checkpoint lets it reach, 1000 pages of 4 KiB.
inline constexpr std::int64_t kWalSizeLimit = std::int64_t{4} * 1024 * 1024;
// Free pages the retention pass returns to the file system per hold of the
// database lock (1 MiB of 4 KiB pages).
inline constexpr std::uint32_t kFreePagesPerStep = 256;

// The audit event id of a job found interrupted at start: derived from the
// delivery id when it is a UUID (same input, same id), else a random one.
std::string recovery_event_id(std::string_view delivery_id);

// The station's database: one SQLite connection and every query on it.
// Synchronous; the owner serialises all use (it lives in a Guarded). Every
// failure is an Error carrying SQLite's message (and a sqlite::SqliteError
// payload when SQLite raised it).
class Database {
public:
    // Opens or creates the file (0600), applies the schema and the column
    // migrations, and marks jobs cut off while 'printing' as 'uncertain'.
    static Result<Database> open(const std::filesystem::path& path);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() = default;

    // Settings.
    Result<std::optional<std::string>> setting(std::string_view key);
    Status set_setting(std::string_view key, std::string_view value);
    Status delete_setting(std::string_view key);

    // Printers.
    Result<std::vector<PrinterRow>> printers();
    Result<std::optional<PrinterRow>> printer_by_adapter(std::string_view adapter_id);
    Result<std::optional<PrinterRow>> printer_by_physical_id(std::string_view physical_id);
    Result<std::optional<PrinterRow>> printer_by_usb(const std::optional<std::string>& usb_uri,
                                                     std::string_view endpoint);
    Result<std::optional<std::string>> usb_queue_owner(const std::optional<std::string>& usb_uri,
                                                       std::string_view endpoint);
    Result<std::vector<std::string>> adapter_ids();
    Result<std::uint32_t> pending_count(std::string_view printer_id);

    Status insert_wifi_printer(std::string_view id, std::string_view adapter_id, std::string_view name,
                               std::string_view endpoint);
    Status insert_bluetooth_printer(std::string_view id, std::string_view adapter_id, std::string_view name,
                                    std::string_view endpoint);
    // Inserts the printer and then sets its USB fields, in one transaction.
    Status insert_usb_printer_with_metadata(std::string_view id, std::string_view adapter_id, std::string_view name,
                                            const std::optional<std::string>& usb_uri, std::string_view endpoint,
                                            std::string_view queue_owner);

    Result<bool> update_wifi_printer(std::string_view adapter_id, std::string_view name, std::string_view endpoint);
    Result<bool> update_bluetooth_printer(std::string_view adapter_id, std::string_view name,
                                          std::string_view endpoint);
    Result<bool> update_usb_printer_with_metadata(std::string_view adapter_id, std::string_view name,
                                                  const std::optional<std::string>& usb_uri, std::string_view endpoint,
                                                  std::string_view queue_owner);

    Result<bool> disconnect_printer_by_adapter(std::string_view adapter_id);
    Result<bool> delete_printer_by_adapter(std::string_view adapter_id);

    // USB queue clean-ups.
    Result<std::vector<UsbCleanupRow>> pending_usb_cleanups();
    // Each writes the clean-up row and the printer's flag in one transaction.
    Status mark_usb_cleanup_pending(const std::optional<std::string>& usb_uri, std::string_view queue_name);
    Status clear_usb_cleanup(std::string_view queue_name);

    // Print jobs.
    Result<bool> accept_delivery(std::string_view delivery_id, std::string_view printer_id, const json::Json& payload);
    Result<std::optional<PrintJobRow>> claim_next_job(std::string_view printer_id, std::uint32_t max_attempts);

    // Job steps of the delivery cycle. Each is one transaction that writes a
    // job's state together with its audit event, so a crash leaves either
    // both or neither.

    // The accepts of one fetch: each delivery is inserted as a new job, or a
    // 'retryable_failed' job of this printer is set back to 'accepted'; each
    // delivery so accepted gets its event. Any failure undoes them all.
    // Returns how many were accepted.
    Result<std::uint32_t> accept_deliveries(std::string_view printer_id, const std::vector<ListedDelivery>& deliveries,
                                            const DeliveryEvent& accepted_event);
    // The job the claim takes next (oldest created_at, then insertion
    // order), read without changing it.
    Result<std::optional<PrintJobRow>> next_claimable_job(std::string_view printer_id, std::uint32_t max_attempts);
    // Claims the job ('printing', one more attempt) and queues its event.
    // None, with nothing written, when the job is no longer claimable; an
    // error, with nothing written, when the event cannot be queued.
    Result<std::optional<PrintJobRow>> claim_job(std::string_view delivery_id, std::string_view printer_id,
                                                 std::uint32_t max_attempts, const JobEvent& event);
    // Stores a job's final state and queues its event under a savepoint: an
    // event that cannot be queued leaves the state stored. An error: nothing
    // was stored. A value: the state is stored, and the value is the event's
    // result.
    Result<Status> finish_job(std::string_view delivery_id, std::string_view state, bool transmission_started,
                              const StepEvent& event);
    // A claim that ends at once in a final state (a payload that cannot be
    // rendered): claim_job and finish_job in one transaction, the event
    // built from the claimed row. None when the job is no longer claimable.
    Result<std::optional<Status>> claim_and_finish_job(std::string_view delivery_id, std::string_view printer_id,
                                                       std::uint32_t max_attempts, std::string_view state,
                                                       bool transmission_started, const JobEvent& event);
    // A job's state alone; a delivery id without a job is no error.
    Status set_job_state(std::string_view delivery_id, std::string_view state, bool transmission_started);

    // Retention, never run inside a job step: clears the payload of every
    // 'printed' or 'uncertain' job whose audit events are all synced (the row
    // stays, so its delivery stays a known duplicate) and deletes audit rows
    // synced more than kSyncedAuditRetentionDays ago. One transaction.
    Result<RetentionCounts> apply_retention();

    // The file's footprint, for the retention pass (never inside a job
    // step). A file made without incremental vacuum (by an earlier version)
    // is converted by one VACUUM, which also compacts it; true when this
    // call converted it, false when it was converted already.
    Result<bool> convert_to_incremental_vacuum();
    // Returns up to `max_pages` free pages to the file system (the file
    // shrinks at the next checkpoint). The free pages left.
    Result<std::uint64_t> release_free_pages(std::uint32_t max_pages);
    // Copies the WAL into the file and cuts the WAL to zero bytes.
    Status truncate_wal();

    // Audit queue.
    Result<bool> enqueue_audit_event(const AuditQueueRow& row);
    Result<std::uint32_t> pending_audit_count(std::string_view adapter_id);
    Result<std::vector<AuditQueueRow>> pending_audit_events(std::string_view adapter_id, std::uint32_t limit);
    // The upload's outcome for one batch, in one transaction: the events the
    // cloud took are synced, the others rescheduled with their reasons (one
    // more sync attempt, due again 30 seconds later). Any failure undoes all.
    Status record_audit_results(const std::vector<std::string>& synced,
                                const std::vector<AuditReschedule>& rescheduled);

    // Station commands: the local record of a claimed command. true when
    // the record was added ('processing'), false when it existed already.
    Result<bool> record_station_command(std::string_view command_id);
    Status set_station_command_state(std::string_view command_id, std::string_view state);

    // Empties the tables of jobs, audit events, commands, selections, queue
    // clean-ups and printers, in one transaction.
    Status clear_station_tables();

    // Device selections.
    Status store_usb_selection_with_metadata(std::string_view selection_id, std::int64_t branch_id,
                                             const std::optional<std::string>& usb_uri, std::string_view queue_name,
                                             std::string_view name, std::string_view queue_owner,
                                             std::int64_t expires_at);
    Status store_bluetooth_selection(std::string_view selection_id, std::int64_t branch_id,
                                     std::string_view physical_id, std::string_view name, std::string_view transport,
                                     std::int64_t expires_at, const std::optional<std::string>& fallback_endpoint,
                                     bool requires_pairing);
    Result<std::optional<UsbSelectionRow>> consume_usb_selection(std::int64_t branch_id, std::string_view selection_id,
                                                                 std::int64_t now);
    Result<std::optional<BluetoothSelectionRow>> consume_bluetooth_selection(std::int64_t branch_id,
                                                                             std::string_view selection_id,
                                                                             std::int64_t now);

    // The one connection, for tests and fixtures that inspect or prepare the
    // file. Only while the caller holds the database lock.
    sqlite::Connection& connection() { return conn_; }

private:
    explicit Database(sqlite::Connection conn) : conn_(std::move(conn)) {}

    Status ensure_column(std::string_view table, std::string_view column, std::string_view definition);
    Status migrate();
    Status recover_interrupted_jobs();
    // The guarded claim of one job and the re-read of its row; none when
    // the job is no longer claimable.
    Result<std::optional<PrintJobRow>> claim_and_reread(std::string_view delivery_id, std::string_view printer_id,
                                                        std::uint32_t max_attempts);
    Result<std::optional<PrintJobRow>> job(std::string_view delivery_id);
    Result<Status> finish_in_transaction(std::string_view delivery_id, std::string_view state,
                                         bool transmission_started, const StepEvent& event);

    sqlite::Connection conn_;
};

// The retention pass of the sync loop, run between job steps: apply_retention
// under one hold of the lock, then, each under a hold of its own, the
// one-time conversion of an earlier version's file, the release of the free
// pages in steps of kFreePagesPerStep and the truncation of the WAL, so the
// files shrink with the data.
Result<RetentionCounts> run_retention(Guarded<Database>& database);

}  // namespace zelmorant::db
