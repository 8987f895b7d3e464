// The job steps, the upload's outcome, the table wipe and the printer insert
// each apply whole or not at all; retention keeps the file from growing.
#include <functional>

#include "db/db_fixture.hpp"

namespace zelmorant::db {
namespace {

using test::exec;
using test::scalar;

// Each test gets a fresh file that already holds printer p1. Failures are injected with a trigger
// named t that raises "disk full" inside one chosen statement. A test then reads the tables back
// over the same connection to see whether the rest of the step was stored. Drop t before creating
// it again, since a second CREATE TRIGGER with that name fails.
class JobStepTest : public test::DbTest {
protected:
    void SetUp() override {
        db_.emplace(open_db());
        ASSERT_TRUE(db().insert_wifi_printer("p1", "ad-1", "Cocina", "10.0.0.1:9100"));
    }
    // Must not be called between db_.reset() and the next emplace, because the optional is
    // dereferenced without a check. The same holds for c().
    Database& db() { return *db_; }
    sqlite::Connection& c() { return db_->connection(); }

    // Takes the tail of the query, starting at FROM, so a WHERE clause can follow.
    std::int64_t count(const std::string& sql) { return scalar<std::int64_t>(c(), "SELECT COUNT(*) " + sql); }
    std::string text(const std::string& sql) { return scalar<std::string>(c(), sql); }
    // "state attempts payload" of a job.
    std::string job(const std::string& id) {
        // The id is pasted into the SQL, so it must not contain a quote. A job with a cleared
        // payload reads as "printed 0 ", with the trailing space, and an unknown id fails the test
        // for want of a row.
        return text("SELECT state || ' ' || attempts || ' ' || payload FROM print_job WHERE delivery_id='" + id + "'");
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Sorting by id puts the newest event last, which the tests rely on when they look at
        // events().back().
        auto s = c().prepare("SELECT delivery_id || ' ' || event_type || ' ' || attempt FROM audit_queue ORDER BY id");
        while (s && *s->step()) out.push_back(*s->text(0));
        return out;
    }

    static AuditQueueRow event(std::string_view delivery_id, std::string type, std::uint32_t attempt) {
        // The event id is built from all three arguments, for example "d1:delivery.accepted:0". A
        // second event for the same delivery and type therefore needs another attempt number to
        // get an id of its own.
        return AuditQueueRow{.event_id = std::string(delivery_id) + ":" + type + ":" + std::to_string(attempt),
                             .adapter_id = "ad-1",
                             .delivery_id = std::string(delivery_id),
                             .event_type = type,
                             .payload = "{}",
                             .occurred_at = "2025-03-05T20:07:00+00:00",
                             .stage = "transport",
                             .attempt = attempt};
    }
    static DeliveryEvent accepted() {
        return [](std::string_view id) -> Result<AuditQueueRow> { return event(id, "delivery.accepted", 0); };
    }
    static JobEvent printing() {
        return [](const PrintJobRow& j) -> Result<AuditQueueRow> {
            // The attempt comes from the row handed to the callback, which already counts the
            // current claim: a job claimed for the first time yields 1, not 0.
            return event(j.delivery_id, "delivery.printing", j.attempts);
        };
    }

    void accept(std::initializer_list<const char*> ids) {
        const json::Json payload = {{"k", 1}};
        std::vector<ListedDelivery> listed;
        for (const char* id : ids) listed.push_back({id, payload});
        auto r = db().accept_deliveries("p1", listed, accepted());
        // A failed ASSERT in a helper returns from the helper only, so the calling test records
        // the failure but keeps running.
        ASSERT_TRUE(r) << r.error().message();
    }

