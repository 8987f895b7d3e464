#pragma once

#include <string>
#include <string_view>

#include "transport/transport_error.hpp"

namespace zelmorant::transport {

// A Bluetooth target: kind "ble" with the peripheral identifier, or kind
// "classic" with the device address. Text form: kind, ":", address.
struct BluetoothRoute {
    std::string kind;
    std::string address;

    // Splits at the first ":" (nothing trimmed). A kind other than exactly
    // "ble" or "classic", or an empty address, gives
    // Connect {"bluetooth", "invalid_device"}.
    static TransportResult<BluetoothRoute> from_endpoint(std::string_view text);
    std::string endpoint() const;

    friend bool operator==(const BluetoothRoute&, const BluetoothRoute&) = default;
};

}  // namespace zelmorant::transport
