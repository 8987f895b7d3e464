#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "transport/bluetooth/ble/bluetooth_device.hpp"
#include "transport/bluetooth/device_merge.hpp"
#include "transport/bluetooth_route.hpp"
#include "transport/printer_transport.hpp"

namespace zelmorant::transport::bluetooth {

// The transport of one Bluetooth printer for one write, by its route: "ble"
// through the Low Energy write characteristic, "classic" through the RFCOMM
// serial channel. Failures keep the variant and byte count the back end gave.
class BluetoothTransport final : public PrinterTransport {
public:
    BluetoothRoute route;

    static BluetoothTransport from_route(const BluetoothRoute& route) { return BluetoothTransport{route}; }
    // A printer's stored endpoint ("ble:..." or "classic:..."); a text that
    // is no route gives Connect {"bluetooth", "invalid_device"}.
    static TransportResult<BluetoothTransport> from_endpoint(std::string_view endpoint);

    // Any other route kind: Connect {"bluetooth", "unsupported_printer_transport"}.
    runtime::Task<TransportStatus> write(Bytes bytes) override;

private:
    explicit BluetoothTransport(BluetoothRoute r) : route(std::move(r)) {}
};

// The presence test, printing nothing: an empty Low Energy write, or opening
// and closing the serial channel within 5 seconds.
runtime::Task<TransportStatus> test(BluetoothRoute route);

// Writes through `primary`; when that sent nothing and a fallback is given,
// the same bytes go through the fallback. Answers the route that took them.
runtime::Task<TransportResult<BluetoothRoute>> write_with_fallback(BluetoothRoute primary,
                                                                   std::optional<BluetoothRoute> fallback, Bytes bytes);

// Not available here: Connect {"bluetooth", "bluetooth_pairing_unavailable"}
// at once, without any Bluetooth activity.
runtime::Task<TransportStatus> pair(BluetoothRoute route);
runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover_unpaired();

// Both discoveries at once (the Low Energy scan lasts 5 seconds), combined.
runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover();

// Whether a failed write handed nothing over (the fallback may then be tried).
bool sent_nothing(const TransportError& error);

// The outcome of the two discoveries: lists are merged; a failure is dropped
// when the other side found devices; with both failed the Low Energy
// failure stands.
TransportResult<std::vector<BluetoothDevice>> combine_discoveries(
    TransportResult<std::vector<BluetoothDevice>> ble, TransportResult<std::vector<BluetoothDevice>> classic);

}  // namespace zelmorant::transport::bluetooth