    std::optional<Database> db_;
};

TEST_F(JobStepTest, AcceptsOfOneFetchAreOneStep) {
    // The trigger refuses only the event of the last listed delivery. If each delivery were
    // committed on its own, d1 and d2 would already be stored by then, and the zero counts below
    // rule that out.
    exec(c(),
         "CREATE TRIGGER t BEFORE INSERT ON audit_queue WHEN NEW.delivery_id='d3' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const json::Json payload = json::Json::object();
    std::vector<ListedDelivery> listed = {{"d1", payload}, {"d2", payload}, {"d3", payload}};
    auto refused = db().accept_deliveries("p1", listed, accepted());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "disk full");
    EXPECT_EQ(count("FROM print_job"), 0);
    EXPECT_TRUE(events().empty());

    exec(c(), "DROP TRIGGER t");
    auto n = db().accept_deliveries("p1", listed, accepted());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    // Listed again: only a 'retryable_failed' job comes back, with a new event.
    exec(c(),
         "UPDATE print_job SET state='retryable_failed', attempts=2 WHERE delivery_id='d1';"
         "UPDATE print_job SET state='printed' WHERE delivery_id='d2'");
    // Attempt 9 sets the new event apart from the first round's 0. Of the three jobs, d1 is
    // retryable, d2 is printed and d3 is still accepted, so the count is 1 and only d1 gains an
    // event. Its attempts also go from 2 back to 0.
    auto again = db().accept_deliveries(
        "p1", listed, [](std::string_view id) -> Result<AuditQueueRow> { return event(id, "delivery.accepted", 9); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 1u);
    EXPECT_EQ(job("d1"), R"(accepted 0 {})");
    EXPECT_EQ(job("d2"), R"(printed 0 {})");
    EXPECT_EQ(events(), (std::vector<std::string>{"d1 delivery.accepted 0", "d2 delivery.accepted 0",
                                                  "d3 delivery.accepted 0", "d1 delivery.accepted 9"}));
}

TEST_F(JobStepTest, ClaimCommitsOnlyWithItsEvent) {
    accept({"d1"});
    struct Case {
        std::string name;
        std::string trigger;
        JobEvent event;
    };
    // The two cases break the claim at different points: one when the finished event is inserted,
    // the other when the callback cannot produce an event at all.
    const std::vector<Case> cases = {
        {"the event insert fails",
         "CREATE TRIGGER t BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printing' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         printing()},
        {"the event cannot be built", "",
         [](const PrintJobRow&) -> Result<AuditQueueRow> { return fail("disk full"); }},
    };
    // The loop variable hides the fixture's c(), hence this->c() for the connection. Both cases
    // reuse the same job, which works only because a refused claim leaves it accepted with 0
    // attempts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(this->c(), "DROP TRIGGER IF EXISTS t");
        if (!c.trigger.empty()) exec(this->c(), c.trigger);
        auto r = db().claim_job("d1", "p1", 2, c.event);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "disk full");
        EXPECT_EQ(job("d1"), R"(accepted 0 {"k":1})");  // still claimable
        // The one event is the one queued by accept().
        EXPECT_EQ(events().size(), 1u);
    }
    exec(c(), "DROP TRIGGER IF EXISTS t");
    auto claimed = db().claim_job("d1", "p1", 2, printing());
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ(**claimed, (PrintJobRow{"d1", "p1", R"({"k":1})", "printing", 1, false}));
    EXPECT_EQ(events().back(), "d1 delivery.printing 1");
    // A job that cannot be claimed is not an error: the result holds a value, and that value is an
    // empty optional.
    auto twice = db().claim_job("d1", "p1", 2, printing());
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, std::nullopt);  // 'printing' is not claimable
    EXPECT_EQ(events().size(), 2u);
}

// The final state is kept when only its event fails; a failure that ends the
// whole transaction (as a crash would) stores neither.
TEST_F(JobStepTest, FinalStateKeptWhenOnlyItsEventFails) {
    struct Case {
        std::string name;
        std::string trigger;
        bool event_builds;
        bool stored;    // the step returned a value: the state is stored
        bool event_ok;  // ... and its event is queued
        std::string state;
    };
    // In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the transaction open,
    // so the state written before it can still be committed. RAISE(ROLLBACK) ends the transaction
    // and takes the state with it, which is why that case expects "printing". In the last case the
    // state itself is refused, so no event may be queued either.
    const std::vector<Case> cases = {
        {"both stored", "", true, true, true, "printed"},
        {"the event insert fails",
         "CREATE TRIGGER t BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printed' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         true, true, false, "printed"},
        {"the event cannot be built", "", false, true, false, "printed"},
        {"the event insert ends the transaction",
         "CREATE TRIGGER t BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printed' "
         "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END",
         true, false, false, "printing"},
        {"the state cannot be stored",
         "CREATE TRIGGER t BEFORE UPDATE ON print_job WHEN NEW.state='printed' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         true, false, false, "printing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from empty tables because the same delivery and event ids are used
        // again, and because the state query below reads a single row without naming a job.
        exec(this->c(), "DELETE FROM print_job; DELETE FROM audit_queue; DROP TRIGGER IF EXISTS t");
        accept({"d1"});
        ASSERT_TRUE(db().claim_job("d1", "p1", 2, printing()));
        if (!c.trigger.empty()) exec(this->c(), c.trigger);
        auto r = db().finish_job("d1", "printed", true, [&]() -> Result<AuditQueueRow> {
            if (!c.event_builds) return fail("disk full");
            return event("d1", "delivery.printed", 1);
        });
        ASSERT_EQ(static_cast<bool>(r), c.stored) << (r ? "" : r.error().message());
        // The outer result tells whether the state was stored, the inner value whether the event
        // was. The inner one exists only when the outer one succeeded.
        if (r) EXPECT_EQ(static_cast<bool>(*r), c.event_ok);
        // A transaction left open by a failed step would swallow the statements of the next case.
        EXPECT_FALSE(this->c().in_transaction());
        EXPECT_EQ(text("SELECT state FROM print_job"), c.state);
        EXPECT_EQ(count("FROM audit_queue WHERE event_type='delivery.printed'"), c.event_ok ? 1 : 0);
    }
}

TEST_F(JobStepTest, UnrenderableClaimEndsInOneStep) {
    accept({"d1"});
    auto failed = db().claim_and_finish_job("d1", "p1", 2, "retryable_failed", false,
                                            [](const PrintJobRow& j) -> Result<AuditQueueRow> {
                                                return event(j.delivery_id, "delivery.failed", j.attempts);
                                            });
    // Three levels are checked in turn: the call had no error, a job was claimed, and the inner
    // flag is true. The job goes from accepted to its final state in this one call, and the
    // attempt is still counted, from 0 to 1.
    ASSERT_TRUE(failed && *failed && **failed);
    EXPECT_EQ(job("d1"), R"(retryable_failed 1 {"k":1})");
    EXPECT_EQ(events().back(), "d1 delivery.failed 1");
    // With attempts equal to the limit of 2 passed below, the job can no longer be claimed
    // although its state is retryable, and the call returns an empty optional.
    exec(c(), "UPDATE print_job SET attempts=2");
    auto none = db().claim_and_finish_job("d1", "p1", 2, "retryable_failed", false, printing());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(JobStepTest, ClaimOrderIsCreationThenInsertion) {
    accept({"e", "b", "d", "a", "c"});
    // Equal creation times leave only the tie-break to decide. The ids were inserted out of
    // alphabetical order, so sorting by delivery id would give a, b, c, d, e and fail.
    exec(c(), "UPDATE print_job SET created_at='2025-03-05 20:07:00'");
    std::vector<std::string> order;
    while (auto next = *db().next_claimable_job("p1", 2)) {
        order.push_back(next->delivery_id);
        // Looking up the next job does not change it. The claim moves it to 'printing', which
        // takes it out of the next lookup and lets the loop end.
        ASSERT_TRUE(db().claim_job(next->delivery_id, "p1", 2, printing()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"e", "b", "d", "a", "c"}));
}

TEST_F(JobStepTest, UploadOutcomeOfABatchIsOneStep) {
    for (auto id : {"e1", "e2", "e3"}) {
        auto row = event("d1", "delivery.printed", 1);
        // The built id would be the same for all three rows, so each gets its own.
        row.event_id = id;
        ASSERT_TRUE(*db().enqueue_audit_event(row));
    }
    exec(c(),
         "CREATE TRIGGER t BEFORE UPDATE ON audit_queue WHEN NEW.event_id='e3' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Two events are written before e3 is refused, one as synced and one as rejected. Both changes
    // must be undone, so all three rows count as untouched.
    auto refused = db().record_audit_results({"e1"}, {{"e2", "audit_event_rejected"}, {"e3", "audit_result_missing"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(count("FROM audit_queue WHERE synced_at IS NULL AND sync_attempts=0"), 3);

    exec(c(), "DROP TRIGGER t");
    // An id that is not in the queue is ignored and does not fail the batch. e3 is not mentioned
    // and must stay as it was.
    ASSERT_TRUE(db().record_audit_results({"e1", "unknown"}, {{"e2", "audit_event_rejected"}}));
    // Each entry reads id, synced flag, failed attempts and last error. The inner SELECT sorts the
    // rows so that they are joined in queue order.
    EXPECT_EQ(
        text("SELECT group_concat(event_id || ':' || coalesce(synced_at IS NOT NULL, '') || ':' || "
             "sync_attempts || ':' || coalesce(last_sync_error, '-')) FROM (SELECT * FROM audit_queue ORDER BY id)"),
        "e1:1:0:-,e2:0:1:audit_event_rejected,e3:0:0:-");
    // A rejected event is put off: after its first failure the next try lies more than 20 seconds
    // ahead. Only this lower bound is checked, not the exact delay.
    EXPECT_EQ(scalar<std::int64_t>(c(),
                                   "SELECT next_sync_at > datetime('now','+20 seconds') FROM audit_queue "
                                   "WHERE event_id='e2'"),
              1);
}

TEST_F(JobStepTest, TableWipeAndUsbInsertNeverHalfApply) {
    accept({"d1"});
    ASSERT_TRUE(db().set_setting("station_id", "st-1"));
    // Refusing the printer rows makes the wipe fail partway, so jobs and events must still be
    // there whichever table is emptied first.
    exec(c(), "CREATE TRIGGER t BEFORE DELETE ON printer BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    ASSERT_FALSE(db().clear_station_tables());
    EXPECT_EQ(count("FROM print_job"), 1);
    EXPECT_EQ(count("FROM audit_queue"), 1);
    exec(c(), "DROP TRIGGER t");
    ASSERT_TRUE(db().clear_station_tables());
    EXPECT_EQ(count("FROM print_job") + count("FROM audit_queue") + count("FROM printer"), 0);
    EXPECT_EQ(*db().setting("station_id"), "st-1");  // settings are not part of the wipe

    // The trigger lets the INSERT into printer through and refuses the UPDATE that fills in the
    // USB fields, so the call fails with the new row already written. The wipe above removed p1,
    // so any row counted below would be that leftover.
    exec(c(), "CREATE TRIGGER t BEFORE UPDATE ON printer BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    ASSERT_FALSE(
        db().insert_usb_printer_with_metadata("p-u", "ad-u", "Caja", std::string("usb://x"), "q_x", "station"));
    EXPECT_EQ(count("FROM printer"), 0);  // no printer without its USB fields
    exec(c(), "DROP TRIGGER t");
    ASSERT_TRUE(db().insert_usb_printer_with_metadata("p-u", "ad-u", "Caja", std::string("usb://x"), "q_x", "station"));
    exec(c(), "CREATE TRIGGER t BEFORE UPDATE ON printer BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    ASSERT_FALSE(db().mark_usb_cleanup_pending(std::string("usb://x"), "q_x"));
    EXPECT_EQ(count("FROM usb_cleanup"), 0);  // no clean-up row without the printer's flag
}

class RetentionTest : public JobStepTest {
protected:
    // A job in `state` with its events; `synced` says which are synced.
    void job_with_events(const std::string& id, const std::string& state, std::vector<bool> synced) {
        // Accepting the job queues its first event, which is what synced[0] stands for. The loop
        // below therefore starts at 1 and adds "delivery.step" events whose attempt is their
        // index. For {true, true, false} that gives three events, with only step 2 left unsynced.
        accept({id.c_str()});
        // The state is written directly rather than through a claim, so attempts stay at 0 and no
        // further events appear.
        exec(c(), "UPDATE print_job SET state='" + state + "' WHERE delivery_id='" + id + "'");
        for (std::size_t i = 1; i < synced.size(); ++i) {
            auto row = event(id, "delivery.step", static_cast<std::uint32_t>(i));
            ASSERT_TRUE(*db().enqueue_audit_event(row));
        }
        std::vector<std::string> done;
        auto s = c().prepare("SELECT event_id FROM audit_queue WHERE delivery_id=?1 ORDER BY id");
        ASSERT_TRUE(s && s->bind_all(id));
        // Rows come back in the order they were queued, so the row number matches the index in
        // synced.
        for (std::size_t i = 0; *s->step(); ++i)
            if (i < synced.size() && synced[i]) done.push_back(*s->text(0));
        ASSERT_TRUE(db().record_audit_results(done, {}));
    }
};

TEST_F(RetentionTest, ClearsPayloadsOfFinishedSyncedJobsOnly) {
    job_with_events("printed-synced", "printed", {true, true, true});
    job_with_events("uncertain-synced", "uncertain", {true, true});
    job_with_events("printed-unsynced", "printed", {true, true, false});
    job_with_events("uncertain-unsynced", "uncertain", {false});
    job_with_events("retryable-synced", "retryable_failed", {true, true, true});
    job_with_events("accepted-synced", "accepted", {true});
    job_with_events("printing-synced", "printing", {true, true});
    // A finished job with no events left counts as fully synced. Otherwise its payload would stay
    // for good once the events are deleted.
    exec(c(), "DELETE FROM audit_queue WHERE delivery_id='printed-synced'");  // its events already aged out

    exec(c(),
         "UPDATE print_job SET created_at='2025-01-02 03:04:05', updated_at='2025-01-02 03:04:06', "
         "transmission_started=1, attempts=2 WHERE delivery_id='printed-synced'");
    // These columns are read before and after the pass. Fixed old timestamps would reveal an
    // update that also touched updated_at.
    const std::string others =
        "SELECT printer_id || ' ' || attempts || ' ' || transmission_started || ' ' || "
        "created_at || ' ' || updated_at FROM print_job WHERE delivery_id='printed-synced'";
    EXPECT_EQ(text(others), "p1 2 1 2025-01-02 03:04:05 2025-01-02 03:04:06");
    auto r = db().apply_retention();
    ASSERT_TRUE(r) << r.error().message();
    // The two are printed-synced and uncertain-synced. The other five either have an event waiting
    // for upload or are not in a finished state.
    EXPECT_EQ(r->payloads_cleared, 2u);
    EXPECT_EQ(text(others), "p1 2 1 2025-01-02 03:04:05 2025-01-02 03:04:06");  // only the payload goes
    exec(c(), "UPDATE print_job SET attempts=0 WHERE delivery_id='printed-synced'");
    EXPECT_EQ(job("printed-synced"), "printed 0 ");
    EXPECT_EQ(job("uncertain-synced"), "uncertain 0 ");
    for (auto kept :
         {"printed-unsynced", "uncertain-unsynced", "retryable-synced", "accepted-synced", "printing-synced"})
        EXPECT_EQ(job(kept).substr(job(kept).find('{')), R"({"k":1})") << kept;
    // Payloads that are already empty are not counted again.
    EXPECT_EQ(db().apply_retention()->payloads_cleared, 0u);

    // A cleared job's delivery listed again is still a known duplicate.
    const json::Json payload = {{"k", 2}};
    // The new payload differs from the first one, so a job that was wrongly refilled would show
    // it.
    EXPECT_EQ(*db().accept_deliveries("p1", {{"printed-synced", payload}, {"uncertain-synced", payload}}, accepted()),
              0u);
    EXPECT_EQ(job("printed-synced"), "printed 0 ");

    // Its last events synced, the printed job loses its payload too.
    ASSERT_TRUE(db().record_audit_results({"printed-unsynced:delivery.step:2"}, {}));
    EXPECT_EQ(db().apply_retention()->payloads_cleared, 1u);
}

TEST_F(RetentionTest, DeletesSyncedEventsAfterThirtyDays) {
    job_with_events("d1", "printed", {true, true, false});
    // Attempt 0 lies just past the 30 days, attempt 1 just within them, and attempt 2 has no sync
    // time at all. Since every event occurred in 2020, the two that survive show that age is
    // measured from the sync time, not from when the event happened.
    exec(c(),
         "UPDATE audit_queue SET synced_at=datetime('now','-31 days') WHERE attempt=0;"
         "UPDATE audit_queue SET synced_at=datetime('now','-29 days') WHERE attempt=1;"
         "UPDATE audit_queue SET occurred_at='2020-01-01T00:00:00+00:00'");
    auto r = db().apply_retention();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->events_deleted, 1u);
    EXPECT_EQ(events(), (std::vector<std::string>{"d1 delivery.step 1", "d1 delivery.step 2"}));
    EXPECT_EQ(r->payloads_cleared, 0u);  // one event still waits for upload
}

// Files of an earlier version ordered claim ties by delivery id through
// their claim index; opening one builds the index again.
TEST_F(JobStepTest, StaleClaimIndexIsRebuilt) {
    // The database is closed before the raw connection changes the index, and that connection
    // closes with its block, so the reopen below meets the old index as it would at a normal
    // start.
    db_.reset();
    {
        auto conn = raw();
        exec(conn,
             "DROP INDEX print_job_claim_idx;"
             "CREATE INDEX print_job_claim_idx ON print_job(printer_id, created_at, delivery_id) "
             "WHERE state IN ('accepted','retryable_failed')");
    }
    db_.emplace(open_db());
    // The old index had three columns. Without delivery_id, SQLite orders entries with the same
    // printer and creation time by rowid, which is the insertion order that claims depend on.
    EXPECT_EQ(count("FROM pragma_index_info('print_job_claim_idx')"), 2);
    EXPECT_EQ(text("SELECT group_concat(name) FROM pragma_index_info('print_job_claim_idx')"), "printer_id,created_at");
}

}  // namespace
}  // namespace zelmorant::db
