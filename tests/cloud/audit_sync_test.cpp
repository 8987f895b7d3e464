/*
 * Runs sync_audit_queue against a scripted cloud and a real queue table, checking both the request
 * that goes out and what the rows record afterwards. A test fills the queue, scripts an answer
 * with cloud().route, calls upload, then reads the rows back as a snapshot and matches each to one
 * of three states: synced, rescheduled or untouched. Rows must be queued before the upload meant
 * to see them. Requests pile up in the cloud double until cleared, so a second look at them either
 * clears first or indexes past the earlier ones.
 */
#include <gtest/gtest.h>

#include <map>

#include "cloud/printer_adapter.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::cloud {
namespace {

using json::Json;
using testing::CloudReply;

// The bookkeeping of one audit_queue row.
struct Bookkeeping {
    std::int64_t sync_attempts = 0;
    std::optional<std::string> last_sync_error;
    bool synced = false;
    bool due_later = false;  // next_sync_at between 25 and 30 seconds from now
    // True while next_sync_at is NULL. due_later alone can't show this, since it is false both for
    // NULL and for a time outside its window. The false default also matters: looking up an id
    // with no row yields a default Bookkeeping, which then fails expect_untouched.
    bool never_rescheduled = false;
};

class AuditSyncTest : public testing::CloudStationFixture {
protected:
    void SetUp() override {
        // Only ad-A and ad-B get keys; the missing-key test relies on ad-C having none.
        set_key("adapter:ad-A", "key-A");
        set_key("adapter:ad-B", "key-B");
    }

    // The payload is stored as raw text, so tests can queue broken JSON. The ASSERT leaves only
    // this helper: a failed insert marks the test failed, but the caller carries on.
    void enqueue(const std::string& event_id, const std::string& adapter_id, std::string payload = "{\"k\":1}") {
        db::AuditQueueRow row;
        row.event_id = event_id;
        row.adapter_id = adapter_id;
        row.delivery_id = "d-" + event_id;
        row.event_type = "delivery.printed";
        row.payload = std::move(payload);
        row.occurred_at = "2024-05-01T10:00:00+00:00";
        row.stage = "confirmed";
        row.station_version = "0.1.0";
        auto r = lock().with([&](db::Database& d) { return d.enqueue_audit_event(row); });
        ASSERT_TRUE(r.has_value() && *r) << event_id;
    }

    std::map<std::string, Bookkeeping> bookkeeping() {
        std::map<std::string, Bookkeeping> out;
        auto r = lock().with([&](db::Database& d) -> Status {
            // The window is computed in SQL, so both sides use the database clock. A retry set 30
            // seconds ahead and read two seconds later is 28 away and still counts. Times compare
            // as text, which needs next_sync_at in the form datetime() produces.
            auto stmt = d.connection().prepare(
                "SELECT event_id, sync_attempts, last_sync_error, synced_at IS NOT NULL, "
                "next_sync_at > datetime('now','+25 seconds') AND next_sync_at <= datetime('now','+30 seconds'), "
                "next_sync_at IS NULL FROM audit_queue ORDER BY id");
            if (!stmt) return fail(stmt.error());
            while (true) {
                auto more = stmt->step();
                // A failed step must be ruled out before *more is read; a false value then means
                // the rows have run out.
                if (!more) return fail(more.error());
                if (!*more) return {};
                Bookkeeping b;
                // Indexes follow the SELECT order, so the two must change together.
                b.sync_attempts = stmt->int64(1).value();
                b.last_sync_error = stmt->optional_text(2).value();
                b.synced = stmt->int64(3).value() != 0;
                // Comparing a NULL next_sync_at gives NULL rather than 0, hence the optional read.
                b.due_later = stmt->optional_int64(4).value().value_or(0) != 0;
                b.never_rescheduled = stmt->int64(5).value() != 0;
                out[stmt->text(0).value()] = b;
            }
        });
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return out;
    }

    // A success adds no attempt, so this fits only rows that never failed before.
    static void expect_synced(const Bookkeeping& b, const std::string& what) {
        EXPECT_TRUE(b.synced) << what;
        EXPECT_EQ(b.sync_attempts, 0) << what;
        EXPECT_EQ(b.last_sync_error, std::nullopt) << what;
        EXPECT_TRUE(b.never_rescheduled) << what;
    }
    // Expects exactly one attempt, so it holds after a row's first failure only.
    static void expect_rescheduled(const Bookkeeping& b, const std::string& reason, const std::string& what) {
        EXPECT_FALSE(b.synced) << what;
        EXPECT_EQ(b.sync_attempts, 1) << what;
        EXPECT_EQ(b.last_sync_error, reason) << what;
        EXPECT_TRUE(b.due_later) << what;
    }
    static void expect_untouched(const Bookkeeping& b, const std::string& what) {
        EXPECT_FALSE(b.synced) << what;
        EXPECT_EQ(b.sync_attempts, 0) << what;
        EXPECT_EQ(b.last_sync_error, std::nullopt) << what;
        EXPECT_TRUE(b.never_rescheduled) << what;
    }

