#pragma once

#include <optional>
#include <string>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"

namespace zelmorant::cloud {

// POST "/station-agent/sync" with {"command_public_key", "version"}
// (operation "station_sync").
runtime::Task<Result<SyncResponse>> sync(config::Environment env, std::string station_id,
                                         std::string command_public_key);

// POST "/station-agent/commands/{command_id}/claim" without a body
// (operation "command_claim"); the command as the cloud now holds it.
runtime::Task<Result<CloudCommand>> claim(config::Environment env, std::string station_id, std::string command_id);

// POST "/station-agent/commands/{command_id}/complete" with
// {"diagnostic", "error", "result", "status"}, absent values as null
// (operation "command_completion"). The answer's body is not read.
runtime::Task<Status> complete(config::Environment env, std::string station_id, std::string command_id,
                               std::string status, std::optional<json::Json> result,
                               std::optional<std::string> error_code, std::optional<json::Json> details);

}  // namespace zelmorant::cloud
