/*
 * Builds the audit row for one step of a test print and queues it for upload. audit_test_event
 * packs its arguments into a TestEvent and, under the database lock, has test_event_row turn that
 * into the row it enqueues. The command id is both the correlation id and the start of the event
 * id, which ties the rows of one command together.
 */
#include "station_commands/base/test_audit.hpp"

#include "common/json.hpp"
#include "common/time.hpp"
#include "config/config.hpp"

namespace zelmorant::station_commands {

db::AuditQueueRow test_event_row(std::string_view station_id, const cloud::CloudCommand& command,
                                 const TestEvent& event, std::string occurred_at) {
    json::OrderedJson payload;
    payload["correlation_id"] = command.command_id;
    payload["outcome"] = std::string(event.outcome);

    db::AuditQueueRow row;
    // Command id "c1" with kTestReceived gives "c1:print.test.received". The time is not part of
    // it, so a repeated event gets the same id.
    row.event_id = command.command_id + ":" + std::string(event.event_type);
    row.adapter_id = command.adapter_id.value_or(std::string());
    row.delivery_id = std::nullopt;
    row.correlation_id = command.command_id;
    row.event_type = std::string(event.event_type);
    row.payload = json::dump(payload);
    row.occurred_at = std::move(occurred_at);
    row.source = "station";
    row.state = std::string(event.state);
    row.stage = std::string(event.stage);
    row.attempt = 1;
    row.error_code = event.error_code;
    row.certainty = std::string(event.certainty);
    row.bytes_sent = event.bytes_sent;
    row.adapter_version = std::nullopt;
    row.station_version = std::string(config::kVersion);
    row.station_id = std::string(station_id);
    row.trace_id = std::nullopt;
    return row;
}

Status audit_test_event(Guarded<db::Database>& db, std::string_view station_id, const cloud::CloudCommand& command,
                        std::string_view event_type, std::string_view state, std::string_view stage,
                        std::string_view certainty, std::optional<std::uint64_t> bytes_sent,
                        std::optional<std::string> error_code, std::string_view outcome) {
    if (!command.adapter_id) return {};
    // The views point into the caller's strings, which outlive this synchronous call;
    // test_event_row copies them into strings the row owns.
    const TestEvent event{event_type, state, stage, certainty, bytes_sent, std::move(error_code), outcome};
    return db.with([&](db::Database& database) -> Status {
        // Stamped once the lock is held, so time spent waiting for the lock comes before the
        // recorded moment.
        auto row = test_event_row(station_id, command, event, time::format_rfc3339(time::now()));
        auto added = database.enqueue_audit_event(row);
        if (!added) return fail(std::move(added.error()));
        return {};
    });
}

}  // namespace zelmorant::station_commands