    // Keeps the order of the body, so comparing the result also checks the sending order.
    static std::vector<std::string> sent_ids(const testing::CloudRequest& request) {
        std::vector<std::string> ids;
        const Json body = Json::parse(request.body);
        for (const auto& e : body["events"]) ids.push_back(e["event_id"].get<std::string>());
        return ids;
    }

    Status upload(const std::string& adapter_id) { return run(sync_audit_queue(lock(), env(), adapter_id)); }
};

TEST_F(AuditSyncTest, MixedBatchRecordsEachOutcome) {
    for (const char* id : {"applied", "duplicate", "coded", "odd-code", "no-code", "other-status", "missing"})
        enqueue(id, "ad-A");
    // Valid JSON but not an object: it is left out of the request, yet rescheduled with its own
    // reason, and the upload still succeeds.
    enqueue("invalid", "ad-A", "[\"not an object\"]");
    enqueue("b-event", "ad-B");
    Json results = Json::array({
        {{"event_id", "applied"}, {"status", "applied"}},
        {{"event_id", "duplicate"}, {"status", "duplicate"}, {"error", nullptr}},
        {{"event_id", "coded"}, {"status", "rejected"}, {"error", "schema.invalid:tipo"}},
        {{"event_id", "odd-code"}, {"status", "rejected"}, {"error", "two words"}},
        {{"event_id", "no-code"}, {"status", "rejected"}},
        {{"event_id", "other-status"}, {"status", "Applied"}},
        // Not part of the request: another adapter's event, and one never queued.
        {{"event_id", "b-event"}, {"status", "applied"}},
        {{"event_id", "invalid"}, {"status", "applied"}},
        {{"event_id", "unknown"}, {"status", "applied"}},
    });
    cloud().route("POST", "/printer-adapter/audit-events", CloudReply::json(200, {{"results", results}}));

    auto r = upload("ad-A");
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();

    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("x-adapter-id"), "ad-A");
    EXPECT_EQ(reqs[0].header("x-adapter-key"), "key-A");
    EXPECT_EQ(sent_ids(reqs[0]), (std::vector<std::string>{"applied", "duplicate", "coded", "odd-code", "no-code",
                                                           "other-status", "missing"}));
    // The stored payload {"k":1} is sent with the station's fields merged in. attempt is 1 for a
    // row whose sync_attempts is still 0.
    EXPECT_EQ(
        Json::parse(reqs[0].body)["events"][0],
        (Json{{"delivery_id", "d-applied"},
              {"event_id", "applied"},
              {"occurred_at", "2024-05-01T10:00:00+00:00"},
              {"payload",
               {{"attempt", 1}, {"k", 1}, {"source", "station"}, {"stage", "confirmed"}, {"station_version", "0.1.0"}}},
              {"tipo", "delivery.printed"}}));

    auto rows = bookkeeping();
    expect_synced(rows["applied"], "applied");
    expect_synced(rows["duplicate"], "duplicate");
    // A rejection code is stored as given, but "two words" becomes http_error, and a rejection
    // without a code gets audit_event_rejected. "Applied" lands there too, because the status
    // match is case-sensitive.
    expect_rescheduled(rows["coded"], "schema.invalid:tipo", "coded");
    expect_rescheduled(rows["odd-code"], "http_error", "odd-code");
    expect_rescheduled(rows["no-code"], "audit_event_rejected", "no-code");
    expect_rescheduled(rows["other-status"], "audit_event_rejected", "other-status");
    expect_rescheduled(rows["missing"], "audit_result_missing", "missing");
    expect_rescheduled(rows["invalid"], "audit_payload_invalid", "invalid");
    expect_untouched(rows["b-event"], "b-event");

