#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "transport/printer_transport.hpp"

namespace zelmorant::station_commands {

// The time-out of a network printer's connect, writes and flush.
inline constexpr auto kTcpTimeout = std::chrono::seconds(5);

// A new transport for a stored printer, by its connection: "wifi" TCP to its
// endpoint (5 s), "bluetooth" and "usb" from the endpoint (their failure is
// transport-carrying); any other connection "unsupported printer transport".
// A USB transport made here does not prepare or check the queue.
Result<std::unique_ptr<transport::PrinterTransport>> printer_transport(const db::PrinterRow& printer);

// Prints the test page on a stored printer. A USB printer's queue is
// prepared (a station queue is recreated when gone), verified and written
// under a UsbQueueCleanup guard; a queue prepared under another name becomes
// the printer's endpoint. Transport failures are transport-carrying.
// `db` is the station's lock, which outlives the task; it is never held
// across a wait.
runtime::Task<Status> test_printer(Guarded<db::Database>& db, db::PrinterRow printer,
                                   std::optional<std::uint64_t> paper_width_mm);

}  // namespace zelmorant::station_commands
