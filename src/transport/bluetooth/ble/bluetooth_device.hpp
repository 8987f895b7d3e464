#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/bluetooth_route.hpp"

namespace zelmorant::transport::bluetooth::ble {

// The name of a printer that gives none of its own.
inline constexpr std::string_view kDefaultDeviceName = "Impresora Bluetooth";

// A Bluetooth printer found by a discovery.
struct BluetoothDevice {
    std::string address;                     // BLE or classic device address ("AA:BB:CC:DD:EE:FF")
    std::string name;                        // as reported, or kDefaultDeviceName
    std::string transport;                   // "ble" or "classic"
    std::optional<BluetoothRoute> fallback;  // set only by the merge of both discoveries
    bool requires_pairing = false;

    // The device's own route: its transport as kind, its address.
    BluetoothRoute route() const { return BluetoothRoute{transport, address}; }

    friend bool operator==(const BluetoothDevice&, const BluetoothDevice&) = default;
};

// The reported name when it holds a character other than white space,
// unchanged; otherwise kDefaultDeviceName.
std::string display_name(const std::optional<std::string>& reported);

// A discovery's list: sorted stably by name (bytes), then of consecutive
// devices with the same address only the first is kept.
void sort_and_collapse(std::vector<BluetoothDevice>& devices);

// ASCII-only case-insensitive equality (same length).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zelmorant::transport::bluetooth::ble
