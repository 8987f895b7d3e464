/*
 * Prints the test page on a stored printer, by a route that depends on its connection. Other than
 * for USB, test_printer gets a transport from printer_transport and passes it straight to
 * write_page. USB goes through test_usb_printer, which prepares and verifies the queue first and
 * holds a UsbQueueCleanup guard until the printer row is up to date. Transport errors are wrapped
 * with transport_failure, so a caller can still find the original TransportError in them.
 */
#include "station_commands/base/test_printer.hpp"

#include <utility>

#include "station_commands/base/command_error.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/base/usb_queue_cleanup.hpp"
#include "transport/bluetooth/bluetooth_transport.hpp"
#include "transport/tcp_transport.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::station_commands {

namespace {

using TransportPtr = std::unique_ptr<transport::PrinterTransport>;

// Takes the transport by value, so the coroutine frame owns it and keeps it alive while the write
// is suspended.
runtime::Task<Status> write_page(std::unique_ptr<transport::PrinterTransport> transport,
                                 std::optional<std::uint64_t> paper_width_mm) {
    auto page = test_bytes(paper_width_mm);
    if (!page) co_return fail(std::move(page.error()));
    // The page lives in this frame until the write has ended.
    auto written = co_await transport->write(*page);
    if (!written) co_return fail(transport_failure(written.error()));
    co_return Status{};
}

// The USB road: prepare, verify and write the queue under the guard; the
// guard is dropped (recording an armed queue) on every failure.
runtime::Task<Status> test_usb_printer(Guarded<db::Database>& db, db::PrinterRow printer,
                                       std::optional<std::uint64_t> paper_width_mm) {
    // Until use_prepared_queue is called, the guard watches the stored endpoint, so it already
    // covers a preparation that fails.
    auto guard = UsbQueueCleanup::for_printer(db, printer);

    auto prepared = co_await transport::usb::prepare_queue(printer.endpoint, printer.usb_uri);
    if (!prepared) co_return fail(transport_failure(prepared.error()));
    // Has to come before the verification: if that fails, a queue just created is the one to be
    // remembered for removal, while one that existed before leaves the guard disarmed.
    guard.use_prepared_queue(*prepared);

    auto verified = co_await transport::usb::verify_queue(prepared->queue, printer.usb_uri);
    if (!verified) co_return fail(transport_failure(verified.error()));

    // Built from the prepared queue and not from the stored endpoint, which can differ: with
    // endpoint "A" and prepared queue "B", the page must go to "B".
    auto usb = transport::usb::UsbTransport::from_endpoint(prepared->queue);
    if (!usb) co_return fail(transport_failure(usb.error()));

    auto written = co_await write_page(std::make_unique<transport::usb::UsbTransport>(std::move(*usb)), paper_width_mm);
    if (!written) co_return written;

    // The row changes only after the page has been written, so a failed print leaves the stored
    // endpoint as it was.
    if (prepared->queue != printer.endpoint) {
        // A queue found under another name was not made by the station for
        // this printer: it is the user's, whatever the row said before.
        auto updated = db.with([&](db::Database& database) {
            return database.update_usb_printer_with_metadata(printer.adapter_id.value_or(std::string()), printer.name,
                                                             printer.usb_uri, prepared->queue, kUserQueueOwner);
        });
        if (!updated) co_return fail(std::move(updated.error()));
    }
    // The lock is free again: the guard takes it itself.
    guard.disarm();
    co_return Status{};
}

}  // namespace

Result<TransportPtr> printer_transport(const db::PrinterRow& printer) {
    if (printer.connection == transport::kWifi)
        return TransportPtr(std::make_unique<transport::TcpTransport>(printer.endpoint, kTcpTimeout));
    if (printer.connection == transport::kBluetooth) {
        auto bluetooth = transport::bluetooth::BluetoothTransport::from_endpoint(printer.endpoint);
        if (!bluetooth) return fail(transport_failure(bluetooth.error()));
        return TransportPtr(std::make_unique<transport::bluetooth::BluetoothTransport>(std::move(*bluetooth)));
    }
    if (printer.connection == transport::kUsb) {
        auto usb = transport::usb::UsbTransport::from_endpoint(printer.endpoint);
        if (!usb) return fail(transport_failure(usb.error()));
        return TransportPtr(std::make_unique<transport::usb::UsbTransport>(std::move(*usb)));
    }
    // A plain message error, so carried_transport_error finds no TransportError in it.
    return fail(std::string(kUnsupportedPrinterTransport));
}

runtime::Task<Status> test_printer(Guarded<db::Database>& db, db::PrinterRow printer,
                                   std::optional<std::uint64_t> paper_width_mm) {
    // USB branches off first because printer_transport would write to the stored endpoint without
    // preparing or verifying its queue.
    if (printer.connection == transport::kUsb)
        co_return co_await test_usb_printer(db, std::move(printer), paper_width_mm);
    auto transport = printer_transport(printer);
    if (!transport) co_return fail(std::move(transport.error()));
    co_return co_await write_page(std::move(*transport), paper_width_mm);
}

}  // namespace zelmorant::station_commands
