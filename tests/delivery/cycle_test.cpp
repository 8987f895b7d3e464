// The delivery cycle over a real SQLite file, with scripted fetches and
// transport outcomes.

#include <atomic>
#include <new>
#include <regex>

#include "credentials/credentials.hpp"
#include "cycle_fixture.hpp"
#include "support/loopback_printer.hpp"
#include "transport/tcp_transport.hpp"

namespace zelmorant::delivery::test {
namespace {

// Runs passes of the delivery cycle and compares the job rows, audit events, log warnings and
// transport calls they leave with expected text built by the small helpers below. The usual order
// is to store a printer or job, set a listing, queue results in script_, poll, then read
// everything back. A listing stays in force for later passes until it is replaced. Two limits
// explain the counts throughout: a claim tries its write a second time if nothing was sent, and a
// job gets two claims before it must be listed again.
const json::Json kTicket = comanda("1");

// The line runs event type, state, stage, attempt, certainty, bytes sent, error code, then the
// metadata JSON. A dash fills the code's place when there is none. This event is recorded before
// the outcome is known, so it says not_sent with 0 bytes.
std::string printing(std::uint32_t attempt) {
    return "delivery.printing printing transport " + std::to_string(attempt) +
           R"( not_sent 0 - {"outcome":"transmission_started"})";
}
// The first confirmed is the stage and the second the certainty. The byte count is that of the
// whole encoded ticket.
std::string printed(std::uint32_t attempt, std::size_t bytes) {
    return "delivery.printed printed confirmed " + std::to_string(attempt) + " confirmed " + std::to_string(bytes) +
           R"( - {"outcome":"printed"})";
}
// Recorded once for a claim, after its second try also sent nothing, so the code is the one from
// that second try.
std::string not_sent(std::uint32_t attempt, const std::string& code) {
    return "delivery.failed retryable_failed transport " + std::to_string(attempt) + " not_sent 0 " + code +
           R"( {"outcome":"not_sent","retryable":true})";
}
// Unlike the failed events, the metadata has no retryable key, because a ticket that may be partly
// on paper is not printed again.
std::string uncertain(std::uint32_t attempt, std::uint64_t bytes, const std::string& code) {
    return "delivery.uncertain uncertain transport " + std::to_string(attempt) + " uncertain " + std::to_string(bytes) +
           " " + code + R"( {"outcome":"uncertain"})";
}
// The stage is encode rather than transport, and no printing event comes before it: the claim ends
// before a write is tried. The attempt still counts.
std::string unrenderable(std::uint32_t attempt) {
    return "delivery.failed retryable_failed encode " + std::to_string(attempt) +
           R"( not_sent 0 payload_invalid {"outcome":"payload_invalid","retryable":true})";
}
// Acceptance precedes the first claim, which is why its attempt is 0.
const std::string kAccepted = R"(delivery.accepted queued queue 0 not_sent 0 - {"outcome":"accepted"})";

// The message comes first, then the field values in the order that WarningsCarryTheirFieldsInOrder
// checks: source, stage, code, certainty, state, delivery, adapter, attempt, bytes. The last value
// is 0 because this warning is for deliveries of which nothing was sent.
std::string warn_not_sent(const std::string& code, std::uint32_t attempt, const std::string& delivery = "d1") {
    return "print delivery was not sent|station|transport|" + code + "|not_sent|retryable_failed|" + delivery +
           "|ad-1|" + std::to_string(attempt) + "|0";
}
// Same layout as warn_not_sent, with uncertain standing for both the certainty and the state.
std::string warn_uncertain(const std::string& code, std::uint32_t attempt, std::uint64_t bytes) {
    return "print delivery result is uncertain|station|transport|" + code + "|uncertain|uncertain|d1|ad-1|" +
           std::to_string(attempt) + "|" + std::to_string(bytes);
}

// A connect error carries no byte count and is handled as nothing sent, so it leads to a retry.
TransportError connect(const std::string& code) {
    return TransportError::connect("wifi", code);
}
// The count decides the outcome: with 0 the write may be tried again, while with 5 the job becomes
// uncertain at once.
TransportError write(std::uint64_t n, const std::string& code) {
    return TransportError::write("wifi", n, code);
}
// Judged by its count just as a write error is. Even a count equal to the whole ticket ends as
// uncertain, since the failed flush leaves the print unconfirmed.
TransportError flush(std::uint64_t n, const std::string& code) {
    return TransportError::flush("wifi", n, code);
}

using CycleOutcomes = CycleTest;

// Every row of the outcome table: scripted results of the writes in turn
// (success once they run out), and what the pass leaves behind.
TEST_F(CycleOutcomes, ScriptedWriteResults) {
    // The full encoded length serves both as the byte count of a printed event and as the count
    // for a flush that fails after the last byte.
    const std::size_t n = encoded(kTicket).size();
    // attempts counts claims and writes counts calls to the transport, so the two differ whenever
    // a claim needs its second try. started is the job's stored flag, which is false again once a
    // claim ends with nothing sent.
    struct Case {
        std::string name;
        std::vector<TransportStatus> results;
        std::string state;
        std::uint32_t attempts;
        bool started;
        std::size_t writes;
        std::vector<std::string> events;  // after "delivery.accepted"
        std::vector<std::string> warnings;
    };
    // In the row that is never sent, the first claim takes results a and b and reports b, and the
    // second takes c and d and reports d. That makes 2 attempts, 4 writes and two failed events. A
    // first try that fails and is then made good within its claim, as with connection_refused,
    // leaves no event or warning of its own.
    const std::vector<Case> cases = {
        {"printed at once", {ok()}, "printed", 1, true, 1, {printing(1), printed(1, n)}, {}},
        {"nothing sent, then the retry prints",
         {err(connect("connection_refused"))},
         "printed",
         1,
         true,
         2,
         {printing(1), printed(1, n)},
         {}},
        {"nothing sent twice: second code kept, claimed again, printed",
         {err(connect("first")), err(write(0, "second"))},
         "printed",
         2,
         true,
         3,
         {printing(1), not_sent(1, "second"), printing(2), printed(2, n)},
         {warn_not_sent("second", 1)}},
        {"never sent: two claims of two writes each",
         {err(connect("a")), err(write(0, "b")), err(connect("c")), err(connect("d"))},
         "retryable_failed",
         2,
         false,
         4,
         {printing(1), not_sent(1, "b"), printing(2), not_sent(2, "d")},
         {warn_not_sent("b", 1), warn_not_sent("d", 2)}},
        {"some bytes sent: uncertain, no retry",
         {err(write(5, "connection_lost"))},
         "uncertain",
         1,
         true,
         1,
         {printing(1), uncertain(1, 5, "connection_lost")},
         {warn_uncertain("connection_lost", 1, 5)}},
        {"nothing sent, then the retry sends some bytes",
         {err(connect("timeout")), err(write(7, "timeout"))},
         "uncertain",
         1,
         true,
         2,
         {printing(1), uncertain(1, 7, "timeout")},
         {warn_uncertain("timeout", 1, 7)}},
        {"flush failure after every byte",
         {err(flush(n, "usb_job_failed"))},
         "uncertain",
         1,
         true,
         1,
         {printing(1), uncertain(1, n, "usb_job_failed")},
         {warn_uncertain("usb_job_failed", 1, n)}},
        {"flush failure without a byte counts as not sent",
         {err(flush(0, "usb_job_failed"))},
         "printed",
         1,
         true,
         2,
         {printing(1), printed(1, n)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share the id d1, so a job left from the row before would be treated as already
        // known instead of being accepted.
        exec("DELETE FROM print_job; DELETE FROM audit_queue");
        // Captured warnings pile up across passes and would otherwise be counted in the next row.
        logs_.sink().clear();
        script_ = std::make_shared<Script>();
        script_->writes.assign(c.results.begin(), c.results.end());
        list({{"d1", kTicket}});

        ASSERT_TRUE(poll_printer());

        auto j = job("d1");
        ASSERT_TRUE(j);
        EXPECT_EQ(j->state, c.state);
        EXPECT_EQ(j->attempts, c.attempts);
        EXPECT_EQ(j->transmission_started, c.started);
        // Counts the tries over both claims. For the row printed on its second claim, that is two
        // failures and one success, so 3.
        ASSERT_EQ(script_->write_count(), c.writes);
        // A retry sends the ticket again from its first byte and not from where an earlier try
        // stopped.
        for (const auto& bytes : script_->written) EXPECT_EQ(bytes, encoded(kTicket));
        std::vector<std::string> expected = {kAccepted};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(event_lines(), expected);
        EXPECT_EQ(warning_lines(), c.warnings);
    }
}

TEST_F(CycleOutcomes, WarningsCarryTheirFieldsInOrder) {
    // Three bytes out make the job uncertain after a single write, so exactly one warning is
    // expected.
    script_->writes = {err(write(3, "connection_lost"))};
    list({{"d1", kTicket}});
    ASSERT_TRUE(poll_printer());
    auto all = logs_.events();
    // Must stop the test here on a mismatch, because the next line indexes the first entry.
    ASSERT_EQ(all.size(), 1u);
    const auto& e = all[0];
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "zelmorant_station_lib::delivery");
    // Compares names and order together, so adding, dropping or moving a field in the warning
    // fails here.
    EXPECT_EQ(testing::LogCapture::field_names(e),
              (std::vector<std::string>{"source", "stage", "code", "certainty", "state", "delivery_id", "adapter_id",
                                        "attempt", "bytes_sent"}));
    // attempt and bytes_sent are integers, the rest text.
    for (const auto& [name, value] : e.fields)
        EXPECT_EQ(std::holds_alternative<std::string>(value), name != "attempt" && name != "bytes_sent") << name;
}

// A job that reached 'printed' or 'uncertain' is never written again, and
// listing it again changes nothing; a 'retryable_failed' one is reset and
// worked again in the same pass.
TEST_F(CycleOutcomes, ListedAgainInEveryState) {
    // The two tickets differ so that the checks can tell whether the stored payload or the newly
    // listed one was printed.
    const json::Json first = comanda("first");
    const json::Json later = comanda("later");
    const std::size_t n = encoded(first).size();
    // The first two fields describe the job before the pass, the final ones after it. events holds
    // just what the pass itself adds, since the job is put into the table directly.
    struct Case {
        std::string state;
        std::uint32_t attempts;
        std::string final_state;
        std::uint32_t final_attempts;
        std::vector<std::string> events;
        std::size_t writes;
    };
    // A reset shows in the attempt count. A failed job with 1 attempt goes back to 0 and its claim
    // makes it 1, whereas without the reset it would end at 2. It also brings a second accepted
    // event, which the job in state accepted does not get.
    const std::vector<Case> cases = {
        // Claimable anyway: worked, but not accepted a second time.
        {"accepted", 0, "printed", 1, {printing(1), printed(1, n)}, 1},
        {"printing", 1, "printing", 1, {}, 0},
        {"printed", 1, "printed", 1, {}, 0},
        {"uncertain", 2, "uncertain", 2, {}, 0},
        {"retryable_failed", 2, "printed", 1, {kAccepted, printing(1), printed(1, n)}, 1},
        // Reset whatever its attempts.
        {"retryable_failed", 1, "printed", 1, {kAccepted, printing(1), printed(1, n)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + " with " + std::to_string(c.attempts) + " attempts");
        exec("DELETE FROM print_job; DELETE FROM audit_queue");
        script_ = std::make_shared<Script>();
        // Stores the row without an audit event, so an accepted event seen later must come from
        // the pass.
        add_job("d1", first, c.state, c.attempts);
        list({{"d1", later}});

        ASSERT_TRUE(poll_printer());
        auto j = job("d1");
        ASSERT_TRUE(j);
        EXPECT_EQ(j->state, c.final_state);
        EXPECT_EQ(j->attempts, c.final_attempts);
        EXPECT_EQ(event_lines(), c.events);
        ASSERT_EQ(script_->write_count(), c.writes);
        // The payload stored at the first acceptance is what prints.
        EXPECT_EQ(j->payload, json::dump(first));
        for (const auto& bytes : script_->written) EXPECT_EQ(bytes, encoded(first));

        // A second pass listing it again prints nothing more.
        ASSERT_TRUE(poll_printer());
        // The script has no failures queued, so a further write would succeed and raise the count
        // instead of going unnoticed.
        EXPECT_EQ(script_->write_count(), c.writes);
    }
}

TEST_F(CycleOutcomes, DeliveryKnownUnderAnotherPrinterIsLeftAlone) {
    add_printer({.id = "p2", .adapter_id = "ad-2", .connection = "wifi", .endpoint = "127.0.0.1:9101"});
    // The job is in the one state that a listing normally resets. Its attempts staying at 2 shows
    // that the reset is confined to jobs of the polled printer.
    add_job("d1", kTicket, "retryable_failed", 2, "p2");
    list({{"d1", kTicket}});
    ASSERT_TRUE(poll_printer("p1"));
    auto j = job("d1");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->printer_id, "p2");
    EXPECT_EQ(j->state, "retryable_failed");
    EXPECT_EQ(j->attempts, 2u);
    // Neither adapter gets an event: not the one whose listing named the delivery, nor the one
    // whose printer holds the job.
    EXPECT_TRUE(event_lines("ad-1").empty());
    EXPECT_TRUE(event_lines("ad-2").empty());
    EXPECT_EQ(script_->write_count(), 0u);
}

// Deliveries accepted within one second print in the order the cloud listed
// them, whatever their ids.
TEST_F(CycleOutcomes, DeliveriesOfOneSecondPrintInTheCloudsOrder) {
    // The order is chosen to disagree with sorting: the second id begins with 0 and would print
    // first if jobs of the same second were ordered by id.
    const std::vector<std::string> ids = {
        "f3c1a9e2-0b7d-4e5f-8a6b-1c2d3e4f5a6b", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",
        "c9d8e7f6-a5b4-4c3d-9e2f-1a0b9c8d7e6f", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9",
        "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"};
    std::vector<cloud::Delivery> listing;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each delivery gets its own ticket, from A013 for the first to A017 for the fifth, so the
        // written bytes reveal the order.
        listing.push_back({ids[i], comanda("A01" + std::to_string(i + 3))});
        expected.push_back(encoded(comanda("A01" + std::to_string(i + 3))));
    }
    list(listing);
    ASSERT_TRUE(poll_printer());
    // Comparing the whole sequence catches a missing or doubled ticket as well as a wrong order.
    EXPECT_EQ(script_->written, expected);
}

TEST_F(CycleOutcomes, EmptyListingStillWorksLocalJobs) {
    add_job("old", kTicket, "accepted", 0);
    // With 1 attempt this failed job still has a claim left, so it is worked without being listed
    // and reset.
    add_job("older", kTicket, "retryable_failed", 1);
    ASSERT_TRUE(poll_printer());
    EXPECT_EQ(job("old")->state, "printed");
    EXPECT_EQ(job("older")->state, "printed");
    EXPECT_EQ(script_->write_count(), 2u);
}

using CycleUnrenderable = CycleTest;

TEST_F(CycleUnrenderable, TwoClaimsEachFailingAtEncodeWithoutAWrite) {
    struct Case {
        std::string name;
        bool listed;
    };
    // The first payload is valid JSON that fails when it is encoded. The second does not even
    // parse, and it has to be inserted as raw text because a listing carries JSON values.
    for (const Case& c : {Case{"JSON the encoder rejects", true}, Case{"stored text that is not JSON", false}}) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM print_job; DELETE FROM audit_queue");
        logs_.sink().clear();
        script_ = std::make_shared<Script>();
        if (c.listed) {
            list({{"d1", {{"document_type", "recibo"}}}});
        } else {
            exec(
                "INSERT INTO print_job(delivery_id,printer_id,payload,state,created_at,updated_at) "
                "VALUES ('d1','p1','{not json','accepted',datetime('now'),datetime('now'))");
        }
        ASSERT_TRUE(poll_printer());
        auto j = job("d1");
        EXPECT_EQ(j->state, "retryable_failed");
        // Two claims are used up although no transmission began: an encode failure counts towards
        // the limit just like a transport failure.
        EXPECT_EQ(j->attempts, 2u);
        EXPECT_FALSE(j->transmission_started);
        std::vector<std::string> expected;
        // The inserted row was never accepted through a listing, so its events start with the
        // first failure.
        if (c.listed) expected.push_back(kAccepted);
        expected.push_back(unrenderable(1));
        expected.push_back(unrenderable(2));
        EXPECT_EQ(event_lines(), expected);
        EXPECT_EQ(script_->write_count(), 0u);
        // Encode failures are recorded in the audit queue but raise no log warning, unlike
        // transport failures.
        EXPECT_TRUE(logs_.events().empty());
    }
}

// A render that throws (memory running out on a huge invoice) fails its
// job like an unrenderable payload, attempts counted, and the printer's next
// job prints in the same pass.
TEST_F(CycleUnrenderable, AThrowingRenderFailsItsJobAndTheNextJobPrints) {
    testing::LoopbackPrinter printer;
    // The fixture's printer is replaced under the same id, because the ticket has to go to the
    // endpoint the loopback printer is listening on.
    exec("DELETE FROM printer");
    add_printer({.id = "p1", .adapter_id = "ad-1", .connection = "wifi", .endpoint = printer.endpoint()});
    auto renders = std::make_shared<std::atomic<int>>(0);
    // Fetches stay scripted while the transports become the station's own, so d2 really travels
    // over TCP.
    Seams seams = scripted_seams(script_);
    seams.transports = station_transports();
    // Throws for the marked ticket and passes other text to the real render. The exception leaves
    // the callable itself and is not returned as an error Result, so the cycle has to catch it for
    // the job to be failed in the normal way.
    seams.render = [renders](std::string text) -> Result<Bytes> {
        if (text.find("Plato huge") == std::string::npos) return render(std::move(text));
        ++*renders;
        throw std::bad_alloc();
    };

    // Both accepted in the same second: d1 is claimed first.
    list({{"d1", comanda("huge")}, {"d2", kTicket}});
    ASSERT_TRUE(run(poll(lock(), printer_row(), seams)));
    // One connection holding exactly the d2 ticket shows that d1 never opened one.
    EXPECT_EQ(printer.wait_for_connections(1), std::vector<Bytes>{encoded(kTicket)});
    // Both claims of d1 come before the first claim of d2: a failed job that still has a claim
    // left keeps its place ahead of later jobs.
    std::vector<std::string> expected = {kAccepted,       kAccepted,   unrenderable(1),
                                         unrenderable(2), printing(1), printed(1, encoded(kTicket).size())};
    EXPECT_EQ(event_lines(), expected);
    auto failed = job("d1");
    EXPECT_EQ(failed->state, "retryable_failed");
    EXPECT_EQ(failed->attempts, 2u);
    EXPECT_FALSE(failed->transmission_started);
    EXPECT_EQ(job("d2")->state, "printed");
    // One render for each claim. The second try within a claim belongs to the transport, so an
    // encode failure does not get it.
    EXPECT_EQ(*renders, 2);
    EXPECT_TRUE(warning_lines().empty());

    // At the attempt limit it waits for the cloud's next listing, which
    // gives it two more claims.
    list({});
    ASSERT_TRUE(run(poll(lock(), printer_row(), seams)));
    // Unchanged, because the job has used its 2 attempts and the empty listing does not reset
    // them.
    EXPECT_EQ(*renders, 2);
    EXPECT_EQ(event_lines(), expected);
    list({{"d1", comanda("huge")}});
    ASSERT_TRUE(run(poll(lock(), printer_row(), seams)));
    // The new listing resets the attempts, so two more claims render once each: 2 + 2.
    EXPECT_EQ(*renders, 4);
    expected.insert(expected.end(), {kAccepted, unrenderable(1), unrenderable(2)});
    EXPECT_EQ(event_lines(), expected);
    // The count starts again from 0 with the reset. Without it, four claims would have left 4
    // here.
    EXPECT_EQ(job("d1")->attempts, 2u);
    EXPECT_EQ(printer.accepted(), 1u);
}

using CycleTransports = CycleTest;

TEST_F(CycleTransports, UnknownConnectionWordsNeverReachATransport) {
    // The words must match exactly: WIFI and Usb differ from known words by case, and one entry
    // has a trailing space. The empty word takes the same path.
    for (const std::string word : {"serial", "WIFI", "Usb", "bluetooth ", ""}) {
        SCOPED_TRACE("connection \"" + word + "\"");
        exec("DELETE FROM print_job; DELETE FROM audit_queue; DELETE FROM printer");
        logs_.sink().clear();
        script_ = std::make_shared<Script>();
        add_printer({.id = "p1", .adapter_id = "ad-1", .connection = word, .endpoint = "127.0.0.1:9100"});

        // Calls the single write without the job table, to see the error itself before the cycle
        // turns it into events.
        auto direct = run(write_once(printer_row(), {1, 2, 3}, scripted_transports(script_)));
        ASSERT_FALSE(direct);
        // The error names bluetooth as its transport whatever the unknown word was.
        EXPECT_EQ(direct.error(), TransportError::connect("bluetooth", "unsupported_printer_transport"));

        list({{"d1", kTicket}});
        ASSERT_TRUE(poll_printer());
        // Not even a build step is recorded, so the word is refused before a transport is made.
        EXPECT_TRUE(script_->steps.empty());
        EXPECT_EQ(job("d1")->state, "retryable_failed");
        EXPECT_EQ(event_lines(),
                  (std::vector<std::string>{kAccepted, printing(1), not_sent(1, "unsupported_printer_transport"),
                                            printing(2), not_sent(2, "unsupported_printer_transport")}));
        // The refusal counts as nothing sent, so the job goes through both claims and each gives
        // one warning.
        EXPECT_EQ(warning_lines().size(), 2u);
    }
}

TEST_F(CycleTransports, WifiWritesToTheEndpointWithTheFiveSecondLimit) {
    list({{"d1", kTicket}});
    ASSERT_TRUE(poll_printer());
    // The full list also shows that one write is enough and that the build comes before it.
    EXPECT_EQ(script_->steps, (std::vector<std::string>{"wifi:build 127.0.0.1:9100 5s", "wifi:write 127.0.0.1:9100"}));
}

// The queue is checked before every USB write, the retry's included.
TEST_F(CycleTransports, UsbQueueCheckedBeforeEveryAttempt) {
    // checks and writes are queues whose entries are used up one by one, with success once they
    // are empty. build_error stays in force for every build.
    struct Case {
        std::string name;
        std::optional<std::string> uri;
        std::optional<TransportError> build_error;
        std::vector<TransportStatus> checks;
        std::vector<TransportStatus> writes;
        std::vector<std::string> steps;  // of the first claim
        std::string state;
    };
    const auto usb_connect = [](const std::string& code) { return TransportError::connect("usb", code); };
    const std::string build = "usb:build Caja_1";
    const std::string verify = "usb:verify Caja_1 usb://Maker/Model?serial=1";
    const std::string write_step = "usb:write Caja_1";
    // Each try builds, then verifies, then writes, and stops at the first failure. Two claims of
    // two tries therefore give 4 times build and verify, 8 steps, when the check keeps failing,
    // but just 4 steps when the build itself fails. In the retry row the single write error is
    // used up by the first try, so the second prints within the same claim.
    const std::vector<Case> cases = {
        {"checked, then written",
         "usb://Maker/Model?serial=1",
         std::nullopt,
         {},
         {},
         {build, verify, write_step},
         "printed"},
        {"without a stored URI the check gets none",
         std::nullopt,
         std::nullopt,
         {},
         {},
         {build, "usb:verify Caja_1 (none)", write_step},
         "printed"},
        {"checked again before the retry",
         "usb://Maker/Model?serial=1",
         std::nullopt,
         {},
         {err(TransportError::write("usb", 0, "usb_write_failed"))},
         {build, verify, write_step, build, verify, write_step},
         "printed"},
        {"a failed check is not sent and never writes",
         "usb://Maker/Model?serial=1",
         std::nullopt,
         {err(usb_connect("usb_queue_missing")), err(usb_connect("usb_queue_missing")),
          err(usb_connect("usb_queue_missing")), err(usb_connect("usb_queue_missing"))},
         {},
         {build, verify, build, verify, build, verify, build, verify},
         "retryable_failed"},
        {"a bad queue name fails before the check",
         std::nullopt,
         usb_connect("usb_invalid_queue"),
         {},
         {},
         {build, build, build, build},
         "retryable_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM print_job; DELETE FROM audit_queue; DELETE FROM printer");
        script_ = std::make_shared<Script>();
        script_->usb_build_error = c.build_error;
        script_->checks.assign(c.checks.begin(), c.checks.end());
        script_->writes.assign(c.writes.begin(), c.writes.end());
        add_printer({.id = "p1", .adapter_id = "ad-1", .connection = "usb", .endpoint = "Caja_1", .usb_uri = c.uri});
        list({{"d1", kTicket}});
        ASSERT_TRUE(poll_printer());
        EXPECT_EQ(script_->steps, c.steps);
        EXPECT_EQ(job("d1")->state, c.state);
    }
}

TEST_F(CycleTransports, BluetoothEndpointThatIsNoRouteIsNotSent) {
    exec("DELETE FROM printer");
    add_printer({.id = "p1", .adapter_id = "ad-1", .connection = "bluetooth", .endpoint = "BLE:AA"});
    // Stays set until it is reset below, so every build in the first pass fails.
    script_->bluetooth_build_error = TransportError::connect("bluetooth", "invalid_device");
    list({{"d1", kTicket}});
    ASSERT_TRUE(poll_printer());
    // Two claims of two tries each, with no write after a failed build.
    EXPECT_EQ(script_->steps, std::vector<std::string>(4, "bluetooth:build BLE:AA"));
    ASSERT_FALSE(event_lines().empty());
    EXPECT_EQ(event_lines().back(), not_sent(2, "invalid_device"));

    script_->bluetooth_build_error.reset();
    // The listing is still in force, so with its row gone d1 is accepted as a new delivery in the
    // next pass.
    exec("DELETE FROM print_job");
    ASSERT_TRUE(poll_printer());
    ASSERT_FALSE(script_->steps.empty());
    // The steps of the first pass are still in the list, so only the last one tells about this
    // pass.
    EXPECT_EQ(script_->steps.back(), "bluetooth:write BLE:AA");
    EXPECT_EQ(job("d1")->state, "printed");
}

// The real TCP transport against a port that refuses, over three passes.
TEST_F(CycleTransports, PrinterThatAlwaysRefuses) {
    testing::ClosedPort refusing;
    exec("DELETE FROM printer");
    add_printer({.id = "p1", .adapter_id = "ad-1", .connection = "wifi", .endpoint = refusing.endpoint()});
    auto connections = std::make_shared<std::atomic<int>>(0);
    Seams seams = scripted_seams(script_);
    seams.transports = station_transports();
    // The real factory is kept and wrapped, so each call can be counted without changing how the
    // connection fails.
    auto real_tcp = seams.transports.tcp;
    seams.transports.tcp = [connections, real_tcp](std::string endpoint, std::chrono::steady_clock::duration limit) {
        ++*connections;
        return real_tcp(std::move(endpoint), limit);
    };
    const std::vector<std::string> one_pass = {printing(1), not_sent(1, "connection_refused"), printing(2),
                                               not_sent(2, "connection_refused")};

    list({{"d1", kTicket}});
    ASSERT_TRUE(run(poll(lock(), printer_row(), seams)));
    // Two claims with two tries each. The events show just two failures, since the first try of
    // each claim is not reported.
    EXPECT_EQ(*connections, 4);
    std::vector<std::string> expected = {kAccepted};
    expected.insert(expected.end(), one_pass.begin(), one_pass.end());
    EXPECT_EQ(event_lines(), expected);
    EXPECT_EQ(warning_lines(), (std::vector<std::string>{warn_not_sent("connection_refused", 1),
                                                         warn_not_sent("connection_refused", 2)}));
    EXPECT_EQ(job("d1")->attempts, 2u);

    // Not listed: it waits.
    list({});
    ASSERT_TRUE(run(poll(lock(), printer_row(), seams)));
    EXPECT_EQ(*connections, 4);
    // A waiting job adds nothing to the audit queue, so repeated passes do not fill it.
    EXPECT_EQ(events().size(), expected.size());

    // Listed again: reset and tried twice more.
    list({{"d1", kTicket}});
    ASSERT_TRUE(run(poll(lock(), printer_row(), seams)));
    // The 4 from the first pass plus 4 after the reset. The pass in between added none.
    EXPECT_EQ(*connections, 8);
    expected.push_back(kAccepted);
    expected.insert(expected.end(), one_pass.begin(), one_pass.end());
    EXPECT_EQ(event_lines(), expected);
    EXPECT_EQ(job("d1")->state, "retryable_failed");
}

using CycleFailures = CycleTest;

// An adapter is needed even for work already stored: the pass succeeds without fetching and leaves
// the accepted local job where it was.
TEST_F(CycleFailures, PrinterWithoutAdapterDoesNothing) {
    exec("DELETE FROM printer");
    add_printer({.id = "p1", .connection = "wifi", .endpoint = "127.0.0.1:9100"});
    add_job("d1", kTicket, "accepted", 0);
    list({{"d2", kTicket}});
    ASSERT_TRUE(poll_printer());
    EXPECT_TRUE(script_->fetched.empty());
    EXPECT_EQ(job("d1")->state, "accepted");
    EXPECT_FALSE(job("d2"));
}

TEST_F(CycleFailures, FailedFetchWorksNoLocalJob) {
    add_job("d0", kTicket, "accepted", 0);
    {
        // The failing listing is put into the script directly, so the test takes the script's
        // mutex itself.
        std::lock_guard lock(script_->mutex);
        script_->listings = {fail("pending_deliveries rejected (503 Service Unavailable: http_error)")};
    }
    auto r = poll_printer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pending_deliveries rejected (503 Service Unavailable: http_error)");
    // The fetch was tried once and not repeated within the pass.
    EXPECT_EQ(script_->fetched, std::vector<std::string>{"ad-1"});
    EXPECT_EQ(job("d0")->state, "accepted");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(script_->write_count(), 0u);
}

// The station's own fetch reads the adapter key before any request.
TEST_F(CycleFailures, MissingAdapterKeyEndsTheCycleBeforeAnyRequest) {
    // An empty store replaces the current one for the whole process, so looking up the adapter key
    // finds nothing.
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    add_job("d0", kTicket, "accepted", 0);
    Seams seams = scripted_seams(script_);
    seams.fetch = Seams::fetch_from_cloud;
    auto r = run(poll(lock(), printer_row(), seams));
    // Done before the assertions, because a failing ASSERT_FALSE returns from the test and would
    // leave the empty store installed.
    credentials::install_store(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(credentials::is_not_found(r.error())) << r.error().chain_text();
    EXPECT_EQ(job("d0")->state, "accepted");
}

TEST_F(CycleFailures, BrokenDatabaseLockEndsTheCycleAfterTheFetch) {
    list({{"d1", kTicket}});
    // Read first, while the database can still be used.
    const db::PrinterRow row = printer_row();
    // An exception thrown while the lock is held makes it unusable from then on. The call itself
    // reports an error instead of letting the exception out.
    auto breaking = lock().with([](db::Database&) -> int { throw std::runtime_error("holder failed"); });
    ASSERT_FALSE(breaking);
    auto r = run(poll(lock(), row, scripted_seams(script_)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database unavailable");
    // The fetch comes before the cycle needs the database, so it is still made once.
    EXPECT_EQ(script_->fetched.size(), 1u);
    EXPECT_EQ(script_->write_count(), 0u);
}

// The accepts of one listing are one step: a failing one records none of
// them, and the next listing records and prints them all.
TEST_F(CycleFailures, FailedAcceptRecordsNothingOfTheListing) {
    // The trigger refuses the middle delivery of three. By then d1 has been inserted, so its
    // absence afterwards shows a rollback and not merely an early stop.
    exec(
        "CREATE TRIGGER refuse_d2 BEFORE INSERT ON print_job WHEN NEW.delivery_id='d2' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    list({{"d1", kTicket}, {"d2", kTicket}, {"d3", kTicket}});
    auto r = poll_printer();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
    EXPECT_FALSE(job("d1"));
    EXPECT_FALSE(job("d3"));
    // The accepted event of d1 is undone together with its row.
    EXPECT_TRUE(event_lines().empty());
    EXPECT_EQ(script_->write_count(), 0u);

    exec("DROP TRIGGER refuse_d2");
    // The same listing is returned again, and since nothing was kept all three count as new.
    ASSERT_TRUE(poll_printer());
    EXPECT_EQ(script_->write_count(), 3u);
    for (auto id : {"d1", "d2", "d3"}) EXPECT_EQ(job(id)->state, "printed") << id;
}

// A failing step after the pick ends the cycle. The claim commits only with
// its "delivery.printing" event; a final state is stored even when only its
// event fails; a final state that cannot be stored leaves the job 'printing'
// (the next start marks it uncertain).
TEST_F(CycleFailures, FailedStepAfterThePick) {
    const std::size_t n = encoded(kTicket).size();
    // writes, events, state and attempts describe the pass that hits the fault. writes_after is
    // what the following pass adds, which shows whether d1 can still be printed.
    struct Case {
        std::string name;
        std::string trigger;
        std::size_t writes;
        std::vector<std::string> events;
        std::string state;  // of d1 afterwards
        std::uint32_t attempts;
        std::size_t writes_after;  // by the next pass, once the fault is gone
    };
    // When the printing event fails, the claim is undone: d1 is accepted with 0 attempts, and the
    // next pass writes both jobs. When storing the printed state or its event fails, d1 has
    // already been written once, so the next pass writes just d2. The unrenderable d1 has 1
    // attempt and is claimed again, but it fails before writing, so again only d2 adds a write.
    const std::vector<Case> cases = {
        {"the printing event cannot be stored",
         "CREATE TRIGGER t BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printing' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         0,
         {kAccepted, kAccepted},
         "accepted",
         0,
         2},
        {"the printed state cannot be stored",
         "CREATE TRIGGER t BEFORE UPDATE ON print_job WHEN NEW.state='printed' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         1,
         {kAccepted, kAccepted, printing(1)},
         "printing",
         1,
         1},
        // Only the event is lost; the printed job is never written again.
        {"the printed event cannot be stored",
         "CREATE TRIGGER t BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printed' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         1,
         {kAccepted, kAccepted, printing(1)},
         "printed",
         1,
         1},
        {"the failed event of an unrenderable job cannot be stored",
         "CREATE TRIGGER u BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.failed' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
         "UPDATE print_job SET payload='not json' WHERE delivery_id='d1'",
         0,
         {kAccepted, kAccepted},
         "retryable_failed",
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM print_job; DELETE FROM audit_queue; DROP TRIGGER IF EXISTS t; DROP TRIGGER IF EXISTS u");
        script_ = std::make_shared<Script>();
        add_job("d1", kTicket, "accepted", 0);
        add_job("d2", kTicket, "accepted", 0);
        // The earlier creation time makes d1 the first job to be claimed, so the fault strikes it
        // and not d2.
        exec("UPDATE print_job SET created_at='2025-03-05 20:00:00' WHERE delivery_id='d1'");
        // Jobs stored directly have no accepted event, so both are recorded by hand. They are the
        // two kAccepted entries that each row expects.
        ASSERT_TRUE(audit_delivery(lock(), "ad-1", "d1", "delivery.accepted", "queued", "queue", 0, "not_sent", 0,
                                   std::nullopt, {{"outcome", "accepted"}}, fixed_time()));
        ASSERT_TRUE(audit_delivery(lock(), "ad-1", "d2", "delivery.accepted", "queued", "queue", 0, "not_sent", 0,
                                   std::nullopt, {{"outcome", "accepted"}}, fixed_time()));
        // Installed after the setup so that it acts on the pass alone. In the last row the text
        // also spoils the stored payload of d1.
        exec(c.trigger);
        auto r = poll_printer();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("disk full"), std::string::npos) << r.error().message();
        EXPECT_EQ(script_->write_count(), c.writes);
        EXPECT_EQ(event_lines(), c.events);
        EXPECT_EQ(job("d1")->state, c.state);
        EXPECT_EQ(job("d1")->attempts, c.attempts);
        EXPECT_EQ(job("d2")->state, "accepted");  // never claimed

        exec("DROP TRIGGER IF EXISTS t; DROP TRIGGER IF EXISTS u");
        ASSERT_TRUE(poll_printer());
        // The script is shared by both passes, so the count is the sum of the two.
        EXPECT_EQ(script_->write_count(), c.writes + c.writes_after);
        EXPECT_EQ(job("d2")->state, "printed");
        ASSERT_FALSE(event_lines().empty());
        // d2 is worked last and on its first claim, whatever became of d1.
        EXPECT_EQ(event_lines().back(), printed(1, n));
    }
}

using CycleAudit = CycleTest;

TEST_F(CycleAudit, EventRowsCarryTheFixedFields) {
    list({{"d1", kTicket}});
    ASSERT_TRUE(poll_printer());
    auto rows = events();
    ASSERT_EQ(rows.size(), 3u);
    // Version 4 UUIDs in lower case: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (const auto& r : rows) {
        EXPECT_TRUE(std::regex_match(r.event_id, v4)) << r.event_id;
        EXPECT_EQ(r.adapter_id, "ad-1");
        EXPECT_EQ(r.delivery_id, "d1");
        EXPECT_EQ(r.correlation_id, std::nullopt);
        // The fraction .250 keeps its last zero, because digits are written in groups of three.
        EXPECT_EQ(r.occurred_at, "2025-03-05T20:07:00.250+00:00");
        EXPECT_EQ(r.source, "station");
        EXPECT_EQ(r.adapter_version, std::nullopt);
        EXPECT_EQ(r.station_version, "0.1.0");
        EXPECT_EQ(r.station_id, "st-1");
        EXPECT_EQ(r.trace_id, std::nullopt);
        EXPECT_EQ(r.sync_attempts, 0u);
    }
    EXPECT_NE(rows[0].event_id, rows[1].event_id);
}

TEST_F(CycleAudit, OccurredAtUsesTheFewestFractionDigits) {
    struct Case {
        time::SystemTime at;
        std::string text;
    };
    // This many seconds after the Unix epoch is 20:07:00 UTC on 5 March 2025, as the first row
    // spells out.
    const auto base = time::SystemTime(std::chrono::seconds(1741205220));
    // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. 1500
    // microseconds need six digits and become .001500, not .0015, and 7 nanoseconds need all nine.
    const std::vector<Case> cases = {
        {base, "2025-03-05T20:07:00+00:00"},
        {base + std::chrono::microseconds(1500), "2025-03-05T20:07:00.001500+00:00"},
        {base + std::chrono::nanoseconds(7), "2025-03-05T20:07:00.000000007+00:00"},
    };
    for (const auto& c : cases) {
        // The next event must be the sole row, since it is read back by position.
        exec("DELETE FROM audit_queue");
        ASSERT_TRUE(audit_delivery(lock(), "ad-1", "d1", "delivery.accepted", "queued", "queue", 0, "not_sent", 0,
                                   std::nullopt, {{"outcome", "accepted"}}, c.at));
        EXPECT_EQ(events().at(0).occurred_at, c.text);
    }
}

TEST_F(CycleAudit, AbsentStationIdLeavesItOut) {
    // The station id is optional: without the setting, the three events are still recorded and the
    // field is left empty.
    exec("DELETE FROM setting WHERE key='station_id'");
    list({{"d1", kTicket}});
    ASSERT_TRUE(poll_printer());
    auto rows = events();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) EXPECT_EQ(r.station_id, std::nullopt);
}

TEST_F(CycleAudit, MarkLocalStateStoresStateAndFlag) {
    add_job("d1", kTicket, "printing", 1);
    // State and flag are stored together just as given. The call below takes the job from
    // uncertain back to retryable_failed, so the function does not itself forbid that change.
    ASSERT_TRUE(mark_local_state(lock(), "d1", "uncertain", true));
    EXPECT_EQ(job("d1")->state, "uncertain");
    EXPECT_TRUE(job("d1")->transmission_started);
    ASSERT_TRUE(mark_local_state(lock(), "d1", "retryable_failed", false));
    EXPECT_FALSE(job("d1")->transmission_started);
    EXPECT_TRUE(mark_local_state(lock(), "unknown", "printed", true));  // no row: no error
}

}  // namespace
}  // namespace zelmorant::delivery::test
