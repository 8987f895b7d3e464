/*
 * Exercises the print job table and the audit queue through Database, with direct SQL on the same
 * connection to force states and read back columns. Jobs go in with accept_delivery and come out
 * through claim, while raw UPDATE statements stand in for the state changes that happen between
 * claims. Audit events go in with enqueue_audit_event, are listed by pending_audit_events and are
 * settled by record_audit_results. Answers come in two layers: a failed result is a database
 * error, whereas false or an empty optional inside a good result is a normal answer.
 */
#include <sqlite3.h>

#include "db/db_fixture.hpp"
#include "lib/sqlite/error.hpp"

namespace zelmorant::db {
namespace {

using test::exec;
using test::scalar;

class JobTest : public test::DbTest {
protected:
    void SetUp() override {
        db_.emplace(open_db());
        // Two printers let the tests tell p1's queue from p2's. A fatal failure here makes gtest
        // skip the test body, so tests can rely on both rows.
        ASSERT_TRUE(db().insert_wifi_printer("p1", "ad-1", "Cocina", "10.0.0.1:9100"));
        ASSERT_TRUE(db().insert_wifi_printer("p2", "ad-2", "Barra", "10.0.0.2:9100"));
    }
    Database& db() { return *db_; }
    sqlite::Connection& c() { return db_->connection(); }

    // Evaluates an SQL expression on one job row as text, so one comparison can cover several
    // columns: state||'/'||attempts gives "accepted/0". Both arguments are pasted into the
    // statement, so a delivery id passed here must not contain a quote.
    std::string job(const std::string& delivery, const std::string& expr) {
        return scalar<std::string>(
            c(), "SELECT CAST((" + expr + ") AS TEXT) FROM print_job WHERE delivery_id='" + delivery + "'");
    }
    // Fails the test on a database error and then returns nullopt, the same value as for "nothing
    // to claim", so loops over it still end. max is the attempt limit: a job whose attempts have
    // reached it is not handed out.
    std::optional<PrintJobRow> claim(const std::string& printer, std::uint32_t max = 2) {
        auto r = db().claim_next_job(printer, max);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : std::nullopt;
    }
    std::vector<std::string> claim_all(const std::string& printer) {
        // Ends because each claim leaves its job in 'printing', which cannot be claimed again.
        // With a limit of 1, only jobs without an earlier attempt are taken.
        std::vector<std::string> order;
        while (auto j = claim(printer, 1)) order.push_back(j->delivery_id);
        return order;
    }

