#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zelmorant::transport::bluetooth::ble {

// BlueZ keeps one link per device, shared by every user. The station's
// operations register here while they use a device's link, so that the link
// is dropped only by the last of them and only when the station made it.
class LinkRegistry {
public:
    static LinkRegistry& instance();

    void acquire(const std::string& device);
    // The station asked for this link (a Connect call of ours).
    void mark_made_by_station(const std::string& device);
    // Ends one use. When it was the last use of a link the station made,
    // runs `disconnect` before any other operation can take the link up.
    void release(const std::string& device, const std::function<void()>& disconnect);
    int users(const std::string& device) const;

private:
    struct Entry {
        int users = 0;
        bool made_by_station = false;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace zelmorant::transport::bluetooth::ble
