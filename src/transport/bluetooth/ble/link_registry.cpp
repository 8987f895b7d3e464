/*
 * Counts the users of each device's link under one mutex and remembers whether the station made
 * it, so that the last release decides about disconnecting.
 */
#include "transport/bluetooth/ble/link_registry.hpp"

namespace zelmorant::transport::bluetooth::ble {

LinkRegistry& LinkRegistry::instance() {
    // Never destroyed, so a release during program exit still finds it.
    static auto* registry = new LinkRegistry();
    return *registry;
}

void LinkRegistry::acquire(const std::string& device) {
    std::lock_guard lock(mutex_);
    ++entries_[device].users;
}

void LinkRegistry::mark_made_by_station(const std::string& device) {
    std::lock_guard lock(mutex_);
    entries_[device].made_by_station = true;
}

// `disconnect` runs with the mutex held, so it must not call back into the registry. With two
// users the first release only lowers the count to 1.
void LinkRegistry::release(const std::string& device, const std::function<void()>& disconnect) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device);
    if (it == entries_.end()) return;
    if (--it->second.users > 0) return;
    const bool made = it->second.made_by_station;
    entries_.erase(it);
    if (made && disconnect) disconnect();
}

int LinkRegistry::users(const std::string& device) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device);
    return it == entries_.end() ? 0 : it->second.users;
}

}  // namespace zelmorant::transport::bluetooth::ble
