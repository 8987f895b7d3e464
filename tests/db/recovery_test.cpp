/*
 * Checks what opening a database does with jobs that an earlier run left in the state 'printing'.
 * The tests seed rows through a first connection, let it close at the end of a block and open the
 * database again, which runs the recovery. An interrupted job becomes 'uncertain', and if its
 * printer has an adapter id, one audit event is queued for it. Event ids derived from the delivery
 * id, together with the changed job state, keep later opens from reporting the same job twice.
 */
#include <regex>
#include <set>

#include "common/uuid.hpp"
#include "db/db_fixture.hpp"

namespace zelmorant::db {
namespace {

using test::DbTest;
using test::exec;
using test::scalar;

// A UUID delivery id gives the same event id each time, so an event queued before a crash is
// recognised on the next start. In the expected values the first byte is XORed with a5 (00 gives
// a5), the version digit becomes 4 (6677 to 4677) and the variant bits become binary 10 (c8 to
// 88).
TEST(RecoveryEventId, DerivedFromUuidDeliveryIds) {
    const std::string id = "00112233-4455-6677-c899-aabbccddeeff";
    EXPECT_EQ(recovery_event_id(id), "a5112233-4455-4677-8899-aabbccddeeff");
    EXPECT_EQ(recovery_event_id(id), recovery_event_id(id));
    // Case, braces, the urn prefix and missing hyphens make no difference, because the id is built
    // from the parsed bytes and not from the text.
    for (const char* form :
         {"00112233-4455-6677-C899-AABBCCDDEEFF", "00112233445566778899aabbccddeeff" /* other variant bits */,
          "{00112233-4455-6677-c899-aabbccddeeff}", "urn:uuid:00112233-4455-6677-c899-aabbccddeeff"}) {
        EXPECT_EQ(recovery_event_id(form), "a5112233-4455-4677-8899-aabbccddeeff") << form;
    }
    // A non-zero first byte shows that it is XORed and not overwritten: ff with a5 gives 5a.
    EXPECT_EQ(recovery_event_id("ff000000-0000-0000-0000-000000000000"), "5a000000-0000-4000-8000-000000000000");
}

// Text that is not a UUID offers no bytes to derive from, so each call returns a new id. Such ids
// cannot reveal a repeated event.
TEST(RecoveryEventId, RandomForOtherDeliveryIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::string id = recovery_event_id("delivery-42");
        auto parsed = Uuid::parse(id);
        ASSERT_TRUE(parsed) << id;
        EXPECT_EQ(id, parsed->to_string());  // lower-case hyphenated
        // The high four bits of byte 6 hold the UUID version, and the top two bits of byte 8 the
        // variant, binary 10.
        EXPECT_EQ(parsed->bytes()[6] >> 4, 4);
        EXPECT_EQ(parsed->bytes()[8] >> 6, 2);
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 3 means that all three ids differ.
    EXPECT_EQ(seen.size(), 3u);
}

// One job left 'printing' by a previous run, in each of the situations the
// next start must handle.
struct RecoveryCase {
    // Becomes the last part of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique.
    const char* name;
    bool printer_row = true;                  // the job's printer exists
    std::optional<std::string> adapter_id{};  // the printer's adapter id
    // Needs adapter_id to be set, because the seeded event dereferences it.
    bool event_already_queued = false;        // an earlier open stopped after the insert
    std::optional<std::string> station_id{};  // setting "station_id"
    std::string final_state{};
    // Rows expected in the audit queue after the second open, counting one seeded beforehand. If
    // it is not zero, adapter_id must be set.
    std::size_t audit_rows = 0;
};

class CrashRecovery : public DbTest, public ::testing::WithParamInterface<RecoveryCase> {};

// The seeding happens after the first open has done its own recovery, so the 'printing' row is
// still there for the second open to find.
TEST_P(CrashRecovery, MarksInterruptedJobsAndReportsThemOnce) {
    const RecoveryCase& tc = GetParam();
    const std::string delivery = "6f1c2a9e-0b7d-4c4e-9a53-2d8f1e0b7c11";
    {
        auto db = open_db();
        auto& c = db.connection();
        if (tc.station_id) {
            ASSERT_TRUE(db.set_setting("station_id", *tc.station_id));
        }
        if (tc.printer_row) {
            exec(c,
                 "INSERT INTO printer(id,physical_id,adapter_id,name,connection,endpoint,"
                 "availability,created_at) VALUES ('p1','10.0.0.5:9100'," +
                     (tc.adapter_id ? "'" + *tc.adapter_id + "'" : std::string("NULL")) +
                     ",'Cocina','wifi','10.0.0.5:9100','ready',datetime('now'))");
        }
        // The inserts name no columns, so the values must follow the table's column order. The
        // interrupted job gets 2 attempts and a transmission flag of 1; the other two jobs are
        // there to show that recovery leaves them alone.
        exec(c, "INSERT INTO print_job VALUES ('" + delivery +
                    "','p1','{}','printing',2,1,datetime('now'),datetime('now'));"
                    "INSERT INTO print_job VALUES ('done','p1','{}','printed',1,1,"
                    "datetime('now'),datetime('now'));"
                    "INSERT INTO print_job VALUES ('queued','p1','{}','accepted',0,0,"
                    "datetime('now'),datetime('now'))");
        // Recreates a stop between the two steps of recovery: the event is already stored, but the
        // job still says 'printing'.
        if (tc.event_already_queued) {
            AuditQueueRow earlier;
            earlier.event_id = recovery_event_id(delivery);
            earlier.adapter_id = *tc.adapter_id;
            earlier.delivery_id = delivery;
            earlier.event_type = "delivery.uncertain";
            earlier.payload = R"({"outcome":"recovered_after_restart"})";
            earlier.occurred_at = "2024-01-01 00:00:00";
            earlier.stage = "recovery";
            ASSERT_TRUE(*db.enqueue_audit_event(earlier));
        }
    }

    auto db = open_db();
    auto& c = db.connection();
    EXPECT_EQ(scalar<std::string>(c, "SELECT state FROM print_job WHERE delivery_id='" + delivery + "'"),
              tc.final_state);
    // Attempts and transmission flag are kept; other jobs are untouched.
    EXPECT_EQ(scalar<std::int64_t>(c,
                                   "SELECT attempts*10+transmission_started FROM print_job "
                                   "WHERE delivery_id='" +
                                       delivery + "'"),
              21);
    EXPECT_EQ(scalar<std::string>(c,
                                  "SELECT group_concat(delivery_id||':'||state) FROM "
                                  "(SELECT * FROM print_job WHERE delivery_id<>'" +
                                      delivery + "' ORDER BY delivery_id)"),
              "done:printed,queued:accepted");
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM audit_queue"), static_cast<std::int64_t>(tc.audit_rows));
    // Leaving here also protects the lines below, which dereference an adapter id that the cases
    // without events do not have.
    if (tc.audit_rows == 0) return;

    auto rows = db.pending_audit_events(*tc.adapter_id, 10);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    const AuditQueueRow& ev = rows->front();
    if (tc.event_already_queued) {
        // The second insert had the same derived event id and was dropped, so the time of the
        // first report is kept.
        EXPECT_EQ(ev.occurred_at, "2024-01-01 00:00:00");  // the earlier row stays
        return;
    }
    AuditQueueRow expected;
    expected.event_id = recovery_event_id(delivery);
    expected.adapter_id = *tc.adapter_id;
    expected.delivery_id = delivery;
    expected.event_type = "delivery.uncertain";
    expected.payload = R"({"outcome":"recovered_after_restart"})";
    // Comes from the clock during recovery and cannot be predicted, so it is copied from the row
    // and only its format is checked below.
    expected.occurred_at = ev.occurred_at;
    expected.source = "station";
    expected.state = "uncertain";
    expected.stage = "recovery";
    // Not a copy of the job's attempts column, which holds 2 here.
    expected.attempt = 1;
    expected.error_code = "station_restart";
    expected.certainty = "uncertain";
    expected.station_version = "0.1.0";
    // An absent setting leaves this field empty but does not stop the event from being queued.
    expected.station_id = tc.station_id;
    EXPECT_EQ(ev, expected);
    EXPECT_TRUE(std::regex_match(ev.occurred_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << ev.occurred_at;
    // With no next sync time and no synced time, the event is due for sending at once.
    EXPECT_EQ(scalar<std::int64_t>(c,
                                   "SELECT next_sync_at IS NULL AND last_sync_error IS NULL "
                                   "AND synced_at IS NULL FROM audit_queue"),
              1);
}

// Without an adapter id the job is still marked, but there is no adapter to report it under.
// Without a printer row even the state stays 'printing'.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashRecovery,
    ::testing::Values(
        RecoveryCase{.name = "printer_with_adapter",
                     .adapter_id = "ad-1",
                     .station_id = "st-1",
                     .final_state = "uncertain",
                     .audit_rows = 1},
        RecoveryCase{
            .name = "printer_without_adapter", .station_id = "st-1", .final_state = "uncertain", .audit_rows = 0},
        RecoveryCase{.name = "printer_row_missing",
                     .printer_row = false,
                     .station_id = "st-1",
                     .final_state = "printing",
                     .audit_rows = 0},
        RecoveryCase{.name = "event_already_queued",
                     .adapter_id = "ad-1",
                     .event_already_queued = true,
                     .station_id = "st-1",
                     .final_state = "uncertain",
                     .audit_rows = 1},
        RecoveryCase{.name = "station_id_absent", .adapter_id = "ad-1", .final_state = "uncertain", .audit_rows = 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Recovers two jobs in one start, so a printer without an adapter id must neither block the other
// job's event nor get one itself.
TEST_F(DbTest, RecoveryOfTwoJobsOnPrintersWithAndWithoutAdapter) {
    {
        auto db = open_db();
        ASSERT_TRUE(db.insert_wifi_printer("p1", "ad-1", "Caja", "10.0.0.1:9100"));
        exec(db.connection(),
             "INSERT INTO printer(id,physical_id,name,connection,endpoint,availability,created_at)"
             " VALUES ('p2','10.0.0.2:9100','Barra','wifi','10.0.0.2:9100','ready',datetime('now'));"
             "INSERT INTO print_job VALUES ('j1','p1','{}','printing',1,0,datetime('now'),datetime('now'));"
             "INSERT INTO print_job VALUES ('j2','p2','{}','printing',1,0,datetime('now'),datetime('now'))");
    }
    auto db = open_db();
    auto& c = db.connection();
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM print_job WHERE state='uncertain'"), 2);
    // group_concat would join several rows with commas, so this exact text also shows that j2 has
    // no event.
    EXPECT_EQ(scalar<std::string>(c, "SELECT group_concat(adapter_id||'/'||delivery_id) FROM audit_queue"), "ad-1/j1");
    // A non-UUID delivery id got a random event id; a third open adds nothing.
    db = open_db();
    // The event id for j1 is random and could not catch a repeat. The count stays at 1 because
    // both jobs are already 'uncertain' and no longer match.
    EXPECT_EQ(scalar<std::int64_t>(db.connection(), "SELECT COUNT(*) FROM audit_queue"), 1);
}

}  // namespace
}  // namespace zelmorant::db
