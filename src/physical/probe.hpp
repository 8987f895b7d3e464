#pragma once

#include <functional>

#include "common/runtime.hpp"
#include "db/database.hpp"
#include "transport/bluetooth_route.hpp"
#include "transport/transport_error.hpp"

namespace zelmorant::physical {

// The presence test of one Bluetooth route (the station's: an empty Low
// Energy write, or the serial channel opened and closed within 5 seconds).
using BluetoothTester = std::function<runtime::Task<transport::TransportStatus>(transport::BluetoothRoute route)>;

// Whether a printer is reachable, by its connection word compared exactly:
// "usb" and "wifi" succeed without any I/O; "bluetooth" tests the route its
// endpoint names (Connect "invalid_device" when it names none); any other
// word fails with Connect {"bluetooth", "unsupported_printer_transport"}.
runtime::Task<transport::TransportStatus> probe(db::PrinterRow printer, BluetoothTester test);
// With the station's Bluetooth presence test.
runtime::Task<transport::TransportStatus> probe(db::PrinterRow printer);

}  // namespace zelmorant::physical