    // Nothing of adapter A is due again now; B's event still is.
    cloud().clear();
    EXPECT_TRUE(upload("ad-A").has_value());
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(AuditSyncTest, RequestFailingAsAWholeReschedulesEverySentEvent) {
    enqueue("e1", "ad-A");
    enqueue("bad", "ad-A", "not json");
    enqueue("e2", "ad-A");
    cloud().route("POST", "/printer-adapter/audit-events", CloudReply::text(500, "{\"error\":\"down\"}"));
    auto r = upload("ad-A");
    ASSERT_FALSE(r.has_value());
    // The text in brackets joins the HTTP status with the body's error field, here "down".
    EXPECT_EQ(r.error().message(), "audit_events rejected (500 Internal Server Error: down)");
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(sent_ids(reqs[0]), (std::vector<std::string>{"e1", "e2"}));
    auto rows = bookkeeping();
    expect_rescheduled(rows["e1"], "audit_sync_failed", "e1");
    expect_rescheduled(rows["e2"], "audit_sync_failed", "e2");
    expect_rescheduled(rows["bad"], "audit_payload_invalid", "bad");
}

TEST_F(AuditSyncTest, UnreadableAnswerAndMissingKeyFailTheWholeRequest) {
    enqueue("e1", "ad-A");
    // results is an object instead of an array, so even a 200 with well-formed JSON counts as a
    // failed request.
    cloud().route("POST", "/printer-adapter/audit-events", CloudReply::text(200, "{\"results\":{}}"));
    auto unreadable = upload("ad-A");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message(), "error decoding response body");
    expect_rescheduled(bookkeeping()["e1"], "audit_sync_failed", "unreadable");

    enqueue("c1", "ad-C");
    cloud().clear();
    // The key read fails before anything is sent, yet c1 is still charged an attempt.
    auto no_key = upload("ad-C");
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error().message(), "secure store read failed");
    EXPECT_TRUE(cloud().requests().empty());
    expect_rescheduled(bookkeeping()["c1"], "audit_sync_failed", "no key");
}

TEST_F(AuditSyncTest, BatchesHoldAtMostOneHundredOldestFirst) {
    std::vector<std::string> ids;
    for (int i = 0; i < 105; ++i) {
        // Ids in descending text order, so only the queue order can give the expected order.
        ids.push_back("ev-" + std::to_string(999 - i));
        enqueue(ids.back(), "ad-A");
    }
    Json first = Json::array(), second = Json::array();
    // Indexes 0 to 99 (ev-999 to ev-900) go in the first answer, 100 to 104 (ev-899 to ev-895) in
    // the second.
    for (int i = 0; i < 105; ++i) (i < 100 ? first : second).push_back({{"event_id", ids[i]}, {"status", "applied"}});
    cloud().route("POST", "/printer-adapter/audit-events",
                  std::vector<CloudReply>{CloudReply::json(200, {{"results", first}}),
                                          CloudReply::json(200, {{"results", second}})});
    ASSERT_TRUE(upload("ad-A").has_value());
    auto reqs = cloud().requests();
    // One upload sends one batch, even with five events still due.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(sent_ids(reqs[0]), std::vector<std::string>(ids.begin(), ids.begin() + 100));
    auto rows = bookkeeping();
    for (int i = 0; i < 105; ++i) {
        if (i < 100)
            expect_synced(rows[ids[i]], ids[i]);
        else
            expect_untouched(rows[ids[i]], ids[i]);
    }
    ASSERT_TRUE(upload("ad-A").has_value());
    reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(sent_ids(reqs[1]), std::vector<std::string>(ids.begin() + 100, ids.end()));
    for (const auto& [id, b] : bookkeeping()) expect_synced(b, id);
}

TEST_F(AuditSyncTest, NothingDueOrNothingConvertibleSendsNothing) {
    EXPECT_TRUE(upload("ad-A").has_value());
    enqueue("later", "ad-A");
    ASSERT_TRUE(lock()
                    .with([](db::Database& d) {
                        return d.connection().execute(
                            "UPDATE audit_queue SET next_sync_at=datetime('now','+1 hour') WHERE event_id=?1",
                            std::string("later"));
                    })
                    .has_value());
    EXPECT_TRUE(upload("ad-A").has_value());

    enqueue("bad1", "ad-B", "[]");
    enqueue("bad2", "ad-B", "7");
    auto r = upload("ad-B");
    // With no event left to send, the bad payload becomes the result of the whole upload, unlike
    // in the mixed batch.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "audit_payload_invalid");
    EXPECT_TRUE(cloud().requests().empty());
    auto rows = bookkeeping();
    expect_rescheduled(rows["bad1"], "audit_payload_invalid", "bad1");
    expect_rescheduled(rows["bad2"], "audit_payload_invalid", "bad2");
    // expect_untouched would fail here, because the test itself set next_sync_at.
    EXPECT_FALSE(rows["later"].synced);
    EXPECT_EQ(rows["later"].sync_attempts, 0);
}

TEST_F(AuditSyncTest, BrokenDatabaseLockSendsNothing) {
    enqueue("e1", "ad-A");
    // An exception thrown while holding the lock leaves it unusable, so the later upload can't
    // reach the queue. bookkeeping needs the same lock, so only the error and the requests are
    // checked.
    auto broken = lock().with([](db::Database&) -> int { throw std::runtime_error("holder failed"); });
    ASSERT_FALSE(broken.has_value());
    auto r = upload("ad-A");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "database unavailable");
    EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
}  // namespace zelmorant::cloud
