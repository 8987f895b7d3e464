#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transport/bluetooth/ble/bluetooth_device.hpp"

namespace zelmorant::transport::bluetooth {

using ble::BluetoothDevice;

// Runs of Unicode white space become one blank, the ends are trimmed, ASCII
// letters are lower-cased (other letters keep their case).
std::string normalized_device_name(std::string_view name);

// A name of the device's own: not empty and not the default name.
bool can_correlate_by_name(std::string_view name);

// One list of both discoveries: a classic device and a Low Energy device that
// are the only ones of their kind under one correlatable name are one
// printer, offered as the classic device with the Low Energy route as its
// fallback. Sorted by name, transport and address (bytes); neighbours with
// the same transport and address collapse into the first.
std::vector<BluetoothDevice> merge_classic_and_ble(std::vector<BluetoothDevice> classic,
                                                   std::vector<BluetoothDevice> ble);

}  // namespace zelmorant::transport::bluetooth
