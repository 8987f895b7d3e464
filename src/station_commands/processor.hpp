#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "db/database.hpp"

namespace zelmorant::station_commands {

// The local states of a processed command (table station_command).
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kCompletionFailed = "completion_failed";

// What a failed execution is reported as: the completion's error code, its
// details {"certainty", "code", "stage"} and, for a test print, the bytes
// the transport had written (none for a failure that is not a transport's).
struct FailureReport {
    std::string message;
    json::Json details;
    std::optional<std::uint64_t> bytes_sent;
};
FailureReport report_failure(const Error& error);

// The details of a succeeded command; `test_connection` is the connection of
// a tested printer as found after the test (nullopt when it is gone).
json::Json success_details(std::string_view operation, const std::optional<std::string>& test_connection);

// What tests replace; the defaults are the station's own.
struct ProcessSeams {
    std::function<config::Environment()> environment = config::current;
};

// Runs one listed command at most once on this station: claims it at the
// cloud, records it as 'processing' (a command already recorded ends here
// with success), executes the claimed command, completes it with its status,
// error code, details and result, and stores its final state. A succeeded
// "remove" then removes the printer locally. Ok when the command was
// completed (also as failed) or was already recorded; an error when the
// claim, the local record, the completion, the final state or a local step
// of "remove" failed. `db` is the station's lock, which outlives the task.
runtime::Task<Status> process(Guarded<db::Database>& db, cloud::CloudCommand listed, std::string station_id,
                              ProcessSeams seams = {});

}  // namespace zelmorant::station_commands
