#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"
#include "db/database.hpp"

namespace zelmorant::app {

// A successful sync less than this long ago counts as reaching the cloud.
inline constexpr std::uint64_t kCloudOnlineSeconds = 16;

// What the page polls: built afresh for every call, kept nowhere.
struct StationSummary {
    bool has_identity = false;                // a "station_id" is stored
    bool linked = false;                      // "station_id" and "company_name" are stored
    std::optional<std::string> company_name;  // as stored
    bool cloud_online = false;

    friend bool operator==(const StationSummary&, const StationSummary&) = default;
};

// {"hasIdentity":..,"linked":..,"companyName":..,"cloudOnline":..}: compact,
// in this order.
std::string to_json(const StationSummary& summary);

// Whether "cloud_seen_at" (decimal Unix seconds, an optional leading "+")
// lies less than 16 seconds before `now`; a time in the future counts as
// now. An absent or unreadable value, or a clock before 1970, gives false.
bool cloud_online(const std::optional<std::string>& cloud_seen_at, time::SystemTime now);

// Reads "station_id", "company_name" and "cloud_seen_at" in this order; the
// first failed read is the error. The caller holds the database lock.
Result<StationSummary> read_station_summary(db::Database& db, time::SystemTime now);

}  // namespace zelmorant::app
