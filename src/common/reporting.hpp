#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"

namespace zelmorant {

inline constexpr std::string_view kLibTarget = "zelmorant_station_lib";
// The only failure text a page command returns (besides "link_rate_limited").
inline constexpr std::string_view kPageErrorText = "La operación no pudo completarse";
// Display text of a broken database lock.
inline constexpr std::string_view kDatabaseUnavailable = "database unavailable";

// The machine-readable code in the last parentheses that end `text`, or
// "operation_failed".
std::string sanitized_error_code(std::string_view text);

// Logs "station command failed" and returns the fixed page error text.
std::string command_error(std::string_view error_text);
inline std::string command_error(const Error& error) {
    return command_error(error.message());
}

// "link_rate_limited" when the outermost message mentions "rate_limited",
// else command_error.
std::string link_error(const Error& error);

// The first 8 bytes of a command id when the 9th starts a character, else the
// whole id.
std::string short_command_id(std::string_view command_id);

void log_background_error(std::string_view stage, std::string_view error_text,
                          std::optional<std::string_view> command_id = std::nullopt);
inline void log_background_error(std::string_view stage, const Error& error,
                                 std::optional<std::string_view> command_id = std::nullopt) {
    log_background_error(stage, error.message(), command_id);
}

// At most one "station cloud operation failed" per 60 s for one `last`.
void warn_sync_limited(std::optional<time::Instant>& last, std::string_view stage,
                       time::Instant now = time::monotonic_now());

}  // namespace zelmorant
