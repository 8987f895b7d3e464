#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "station_commands/base/command_error.hpp"

namespace zelmorant::station_commands {

// Checks a command's "expires_at" (RFC 3339, any offset) against `now_ms`
// (Unix milliseconds): the expiry is cut to whole milliseconds and the
// command counts as expired when that is not later than now. Fails with the
// date's parse error or "command expired".
Status check_expiry(std::string_view expires_at, std::int64_t now_ms);

// The payload's "paper_width_mm" when the payload is an object and the value
// a non-negative integer that fits 64 bits; nullopt for anything else.
std::optional<std::uint64_t> paper_width(const json::Json& payload);

// Carries out one claimed and recorded command: checks its expiry, opens its
// envelope, and runs the operation its name chooses ("unsupported operation"
// for any other name). Ends in the command's result object or an error; a
// transport failure is transport-carrying. Logs nothing. `db` is the
// station's lock, which outlives the task.
runtime::Task<CommandResult> execute(Guarded<db::Database>& db, cloud::CloudCommand command);

// The operations this module carries out itself.
// "test": prints the test page on the command's printer; {"adapter_id"}.
runtime::Task<CommandResult> test_command(Guarded<db::Database>& db, cloud::CloudCommand command,
                                          std::optional<std::uint64_t> paper_width_mm);
// "disconnect": marks the command's printer disconnected; {"adapter_id", "disconnected": true}.
CommandResult disconnect_command(Guarded<db::Database>& db, const cloud::CloudCommand& command);
// "remove": only the result {"adapter_id" (or null)}; the printer goes
// locally once the cloud has taken the completion (see process).
CommandResult remove_command(const cloud::CloudCommand& command);

}  // namespace zelmorant::station_commands