    // Empty until SetUp fills it, so db() and c() must not be used before then.
    std::optional<Database> db_;
};

TEST_F(JobTest, AcceptStoresCompactSortedPayloadOnce) {
    // Keys are out of order at both levels and spaced out, so the stored text matches only if
    // nested objects are sorted too and whitespace is dropped. The ñ must stay as it is rather
    // than become an escape.
    auto payload = *json::parse(R"({"tipo": "comanda", "b": [ {"z": 1, "a": "ñ"} ], "a": null})");
    EXPECT_TRUE(*db().accept_delivery("d1", "p1", payload));
    EXPECT_EQ(job("d1", "state||'/'||attempts||'/'||transmission_started"), "accepted/0/0");
    EXPECT_EQ(job("d1", "payload"), R"({"a":null,"b":[{"a":"ñ","z":1}],"tipo":"comanda"})");
    EXPECT_EQ(job("d1", "created_at = updated_at"), "1");

    // Known under any state and for any printer: false, row untouched.
    for (auto state : {"accepted", "printing", "printed", "retryable_failed", "uncertain"}) {
        exec(c(), std::string("UPDATE print_job SET state='") + state + "' WHERE delivery_id='d1'");
        // The refused calls below offer an empty object and, the second time, another printer, so
        // an overwrite would change this snapshot.
        const std::string before = job("d1", "printer_id||state||payload||attempts||updated_at");
        EXPECT_FALSE(*db().accept_delivery("d1", "p1", json::Json::object())) << state;
        EXPECT_FALSE(*db().accept_delivery("d1", "p2", json::Json::object())) << state;
        EXPECT_EQ(job("d1", "printer_id||state||payload||attempts||updated_at"), before);
    }
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT COUNT(*) FROM print_job"), 1);
}

TEST_F(JobTest, OnlyTheDeliveryIdConflictCountsAsDuplicate) {
    // Any other constraint failure is an error, never a quiet false.
    exec(c(), "CREATE UNIQUE INDEX test_one_payload ON print_job(payload)");
    // d1 and d2 have different ids but both store {}, so the second insert breaks only the extra
    // payload index.
    ASSERT_TRUE(*db().accept_delivery("d1", "p1", json::Json::object()));
    auto other = db().accept_delivery("d2", "p1", json::Json::object());
    ASSERT_FALSE(other);
    EXPECT_EQ(sqlite::error_code(other.error()), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(other.error().message(), "UNIQUE constraint failed: print_job.payload");

    exec(c(), "CREATE UNIQUE INDEX test_one_type ON audit_queue(event_type)");
    AuditQueueRow row{.event_id = "e1",
                      .adapter_id = "ad-1",
                      .event_type = "delivery.accepted",
                      .payload = "{}",
                      .occurred_at = "2024-01-01T00:00:00+00:00",
                      .stage = "queue"};
    ASSERT_TRUE(*db().enqueue_audit_event(row));
    // The repeated row collides on event_id and on event_type, and still counts as a plain
    // duplicate. With the id changed to e2 only event_type collides, which must be an error.
    EXPECT_FALSE(*db().enqueue_audit_event(row));
    row.event_id = "e2";
    auto audit = db().enqueue_audit_event(row);
    ASSERT_FALSE(audit);
    EXPECT_EQ(sqlite::error_code(audit.error()), SQLITE_CONSTRAINT_UNIQUE);
}

// Jobs of the same second come out in the order they were accepted (the
// cloud's order), not by delivery id.
TEST_F(JobTest, ClaimTakesOldestThenInsertionOrder) {
    for (auto id : {"b", "a", "c"}) ASSERT_TRUE(*db().accept_delivery(id, "p1", json::Json::object()));
    ASSERT_TRUE(*db().accept_delivery("z-older", "p1", json::Json::object()));
    ASSERT_TRUE(*db().accept_delivery("other-printer", "p2", json::Json::object()));
    // Times are set by hand so the result does not depend on the clock. z-older was accepted after
    // b, a and c but is one second older: insertion order alone would put it last, and sorting
    // ties by id would give a, b, c.
    exec(c(),
         "UPDATE print_job SET created_at='2024-03-01 12:00:00';"
         "UPDATE print_job SET created_at='2024-03-01 11:59:59' WHERE delivery_id='z-older'");
    EXPECT_EQ(claim_all("p1"), (std::vector<std::string>{"z-older", "b", "a", "c"}));
    EXPECT_EQ(claim_all("p1"), std::vector<std::string>{});
    EXPECT_EQ(claim_all("p2"), std::vector<std::string>{"other-printer"});
}

TEST_F(JobTest, ClaimedRowIsPrintingWithOneMoreAttempt) {
    ASSERT_TRUE(*db().accept_delivery("d1", "p1", *json::parse(R"({"k":1})")));
    // One attempt is below the limit of 2, so the job can be claimed. The leftover transmission
    // flag belongs to the earlier attempt and must be cleared by the new claim.
    exec(c(), "UPDATE print_job SET state='retryable_failed', attempts=1, transmission_started=1");
    EXPECT_EQ(claim("p1"), (PrintJobRow{"d1", "p1", R"({"k":1})", "printing", 2, false}));
    EXPECT_EQ(job("d1", "transmission_started"), "0");
}

TEST_F(JobTest, AttemptLimitAndStatesThatAreNeverClaimed) {
    ASSERT_TRUE(*db().accept_delivery("d1", "p1", json::Json::object()));
    auto first = claim("p1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attempts, 1u);
    // A write that sent nothing: claimed again at once while below the limit.
    exec(c(), "UPDATE print_job SET state='retryable_failed'");
    EXPECT_EQ(claim("p1")->attempts, 2u);
    exec(c(), "UPDATE print_job SET state='retryable_failed'");
    // Two attempts are no longer below the limit of 2, so the claim finds nothing and leaves the
    // row as it was.
    EXPECT_EQ(claim("p1"), std::nullopt);
    EXPECT_EQ(job("d1", "state||'/'||attempts"), "retryable_failed/2");
    // The cloud lists it again: reset to 'accepted' with no attempts.
    exec(c(), "UPDATE print_job SET state='accepted', attempts=0");
    EXPECT_EQ(claim("p1")->attempts, 1u);

    for (auto state : {"printing", "printed", "uncertain"}) {
        // Attempts go back to 0 so that the limit cannot be the reason for the refusal, only the
        // state.
        exec(c(), std::string("UPDATE print_job SET state='") + state + "', attempts=0");
        EXPECT_EQ(claim("p1"), std::nullopt) << state;
    }
}

// Sets the optional fields too, so a column lost or swapped on the way shows up when whole rows
// are compared. bytes_sent is 18446744073709551615 >> 1 = 9223372036854775807, the largest integer
// SQLite can store.
AuditQueueRow full_row(const std::string& id, const std::string& adapter) {
    return AuditQueueRow{.event_id = id,
                         .adapter_id = adapter,
                         .delivery_id = "d-" + id,
                         .correlation_id = "cmd-1",
                         .event_type = "delivery.uncertain",
                         .payload = R"({"outcome":"uncertain"})",
                         .occurred_at = "2024-03-01T12:00:00.123+00:00",
                         .source = "station",
                         .state = "uncertain",
                         .stage = "transport",
                         .attempt = 2,
                         .error_code = "write_failed",
                         .certainty = "uncertain",
                         .bytes_sent = 18446744073709551615ULL >> 1,
                         .adapter_version = "adapter-9",
                         .station_version = "0.1.0",
                         .station_id = "st-1",
                         .trace_id = "tr-1"};
}

TEST_F(JobTest, AuditEventRoundTripsAndDuplicateKeepsFirst) {
    const AuditQueueRow full = full_row("e1", "ad-1");
    ASSERT_TRUE(*db().enqueue_audit_event(full));
    AuditQueueRow minimal{.event_id = "e2",
                          .adapter_id = "ad-1",
                          .event_type = "print.test.received",
                          .payload = "{}",
                          .occurred_at = "2024-03-01T12:00:01+00:00",
                          .stage = "receive"};
    ASSERT_TRUE(*db().enqueue_audit_event(minimal));
    // Same event_id with another payload: the comparison below still expects the first payload.
    AuditQueueRow again = full;
    again.payload = R"({"second":true})";
    EXPECT_FALSE(*db().enqueue_audit_event(again));

    auto rows = db().pending_audit_events("ad-1", 100);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, (std::vector<AuditQueueRow>{full, minimal}));

    AuditQueueRow too_big = full_row("e3", "ad-1");
    too_big.bytes_sent = 18446744073709551615ULL;
    // Without the star this checks the result itself, so it expects an error, not the false that a
    // duplicate gives.
    EXPECT_FALSE(db().enqueue_audit_event(too_big));  // does not fit SQLite's integer
}

TEST_F(JobTest, PendingScanSkipsOtherAdaptersSyncedAndNotYetDue) {
    for (auto [id, adapter] :
         {std::pair{"a1", "ad-1"}, {"b1", "ad-2"}, {"a2", "ad-1"}, {"a3", "ad-1"}, {"a4", "ad-1"}, {"a5", "ad-1"}}) {
        ASSERT_TRUE(*db().enqueue_audit_event(full_row(id, adapter)));
    }
    // One case per row: a1 untouched, a2 synced, a3 due in 30 seconds, a4 due a second ago, and a5
    // due in the current second, which already counts as due.
    exec(c(),
         "UPDATE audit_queue SET synced_at=datetime('now') WHERE event_id='a2';"
         "UPDATE audit_queue SET next_sync_at=datetime('now','+30 seconds'), sync_attempts=1,"
         " last_sync_error='audit_sync_failed' WHERE event_id='a3';"
         "UPDATE audit_queue SET next_sync_at=datetime('now','-1 seconds'), sync_attempts=4"
         " WHERE event_id='a4';"
         "UPDATE audit_queue SET next_sync_at=datetime('now') WHERE event_id='a5'");
    auto ids = [&](std::uint32_t limit) {
        std::vector<std::string> out;
        auto rows = db().pending_audit_events("ad-1", limit);
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : *rows) out.push_back(r.event_id);
        return out;
    };
    EXPECT_EQ(ids(100), (std::vector<std::string>{"a1", "a4", "a5"}));
    // Skipped rows do not use up the limit: a2 and a3 lie between a1 and a4, yet two events come
    // back.
    EXPECT_EQ(ids(2), (std::vector<std::string>{"a1", "a4"}));
    EXPECT_EQ(db().pending_audit_events("ad-1", 100)->at(1).sync_attempts, 4u);
    EXPECT_EQ(*db().pending_audit_count("ad-1"), 4u);  // a3 counts though not due; a2 does not
    EXPECT_EQ(*db().pending_audit_count("ad-2"), 1u);
    EXPECT_EQ(*db().pending_audit_count("ad-none"), 0u);

    // Insertion order, not time order: a later row id comes later.
    exec(c(), "UPDATE audit_queue SET occurred_at='2000-01-01T00:00:00+00:00' WHERE event_id='a5'");
    EXPECT_EQ(ids(100).back(), "a5");

    // A row that cannot be mapped fails the whole scan.
    exec(c(), "UPDATE audit_queue SET attempt=-1 WHERE event_id='a4'");
    auto broken = db().pending_audit_events("ad-1", 100);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("attempt"), std::string::npos);
}

// The upload's bookkeeping: synced events leave the queue, rescheduled ones
// wait 30 seconds with one more attempt and their reason.
TEST_F(JobTest, UploadBookkeeping) {
    for (auto id : {"e1", "e2"}) ASSERT_TRUE(*db().enqueue_audit_event(full_row(id, "ad-1")));
    // One call settles both outcomes. The id "unknown" matches no row and must not make the call
    // fail.
    ASSERT_TRUE(db().record_audit_results({"e1", "unknown"}, {{"e2", "audit_sync_failed"}}));
    // The scan is empty because e1 is synced and e2 is not due yet, but the count still includes
    // e2.
    EXPECT_TRUE(db().pending_audit_events("ad-1", 100)->empty());
    EXPECT_EQ(*db().pending_audit_count("ad-1"), 1u);
    EXPECT_EQ(scalar<std::string>(c(), "SELECT last_sync_error FROM audit_queue WHERE event_id='e2'"),
              "audit_sync_failed");
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT sync_attempts FROM audit_queue WHERE event_id='e2'"), 1);
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT COUNT(*) FROM audit_queue WHERE synced_at IS NOT NULL"), 1);
}

}  // namespace
}  // namespace zelmorant::db
