/*
 * Settles how found devices are presented: a blank or absent name gets the default, the list is
 * ordered by name, and neighbours sharing an address merge.
 */
#include "transport/bluetooth/ble/bluetooth_device.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zelmorant::transport::bluetooth::ble {

std::string display_name(const std::optional<std::string>& reported) {
    if (reported && !text::trim(*reported).empty()) return *reported;
    return std::string(kDefaultDeviceName);
}

void sort_and_collapse(std::vector<BluetoothDevice>& devices) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const BluetoothDevice& a, const BluetoothDevice& b) { return a.name < b.name; });
    // std::unique compares neighbours only, and the order is by name: addresses 1, 1, 2 become 1,
    // 2, while 1, 2, 1 stays whole.
    auto last = std::unique(devices.begin(), devices.end(),
                            [](const BluetoothDevice& a, const BluetoothDevice& b) { return a.address == b.address; });
    devices.erase(last, devices.end());
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Independent of the locale: 'F' becomes 'f', and bytes outside A to Z compare as they
        // are.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace zelmorant::transport::bluetooth::ble
