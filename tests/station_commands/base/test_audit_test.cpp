/*
 * Checks how a printer test leaves its trace in the audit queue. Each test builds a command,
 * passes it to audit_test_event through the database lock and reads the result back over a
 * separate connection, which still works after the lock is broken. Together they pin down the
 * contents of a row, the key that makes a repeat harmless, and the order of checks inside the
 * call: a command without an adapter ends in success before the lock is touched.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/time.hpp"
#include "station_commands/base/test_audit.hpp"
#include "support/station/station_fixture.hpp"

namespace zelmorant::station_commands {
namespace {

using zelmorant::testing::StationDatabase;

// Passing std::nullopt as adapter_id gives the command that must queue nothing.
cloud::CloudCommand command(std::optional<std::string> adapter_id,
                            std::string id = "8a3f2c9e-1b4d-4e6f-9a7b-2c8d0e1f3a5b") {
    cloud::CloudCommand c;
    c.command_id = std::move(id);
    c.operation = "test";
    c.adapter_id = std::move(adapter_id);
    return c;
}

// The fixed arguments describe the moment before printing: nothing sent, zero bytes, no error
// code. Only the command varies between callers.
Status received(Guarded<db::Database>& db, const cloud::CloudCommand& c) {
    return audit_test_event(db, "station-1", c, kTestReceived, "received", "receive", "not_sent", 0, std::nullopt,
                            "received");
}

// Reads at most 100 events of one adapter. A failed query is reported as a test failure and yields
// an empty list, so the caller can go on to its own checks.
std::vector<db::AuditQueueRow> queued(StationDatabase& db, const std::string& adapter) {
    auto d = db.inspector();
    auto rows = d.pending_audit_events(adapter, 100);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<db::AuditQueueRow>{};
}

TEST(TestAuditEvent, ReceivedEventRowIsDerivedFromTheCommand) {
    StationDatabase db;
    // The third id contains quotes, which must stay as they are in event_id and correlation_id but
    // be escaped inside the JSON payload.
    for (const std::string id : {"8a3f2c9e-1b4d-4e6f-9a7b-2c8d0e1f3a5b", "c-1", "id with \"quote\""}) {
        SCOPED_TRACE(id);
        const auto before = time::now();
        ASSERT_TRUE(received(db.lock(), command("adapter-1", id)).has_value());
        auto rows = queued(db, "adapter-1");
        ASSERT_FALSE(rows.empty());
        // The rows of earlier rounds stay in the same database, so the event just written is the
        // last one.
        const auto& row = rows.back();
        EXPECT_EQ(row.event_id, id + ":print.test.received");
        EXPECT_EQ(row.adapter_id, "adapter-1");
        EXPECT_EQ(row.delivery_id, std::nullopt);
        EXPECT_EQ(row.correlation_id, id);
        EXPECT_EQ(row.event_type, "print.test.received");
        // Insertion order counts here because the payload is compared as text: correlation_id has
        // to come before outcome.
        json::OrderedJson payload;
        payload["correlation_id"] = id;
        payload["outcome"] = "received";
        EXPECT_EQ(row.payload, json::dump(payload));
        EXPECT_EQ(row.source, "station");
        EXPECT_EQ(row.state, "received");
        EXPECT_EQ(row.stage, "receive");
        EXPECT_EQ(row.attempt, 1u);
        EXPECT_EQ(row.error_code, std::nullopt);
        EXPECT_EQ(row.certainty, "not_sent");
        EXPECT_EQ(row.bytes_sent, 0u);
        EXPECT_EQ(row.adapter_version, std::nullopt);
        EXPECT_EQ(row.station_version, "0.1.0");
        EXPECT_EQ(row.station_id, "station-1");
        EXPECT_EQ(row.trace_id, std::nullopt);
        auto at = time::parse_rfc3339(row.occurred_at);
        ASSERT_TRUE(at.has_value()) << row.occurred_at;
        // The second of slack keeps the check from failing if the stored text is less precise than
        // the clock.
        EXPECT_GE(*at, before - std::chrono::seconds(1));
        EXPECT_TRUE(row.occurred_at.ends_with("+00:00")) << row.occurred_at;
    }
    // Compared with a literal as well, so that a change in json::dump cannot alter both sides of
    // the comparison unnoticed.
    EXPECT_EQ(queued(db, "adapter-1").front().payload,
              R"({"correlation_id":"8a3f2c9e-1b4d-4e6f-9a7b-2c8d0e1f3a5b","outcome":"received"})");
}

TEST(TestAuditEvent, FailedEventCarriesItsCodeAndBytes) {
    StationDatabase db;
    auto c = command("adapter-1");
    ASSERT_TRUE(audit_test_event(db.lock(), "station-1", c, kTestFailed, "failed", "wifi_write", "uncertain", 57,
                                 "connection_reset", "failed")
                    .has_value());
    // The same command may queue several events: the id ends in the event type, so this row does
    // not collide with the failed one. An absent byte count must stay absent and not turn into 0.
    ASSERT_TRUE(audit_test_event(db.lock(), "station-1", c, kTestProcessed, "processed", "test", "confirmed",
                                 std::nullopt, std::nullopt, "processed")
                    .has_value());
    auto rows = queued(db, "adapter-1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event_id, c.command_id + ":print.test.failed");
    EXPECT_EQ(rows[0].error_code, "connection_reset");
    EXPECT_EQ(rows[0].bytes_sent, 57u);
    EXPECT_EQ(rows[0].stage, "wifi_write");
    EXPECT_EQ(rows[0].certainty, "uncertain");
    EXPECT_EQ(rows[1].bytes_sent, std::nullopt);
    EXPECT_EQ(rows[1].error_code, std::nullopt);
    EXPECT_EQ(rows[1].state, "processed");
}

TEST(TestAuditEvent, SameEventTwiceLeavesOneRow) {
    StationDatabase db;
    auto c = command("adapter-1");
    ASSERT_TRUE(received(db.lock(), c).has_value());
    // Both calls derive the same event_id, command id plus ":print.test.received". The repeat has
    // to report success, so a command handled twice is not an error.
    ASSERT_TRUE(received(db.lock(), c).has_value());
    EXPECT_EQ(queued(db, "adapter-1").size(), 1u);
}

TEST(TestAuditEvent, CommandWithoutAdapterQueuesNothingAndNeedsNoLock) {
    StationDatabase db;
    ASSERT_TRUE(received(db.lock(), command(std::nullopt)).has_value());
    auto d = db.inspector();
    auto n = d.connection().prepare("SELECT count(*) FROM audit_queue");
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(*n->step());
    EXPECT_EQ(*n->int64(0), 0);
    // Not even a broken lock is noticed.
    db.poison();
    EXPECT_TRUE(received(db.lock(), command(std::nullopt)).has_value());
}

TEST(TestAuditEvent, BrokenLockFailsAndQueuesNothing) {
    StationDatabase db;
    db.poison();
    auto r = received(db.lock(), command("adapter-1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "database unavailable");
    EXPECT_TRUE(queued(db, "adapter-1").empty());
}

TEST(TestAuditEvent, InsertErrorIsReturned) {
    StationDatabase db;
    // The lock still works here, so the failure comes from the insert itself and must reach the
    // caller.
    db.exec("DROP TABLE audit_queue");
    EXPECT_FALSE(received(db.lock(), command("adapter-1")).has_value());
}

}  // namespace
}  // namespace zelmorant::station_commands
