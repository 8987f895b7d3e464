/*
 * Builds the summary the page polls from three stored settings and turns it into JSON.
 * read_station_summary does the reads and lets cloud_online compare the stored time with the
 * caller's `now`. A missing setting is a normal state that gives false or null; only a failed read
 * is an error.
 */
#include "app/station_summary.hpp"

#include <charconv>

#include "app/settings_keys.hpp"
#include "common/json.hpp"

namespace zelmorant::app {
namespace {

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    // Drops one plus sign at most: "+17" gives 17, while "++17" fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Also catches digits too large for 64 bits, which from_chars reports as out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string to_json(const StationSummary& summary) {
    json::OrderedJson out = json::OrderedJson::object();
    out["hasIdentity"] = summary.has_identity;
    out["linked"] = summary.linked;
    out["companyName"] = summary.company_name ? json::OrderedJson(*summary.company_name) : json::OrderedJson(nullptr);
    out["cloudOnline"] = summary.cloud_online;
    return json::dump(out);
}

bool cloud_online(const std::optional<std::string>& cloud_seen_at, time::SystemTime now) {
    if (!cloud_seen_at) return false;
    auto seen = parse_seconds(*cloud_seen_at);
    if (!seen) return false;
    if (now < time::SystemTime{}) return false;
    const std::uint64_t current = time::unix_seconds(now);
    // Compared first because unsigned subtraction would wrap. With current 1000, a seen time of
    // 985 gives 15 (online), 984 gives 16 (offline) and 1005 gives 0 (online).
    const std::uint64_t elapsed = current > *seen ? current - *seen : 0;
    return elapsed < kCloudOnlineSeconds;
}

Result<StationSummary> read_station_summary(db::Database& db, time::SystemTime now) {
    auto station_id = db.setting(kStationIdSetting);
    if (!station_id) return fail(std::move(station_id.error()));
    auto company = db.setting(kCompanyNameSetting);
    if (!company) return fail(std::move(company.error()));
    auto seen = db.setting(kCloudSeenAtSetting);
    if (!seen) return fail(std::move(seen.error()));
    StationSummary summary;
    summary.has_identity = station_id->has_value();
    summary.linked = station_id->has_value() && company->has_value();
    summary.company_name = std::move(*company);
    summary.cloud_online = cloud_online(*seen, now);
    return summary;
}

}  // namespace zelmorant::app
