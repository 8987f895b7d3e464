#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "db/database.hpp"

namespace zelmorant::station_commands {

// The audit events of a "test" command.
inline constexpr std::string_view kTestReceived = "print.test.received";
inline constexpr std::string_view kTestProcessed = "print.test.processed";
inline constexpr std::string_view kTestFailed = "print.test.failed";

// What one test-print event reports.
struct TestEvent {
    std::string_view event_type;
    std::string_view state;
    std::string_view stage;
    std::string_view certainty;
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::string> error_code;
    std::string_view outcome;
};

// The audit row of a test-print event of `command` (its id and adapter id
// only), stamped with `occurred_at`. Its id is the command id, ":" and the
// event type, so each event exists once per command. The command must have
// an adapter id.
db::AuditQueueRow test_event_row(std::string_view station_id, const cloud::CloudCommand& command,
                                 const TestEvent& event, std::string occurred_at);

// Queues a test-print event for upload. A command without adapter id queues
// nothing and succeeds without taking the lock; an event already queued is
// left as it is. Fails with "database unavailable" or the insert's error.
Status audit_test_event(Guarded<db::Database>& db, std::string_view station_id, const cloud::CloudCommand& command,
                        std::string_view event_type, std::string_view state, std::string_view stage,
                        std::string_view certainty, std::optional<std::uint64_t> bytes_sent,
                        std::optional<std::string> error_code, std::string_view outcome);

}  // namespace zelmorant::station_commands
