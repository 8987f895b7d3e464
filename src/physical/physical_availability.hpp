#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zelmorant::physical {

// Presence of one adapter's printer.
struct PrinterAvailability {
    bool online = true;
    std::uint8_t failures = 0;  // consecutive failed probes, 0 to 2

    friend bool operator==(const PrinterAvailability&, const PrinterAvailability&) = default;
};

// Per adapter id, whether its printer counts as present. Lives behind the
// presence lock of the station state; every start begins empty (all online).
class PhysicalAvailability {
public:
    // Applies one probe result and returns the adapter's new online flag:
    // offline after two failures in a row, online again after one success.
    bool record(std::string_view adapter_id, bool succeeded);
    // Drops the entries of adapters not in `adapter_ids`.
    void prune(std::span<const std::string> adapter_ids);
    // True for an adapter without an entry.
    bool is_online(std::string_view adapter_id) const;

    const std::map<std::string, PrinterAvailability, std::less<>>& entries() const { return entries_; }

private:
    std::map<std::string, PrinterAvailability, std::less<>> entries_;
};

}  // namespace zelmorant::physical
