/*
 * Decides whether a printer is reachable from its connection word, with I/O for Bluetooth alone.
 * The two-argument probe holds the logic and takes the Bluetooth test as a parameter; the
 * one-argument form supplies the real test and passes the task on.
 */
#include "physical/probe.hpp"

#include <utility>

#include "transport/bluetooth/bluetooth_transport.hpp"

namespace zelmorant::physical {

using transport::TransportError;
using transport::TransportStatus;

runtime::Task<TransportStatus> probe(db::PrinterRow printer, BluetoothTester test) {
    if (printer.connection == transport::kUsb || printer.connection == transport::kWifi) co_return TransportStatus{};
    if (printer.connection == transport::kBluetooth) {
        auto route = transport::BluetoothRoute::from_endpoint(printer.endpoint);
        // An endpoint that gives no route ends here, before the tester is called.
        if (!route) co_return transport::fail(std::move(route.error()));
        auto testing = test(std::move(*route));
        co_return co_await std::move(testing);
    }
    co_return transport::fail(TransportError::connect(transport::kBluetooth, "unsupported_printer_transport"));
}

runtime::Task<TransportStatus> probe(db::PrinterRow printer) {
    return probe(std::move(printer), transport::bluetooth::test);
}

}  // namespace zelmorant::physical
