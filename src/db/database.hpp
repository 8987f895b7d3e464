#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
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
    std::string queue_owner;  // "station" or "user"
    std::int64_t expires_at = 0;  // Unix milliseconds

    friend bool operator==(const UsbSelectionRow&, const UsbSelectionRow&) = default;
};

// A consumed Bluetooth device selection.
struct BluetoothSelectionRow {
    std::string selection_id;
    std::int64_t branch_id = 0;
    std::string physical_id;  // route text, e.g. "ble:..." or "classic:..."
    std::string name;
    std::string transport;  // "ble" or "classic"
    std::int64_t expires_at = 0;  // Unix milliseconds
    std::optional<std::string> fallback_endpoint;
    bool requires_pairing = false;

    friend bool operator==(const BluetoothSelectionRow&, const BluetoothSelectionRow&) = default;
};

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

    Status insert_wifi_printer(std::string_view id, std::string_view adapter_id,
                               std::string_view name, std::string_view endpoint);
    Status insert_bluetooth_printer(std::string_view id, std::string_view adapter_id,
                                    std::string_view name, std::string_view endpoint);
    Status insert_usb_printer_with_metadata(std::string_view id, std::string_view adapter_id,
                                            std::string_view name,
                                            const std::optional<std::string>& usb_uri,
                                            std::string_view endpoint,
                                            std::string_view queue_owner);

    Result<bool> update_wifi_printer(std::string_view adapter_id, std::string_view name,
                                     std::string_view endpoint);
    Result<bool> update_bluetooth_printer(std::string_view adapter_id, std::string_view name,
                                          std::string_view endpoint);
    Result<bool> update_usb_printer_with_metadata(std::string_view adapter_id,
                                                  std::string_view name,
                                                  const std::optional<std::string>& usb_uri,
                                                  std::string_view endpoint,
                                                  std::string_view queue_owner);

    Result<bool> disconnect_printer_by_adapter(std::string_view adapter_id);
    Result<bool> delete_printer_by_adapter(std::string_view adapter_id);

    // USB queue clean-ups.
    Result<std::vector<UsbCleanupRow>> pending_usb_cleanups();
    Status mark_usb_cleanup_pending(const std::optional<std::string>& usb_uri,
                                    std::string_view queue_name);
    Status clear_usb_cleanup(std::string_view queue_name);

    // Print jobs.
    Result<bool> accept_delivery(std::string_view delivery_id, std::string_view printer_id,
                                 const json::Json& payload);
    Result<std::optional<PrintJobRow>> claim_next_job(std::string_view printer_id,
                                                      std::uint32_t max_attempts);

    // Audit queue.
    Result<bool> enqueue_audit_event(const AuditQueueRow& row);
    Result<std::uint32_t> pending_audit_count(std::string_view adapter_id);
    Result<std::vector<AuditQueueRow>> pending_audit_events(std::string_view adapter_id,
                                                            std::uint32_t limit);

    // Device selections.
    Status store_usb_selection_with_metadata(std::string_view selection_id,
                                             std::int64_t branch_id,
                                             const std::optional<std::string>& usb_uri,
                                             std::string_view queue_name, std::string_view name,
                                             std::string_view queue_owner,
                                             std::int64_t expires_at);
    Status store_bluetooth_selection(
        std::string_view selection_id, std::int64_t branch_id, std::string_view physical_id,
        std::string_view name, std::string_view transport, std::int64_t expires_at,
        const std::optional<std::string>& fallback_endpoint, bool requires_pairing);
    Result<std::optional<UsbSelectionRow>> consume_usb_selection(std::int64_t branch_id,
                                                                 std::string_view selection_id,
                                                                 std::int64_t now);
    Result<std::optional<BluetoothSelectionRow>> consume_bluetooth_selection(
        std::int64_t branch_id, std::string_view selection_id, std::int64_t now);

    // The one connection, for the statements other modules run themselves
    // (execute with numbered parameters, prepare for row queries,
    // execute_batch). Only while the caller holds the database lock.
    sqlite::Connection& connection() { return conn_; }

private:
    explicit Database(sqlite::Connection conn) : conn_(std::move(conn)) {}

    Status ensure_column(std::string_view table, std::string_view column,
                         std::string_view definition);
    Status migrate();
    Status recover_interrupted_jobs();

    sqlite::Connection conn_;
};

}  // namespace zelmorant::db
