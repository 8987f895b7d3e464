/*
 * Converts between a Bluetooth route and its text form, refusing unknown kinds and empty
 * addresses.
 */
#include "transport/bluetooth_route.hpp"

namespace zelmorant::transport {

TransportResult<BluetoothRoute> BluetoothRoute::from_endpoint(std::string_view text) {
    // Only the first colon separates, so an address may contain more: "ble:a:b" gives kind "ble"
    // and address "a:b".
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view kind = text.substr(0, colon);
        const std::string_view address = text.substr(colon + 1);
        if ((kind == "ble" || kind == "classic") && !address.empty())
            return BluetoothRoute{std::string(kind), std::string(address)};
    }
    return fail(TransportError::connect(kBluetooth, "invalid_device"));
}

std::string BluetoothRoute::endpoint() const {
    return kind + ":" + address;
}

}  // namespace zelmorant::transport
