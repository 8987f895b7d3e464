/*
 * Joins the classic and Low Energy discoveries into one sorted list. Each side is indexed by
 * normalized name, unambiguous pairs are folded into the classic entry, and the remaining Low
 * Energy entries are appended before sorting and removing duplicates.
 */
#include "transport/bluetooth/device_merge.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"

namespace zelmorant::transport::bluetooth {

std::string normalized_device_name(std::string_view name) {
    std::string out;
    for (std::string_view piece : text::split_white_space(name)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    // Works on single bytes: those of multi-byte UTF-8 letters lie outside A to Z and stay as they
    // are. "  Front   Desk " ends as "front desk".
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool can_correlate_by_name(std::string_view name) {
    const std::string normalized = normalized_device_name(name);
    // The default name is normalized too, so variants of it in case or spacing are also refused.
    return !normalized.empty() && normalized != normalized_device_name(ble::kDefaultDeviceName);
}

namespace {

// Maps each usable name to its positions in the list; more than one position marks the name as
// ambiguous.
std::map<std::string, std::vector<std::size_t>> index_by_name(const std::vector<BluetoothDevice>& devices) {
    std::map<std::string, std::vector<std::size_t>> index;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (can_correlate_by_name(devices[i].name)) index[normalized_device_name(devices[i].name)].push_back(i);
    return index;
}

}  // namespace

std::vector<BluetoothDevice> merge_classic_and_ble(std::vector<BluetoothDevice> classic,
                                                   std::vector<BluetoothDevice> ble) {
    const auto classic_index = index_by_name(classic);
    const auto ble_index = index_by_name(ble);
    std::vector<bool> merged(ble.size(), false);
    for (const auto& [name, classic_positions] : classic_index) {
        auto match = ble_index.find(name);
        // With two classic devices and one Low Energy device called "till", nothing shows which
        // belong together, so all three stay separate.
        if (match == ble_index.end() || classic_positions.size() != 1 || match->second.size() != 1) continue;
        const std::size_t j = match->second.front();
        classic[classic_positions.front()].fallback = BluetoothRoute{"ble", ble[j].address};
        merged[j] = true;
    }

    // Moved only now, because the indexes above refer to positions in the unmoved lists.
    std::vector<BluetoothDevice> result = std::move(classic);
    for (std::size_t j = 0; j < ble.size(); ++j)
        if (!merged[j]) result.push_back(std::move(ble[j]));

    std::stable_sort(result.begin(), result.end(), [](const BluetoothDevice& a, const BluetoothDevice& b) {
        if (a.name != b.name) return a.name < b.name;
        if (a.transport != b.transport) return a.transport < b.transport;
        return a.address < b.address;
    });
    auto last = std::unique(result.begin(), result.end(), [](const BluetoothDevice& a, const BluetoothDevice& b) {
        return a.transport == b.transport && a.address == b.address;
    });
    result.erase(last, result.end());
    return result;
}

}  // namespace zelmorant::transport::bluetooth
