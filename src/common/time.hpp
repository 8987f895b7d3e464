#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmorant::time {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Instant = std::chrono::steady_clock::time_point;

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction has 0, 3,
// 6 or 9 digits, the fewest that show the time exactly.
std::string format_rfc3339(SystemTime t);
// "YYYY-MM-DDTHH:MM:SS.ffffffZ", the log line timestamp.
std::string format_rfc3339_micros_z(SystemTime t);
// "YYYY-MM-DD" in UTC.
std::string format_utc_date(SystemTime t);

// RFC 3339 date-time: "T", "t" or a blank between date and time, an optional
// fraction of any length, and "Z", "z" or a +HH:MM / -HH:MM offset.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Current times; tests pass their own values to the functions that take one.
SystemTime now();
Instant monotonic_now();
// Whole seconds since 1970 (0 before it).
std::uint64_t unix_seconds(SystemTime t);
std::int64_t unix_millis(SystemTime t);

}  // namespace zelmorant::time
