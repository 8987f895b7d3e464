#pragma once

#include <string_view>

namespace zelmorant::app {

// The settings the shell reads and writes.
inline constexpr std::string_view kStationIdSetting = "station_id";
inline constexpr std::string_view kCompanyNameSetting = "company_name";
inline constexpr std::string_view kCloudSeenAtSetting = "cloud_seen_at";
inline constexpr std::string_view kLogsCleanupPendingSetting = "logs_cleanup_pending";

}  // namespace zelmorant::app
