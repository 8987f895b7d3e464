#pragma once

// The printer operations of the station commands: network, USB and Bluetooth
// printers, and the scans that offer devices as one-time selections.
//
// Every operation runs after execute has checked the command's expiry and
// opened its envelope. Each takes the database lock of StationState (it must
// outlive the operation), a copy of the claimed command and the opened
// payload, and ends in the command's result (a JSON object, keys sorted) or
// an error. A transport failure is an error that carries the TransportError
// (transport::transport_error finds it); the other failures are plain
// messages, among them "usb_selection_expired", "usb_identity_conflict",
// "bluetooth_selection_expired" and "bluetooth_identity_conflict".
// The database lock is taken for one statement or a short group of them and
// never held across an await, a printer write or a key-store call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "transport/usb/platform.hpp"

namespace zelmorant::station_commands {

// How long a scanned device stays on offer.
inline constexpr std::int64_t kSelectionLifetimeMs = 90'000;

// The current time in whole Unix milliseconds, as the scans and the
// selection consumers read it; the system clock unless a test installed
// another (nullptr restores it).
std::int64_t selection_now_ms();
void install_selection_clock(std::function<std::int64_t()> clock);

// --- Network printers ("wifi") ----------------------------------------------

// The payload of "add_wifi" and "edit_connection"; also read from the array
// form [name, host, port]. Port 0 reads but is no endpoint.
struct WifiConfig {
    std::optional<std::string> name;
    std::string host;
    std::uint16_t port = 0;
};
Result<WifiConfig> read_wifi_config(const json::Json& payload);

// Prints the test page on a TCP endpoint (5-second time-out).
runtime::Task<Status> test_endpoint(std::string endpoint, std::optional<std::uint64_t> paper_width_mm);

// "add_wifi": payload WifiConfig {"name"?, "host", "port"}; result
// {"adapter_id", "api_key", "name"}. A printer already known under the
// endpoint is taken over with its adapter id and stored key.
runtime::Task<Result<json::Json>> add_wifi(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload);
// "edit_connection": moves the command's printer to a new endpoint; result
// {"adapter_id"}.
runtime::Task<Result<json::Json>> edit_connection(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                  json::Json payload);

// --- USB printers -----------------------------------------------------------

// "usb_scan": retries the pending queue removals, then offers every USB
// device as a selection of the command's branch; result {"devices": [...]}.
runtime::Task<Result<json::Json>> usb_scan(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload);
runtime::Task<Result<json::Json>> scan_usb(Guarded<db::Database>& db, std::int64_t branch_id);

// "add_usb": payload UsbSelection {"selection_id"}; result
// {"adapter_id", "api_key", "name"}.
runtime::Task<Result<json::Json>> add_usb(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload);
// "edit_usb": moves the command's printer onto a selected device; result
// {"adapter_id", "name"}.
runtime::Task<Result<json::Json>> edit_usb(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload);

// Makes sure a queue serves the selected device and prints the test page
// through it; a queue created here is recorded for removal unless this
// succeeds.
runtime::Task<Result<transport::usb::PreparedUsbQueue>> prepare_and_test_usb(
    Guarded<db::Database>& db, db::UsbSelectionRow selection, std::optional<std::uint64_t> paper_width_mm);

// The printer that already stands for a USB device: the USB printer with the
// URI (first) or the queue, else any printer with the physical id. One hold
// of the lock.
Result<std::optional<db::PrinterRow>> existing_usb_printer(Guarded<db::Database>& db,
                                                           const std::optional<std::string>& usb_uri,
                                                           const std::string& queue_name,
                                                           const std::string& physical_id);

// --- Bluetooth printers -----------------------------------------------------

// "bluetooth_scan" and "bluetooth_discover" (the latter fails at once with
// "bluetooth_pairing_unavailable"); result {"devices": [...]}.
runtime::Task<Result<json::Json>> bluetooth_scan(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                 json::Json payload);
runtime::Task<Result<json::Json>> bluetooth_discover(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                     json::Json payload);
runtime::Task<Result<json::Json>> scan_bluetooth(Guarded<db::Database>& db, std::int64_t branch_id, bool discover);

// "add_bluetooth": payload BluetoothSelection {"selection_id"}; result
// {"adapter_id", "api_key", "name"}.
runtime::Task<Result<json::Json>> add_bluetooth(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                json::Json payload);

}  // namespace zelmorant::station_commands
