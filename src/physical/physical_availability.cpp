/*
 * Turns a series of probe results into an online flag per adapter, with one map as the state. A
 * missing entry reads as online, so record creates entries on first sight, and pruning an adapter
 * also forgets that it was offline.
 */
#include "physical/physical_availability.hpp"

#include <algorithm>

namespace zelmorant::physical {

bool PhysicalAvailability::record(std::string_view adapter_id, bool succeeded) {
    auto it = entries_.find(adapter_id);
    if (it == entries_.end()) it = entries_.emplace(std::string(adapter_id), PrinterAvailability{}).first;
    auto& entry = it->second;
    if (succeeded) {
        entry.online = true;
        entry.failures = 0;
        return true;
    }
    // Capped at 2: from 0, the first failure gives 1 and leaves the flag alone, the second gives 2
    // and clears it, and later ones change nothing, so the counter cannot wrap.
    if (entry.failures < 2) ++entry.failures;
    if (entry.failures == 2) entry.online = false;
    return entry.online;
}

void PhysicalAvailability::prune(std::span<const std::string> adapter_ids) {
    std::erase_if(entries_, [&](const auto& entry) {
        return std::find(adapter_ids.begin(), adapter_ids.end(), entry.first) == adapter_ids.end();
    });
}

bool PhysicalAvailability::is_online(std::string_view adapter_id) const {
    auto it = entries_.find(adapter_id);
    return it == entries_.end() || it->second.online;
}

}  // namespace zelmorant::physical
