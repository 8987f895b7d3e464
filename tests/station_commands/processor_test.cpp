/*
 * Drives station commands end to end through process_listed, against a faked cloud, printers,
 * spooler tools and key store, and checks the traces each leaves. A test seals a CommandSpec into
 * a command, has serve() set up the cloud's answers, processes it, then reads the completion body,
 * the stored state, the audit rows and the captured logs. Two table tests first pin down how
 * errors and operations map to the stage, code and certainty that the later tests expect. The
 * Remove fixtures cover the local deletion that follows a completed "remove", where the order of
 * queue, printer row and key matters. Fakes, stores and tool settings are installed globally, so
 * they must be put back before the next test.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "lib/spawn/child.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/base/usb_queue_cleanup.hpp"
#include "support/cupsd.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_printer.hpp"
#include "transport/bluetooth/classic/classic.hpp"
#include "transport/bluetooth/fakes/fake_classic.hpp"
#include "transport/transport_error.hpp"
#include "transport/usb/fake_tools.hpp"
#include "transport/usb/names.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::station_commands {
namespace {

using testing::CommandSpec;
using testing::CommandTest;
using transport::TransportError;
using zelmorant::testing::LogCapture;

constexpr const char* kClassicAddress = "00:11:22:33:44:55";
constexpr const char* kUri = "usb://Acme/Receipt?serial=1";

// Builds the three-key diagnostic object that reports and completion bodies are compared with.
// Equality is on the whole object, so an extra or missing key fails a test as surely as a wrong
// value.
json::Json details(const char* stage, const char* code, const char* certainty) {
    return json::Json{{"stage", stage}, {"code", code}, {"certainty", certainty}};
}

TEST(FailureReport, TransportErrorsFirstThenAFewExactMessages) {
    // A write error after 57 bytes is the model for an unknown outcome: the printer may have acted
    // on part of the page. The certainty is therefore "uncertain", and the 57 must reach the
    // report.
    const auto write57 = TransportError::write("wifi", 57, "connection_reset");
    struct Case {
        Error error;
        std::string message;
        json::Json details;
        // Empty means that no transport was involved, which differs from 0, where a transport was
        // tried and sent nothing. Plain errors give empty even when their stage names a
        // connection.
        std::optional<std::uint64_t> bytes;
    };
    // A transport error is recognised under added context: write57 wrapped in "add_wifi failed"
    // still reports wifi_write and 57. Plain errors are matched by their outermost text alone, so
    // Error("something") with the context "usb_selection_expired" counts as that code, while the
    // same code buried under "edit_usb" falls back to command_failed. The flush case with 0 bytes
    // shows that certainty follows the byte count, since it is "not_sent".
    const std::vector<Case> cases{
        {write57.to_error(), "connection_reset", details("wifi_write", "connection_reset", "uncertain"), 57},
        {write57.to_error().context("add_wifi failed"), "connection_reset",
         details("wifi_write", "connection_reset", "uncertain"), 57},
        {TransportError::connect("usb", "usb_authorization_cancelled").to_error(), "usb_authorization_cancelled",
         details("usb_connect", "usb_authorization_cancelled", "not_sent"), 0},
        {TransportError::flush("bluetooth", 0, "flush_failed").to_error(), "flush_failed",
         details("bluetooth_flush", "flush_failed", "not_sent"), 0},
        {Error("bluetooth_selection_expired"), "bluetooth_selection_expired",
         details("bluetooth_connect", "bluetooth_selection_expired", "not_sent"), std::nullopt},
        {Error("usb_selection_expired"), "usb_selection_expired",
         details("usb_connect", "usb_selection_expired", "not_sent"), std::nullopt},
        {Error("usb_identity_conflict"), "usb_identity_conflict",
         details("usb_connect", "usb_identity_conflict", "not_sent"), std::nullopt},
        // Only the outermost message counts, and exactly.
        {Error("usb_identity_conflict").context("edit_usb"), "command_failed",
         details("station_claim", "command_failed", "not_sent"), std::nullopt},
        {Error("something").context("usb_selection_expired"), "usb_selection_expired",
         details("usb_connect", "usb_selection_expired", "not_sent"), std::nullopt},
        {Error("USB_SELECTION_EXPIRED"), "command_failed", details("station_claim", "command_failed", "not_sent"),
         std::nullopt},
        {Error("bluetooth_identity_conflict"), "command_failed", details("station_claim", "command_failed", "not_sent"),
         std::nullopt},
        {Error("command expired"), "command_failed", details("station_claim", "command_failed", "not_sent"),
         std::nullopt},
        {Error("unsupported operation"), "command_failed", details("station_claim", "command_failed", "not_sent"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The whole chain is traced because several cases differ only in their context and expect
        // the same message.
        SCOPED_TRACE(c.error.chain_text());
        auto report = report_failure(c.error);
        EXPECT_EQ(report.message, c.message);
        EXPECT_EQ(report.details, c.details);
        EXPECT_EQ(report.bytes_sent, c.bytes);
    }
}

// The stage of a finished command comes from its operation; the connection is consulted for
// "test". The last case shows this precedence: "add_bluetooth" with connection "usb" still gives
// bluetooth_flush. A "test" with no known connection, like "add_wifi" and "edit_connection", ends
// at wifi_flush.
TEST(SuccessDetails, ChosenByOperationAndTestedConnection) {
    struct Case {
        const char* operation;
        std::optional<std::string> connection;
        const char* stage;
        const char* code;
    };
    const std::vector<Case> cases{
        {"usb_scan", std::nullopt, "usb_scan", "usb_scan_complete"},
        {"bluetooth_scan", std::nullopt, "bluetooth_scan", "bluetooth_scan_complete"},
        {"bluetooth_discover", std::nullopt, "bluetooth_scan", "bluetooth_discover_complete"},
        {"remove", std::nullopt, "station_claim", "command_ready"},
        {"disconnect", std::nullopt, "station_claim", "command_ready"},
        {"add_bluetooth", std::nullopt, "bluetooth_flush", "transport_complete"},
        {"add_usb", std::nullopt, "usb_flush", "transport_complete"},
        {"edit_usb", std::nullopt, "usb_flush", "transport_complete"},
        {"test", "bluetooth", "bluetooth_flush", "transport_complete"},
        {"test", "usb", "usb_flush", "transport_complete"},
        {"test", "wifi", "wifi_flush", "transport_complete"},
        {"test", std::nullopt, "wifi_flush", "transport_complete"},
        {"add_wifi", std::nullopt, "wifi_flush", "transport_complete"},
        {"edit_connection", std::nullopt, "wifi_flush", "transport_complete"},
        {"add_bluetooth", "usb", "bluetooth_flush", "transport_complete"},
    };
    for (const auto& c : cases) {
        // The connection is part of the trace because "test" appears four times; "-" stands for
        // none.
        SCOPED_TRACE(std::string(c.operation) + " " + c.connection.value_or("-"));
        EXPECT_EQ(success_details(c.operation, c.connection), details(c.stage, c.code, "not_sent"));
    }
}

// Shared setup for tests that run one command through process_listed. It adds a fake Bluetooth
// printer and log helpers to the command fixture.
class Processor : public CommandTest {
protected:
    void TearDown() override {
        // The Bluetooth backend is installed globally, so it would leak into later tests if left.
        // It is cleared even when the test never installed one.
        transport::bluetooth::classic::install_backend(nullptr);
        CommandTest::TearDown();
    }
    // Installs a fake Bluetooth stack with one device and adds adapter-1 pointing at it. The
    // returned pointer is shared with the backend, so a test can change the device before the
    // command runs and read the written chunks afterwards.
    std::shared_ptr<zelmorant::testing::FakeClassic> classic_printer() {
        auto stack = std::make_shared<zelmorant::testing::FakeClassic>();
        stack->devices[kClassicAddress] = zelmorant::testing::FakeClassic::Device{};
        // Large enough for a whole test page in one chunk: the pages here are 116 and 100 bytes.
        // Tests that need a write to stop midway lower it.
        stack->devices[kClassicAddress].mtu = 1000;
        transport::bluetooth::classic::install_backend(stack);
        add_printer({.adapter_id = "adapter-1",
                     .connection = "bluetooth",
                     .endpoint = std::string("classic:") + kClassicAddress});
        return stack;
    }
    // Returns the messages of the command processor's own log target in order. Lines logged by
    // transports or the database are left out, so tests can compare the full list exactly.
    static std::vector<std::string> messages(const LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& e : logs.events())
            if (e.target == "zelmorant_station_lib::station_commands") out.push_back(e.message);
        return out;
    }
    // Finds the first event with this exact message, whatever its target, or nothing. Callers that
    // dereference the result directly rely on the message having been logged.
    static std::optional<log::Event> event(const LogCapture& logs, const std::string& message) {
        for (const auto& e : logs.events())
            if (e.message == message) return e;
        return std::nullopt;
    }
};

TEST_F(Processor, NetworkTestIsClaimedRecordedPrintedAuditedAndCompleted) {
    // This local hides the fixture's printer() lookup for the rest of the test; tests that need
    // the stored row avoid the name.
    zelmorant::testing::LoopbackPrinter printer;
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = printer.endpoint()});
    auto command = seal(CommandSpec{.payload = R"({"paper_width_mm":80})"});
    serve(command);
    LogCapture logs;

    ASSERT_TRUE(process_listed(command).has_value());

    // Waiting for the connection also gives the bytes received on it, so the page is checked as
    // the printer saw it and not as the processor meant to send it.
    EXPECT_EQ(printer.wait_for_connections(1).at(0), *test_bytes(80));
    auto claims = requests_to(claim_path(command.command_id));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].header("x-station-id"), testing::kStationId);
    EXPECT_EQ(claims[0].header("x-station-key"), "station-secret");
    auto sent = requests_to(complete_path(command.command_id));
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so key order and the explicit null error are fixed too. The diagnostic
    // says "not_sent" even on success; the word "confirmed" appears in the audit row instead.
    EXPECT_EQ(sent[0].body,
              R"({"diagnostic":{"certainty":"not_sent","code":"transport_complete","stage":"wifi_flush"},)"
              R"("error":null,"result":{"adapter_id":"adapter-1"},"status":"succeeded"})");
    EXPECT_EQ(record_state(command.command_id), "succeeded");

    auto rows = audit_rows();
    // A test print queues two events, one on receipt and one for the outcome. The event id joins
    // the command id and the event type, which keeps the two apart.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event_id, command.command_id + ":print.test.received");
    EXPECT_EQ(rows[0].station_id, testing::kStationId);
    EXPECT_EQ(rows[1].event_type, "print.test.processed");
    EXPECT_EQ(rows[1].state, "processed");
    EXPECT_EQ(rows[1].stage, "test");
    EXPECT_EQ(rows[1].certainty, "confirmed");
    // The 80 mm page is 116 bytes long, so this is the full length of what the printer received.
    EXPECT_EQ(rows[1].bytes_sent, 116u);
    EXPECT_EQ(rows[1].error_code, std::nullopt);
    EXPECT_EQ(rows[1].payload, R"({"correlation_id":")" + command.command_id + R"(","outcome":"processed"})");

    EXPECT_EQ(messages(logs),
              (std::vector<std::string>{"station command claimed locally", "station command completed"}));
    auto claimed = *event(logs, "station command claimed locally");
    EXPECT_EQ(LogCapture::field_names(claimed), (std::vector<std::string>{"command_id", "operation"}));
    // The log carries the first eight characters of the command id, while the audit rows above use
    // the whole id.
    EXPECT_EQ(LogCapture::field(claimed, "command_id"), "3f6c2a1e");
    EXPECT_EQ(LogCapture::field(claimed, "operation"), "test");
    EXPECT_EQ(claimed.level, log::Level::Info);
}

TEST_F(Processor, BluetoothTestReportsBluetoothFlushAndThePageLength) {
    auto stack = classic_printer();
    // Two widths give two page lengths, 116 bytes for 80 mm and 100 for 58 mm. A byte count that
    // was fixed or carried over from the first command would fail on the second.
    auto sealed = seal(std::vector<CommandSpec>{{.command_id = "c-80", .payload = R"({"paper_width_mm":80})"},
                                                {.command_id = "c-58", .payload = R"({"paper_width_mm":58})"}});
    for (const auto& [command, bytes] : {std::pair{sealed[0], 116u}, std::pair{sealed[1], 100u}}) {
        SCOPED_TRACE(command.command_id);
        serve(command);
        ASSERT_TRUE(process_listed(command).has_value());
        auto body = completion(command.command_id);
        EXPECT_EQ(body["diagnostic"], details("bluetooth_flush", "transport_complete", "not_sent"));
        EXPECT_EQ(body["status"], "succeeded");
        EXPECT_EQ(record_state(command.command_id), "succeeded");
        // Rows from the first command are still queued when the second runs, so the newest row is
        // the one to check.
        auto rows = audit_rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().event_id, command.command_id + ":print.test.processed");
        EXPECT_EQ(rows.back().bytes_sent, bytes);
    }
    EXPECT_EQ(stack->chunks, (std::vector<std::size_t>{116, 100}));
}

TEST_F(Processor, CommandHandedOverTwiceRunsOnce) {
    zelmorant::testing::LoopbackPrinter printer;
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = printer.endpoint()});
    auto command = seal(CommandSpec{});
    serve(command);
    ASSERT_TRUE(process_listed(command).has_value());
    // Makes sure that the first page has arrived before the second hand-over, so that the count of
    // accepted connections at the end is meaningful.
    printer.wait_for_connections(1);
    // Started after the first run, so it holds the second run's messages alone.
    LogCapture logs;
    ASSERT_TRUE(process_listed(command).has_value());

    // The repeat is noticed after the claim, not before: the cloud sees two claims but one
    // completion. The second run logs the claim and then stops, adding no audit rows and no page.
    EXPECT_EQ(requests_to(claim_path(command.command_id)).size(), 2u);
    EXPECT_EQ(requests_to(complete_path(command.command_id)).size(), 1u);
    EXPECT_EQ(audit_rows().size(), 2u);
    EXPECT_EQ(messages(logs), std::vector<std::string>{"station command claimed locally"});
    EXPECT_EQ(printer.accepted(), 1u);
}

TEST_F(Processor, ClaimedCommandIsTheOneThatRuns) {
    add_printer({.adapter_id = "adapter-2", .connection = "wifi", .endpoint = "127.0.0.1:9"});
    auto listed = seal(CommandSpec{.command_id = "listed-1"});
    auto claimed = seal(CommandSpec{.command_id = "claimed-22", .operation = "disconnect", .adapter_id = "adapter-2"});
    // The claim for listed-1 is answered with claimed-22. From then on everything must follow the
    // claimed command: its id, operation and adapter.
    serve(claimed, 200, listed.command_id);
    ASSERT_TRUE(process_listed(listed).has_value());
    EXPECT_EQ(record_state("claimed-22"), "succeeded");
    // The listed id serves to make the claim and leaves no record of its own; a record here would
    // mark a command that never ran.
    EXPECT_EQ(record_state("listed-1"), std::nullopt);
    EXPECT_TRUE(requests_to(complete_path("listed-1")).empty());
    auto body = completion("claimed-22");
    EXPECT_EQ(body["result"], (json::Json{{"adapter_id", "adapter-2"}, {"disconnected", true}}));
    EXPECT_EQ(body["diagnostic"], details("station_claim", "command_ready", "not_sent"));
    EXPECT_EQ(printer("adapter-2")->availability, "disconnected");
}

TEST_F(Processor, RefusedClaimChangesNothing) {
    auto command = seal(CommandSpec{});
    // The claim route is set by hand in place of serve(), because the claim itself has to be
    // refused.
    cloud().route("POST", claim_path(command.command_id),
                  zelmorant::testing::CloudReply::json(409, json::Json{{"error", "command_already_claimed"}}));
    LogCapture logs;
    auto r = process_listed(command);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "command_claim rejected (409 Conflict: command_already_claimed)");
    // With the claim refused there is no log line, no command record and no audit event, so the
    // same command can be tried later as if new.
    EXPECT_TRUE(messages(logs).empty());
    EXPECT_EQ(count("station_command"), 0);
    EXPECT_EQ(count("audit_queue"), 0);
}

TEST_F(Processor, LogsShortCommandIds) {
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = "127.0.0.1:9"});
    // One id is longer than eight characters and is cut to "3f6c2a1e"; the other has five and must
    // be logged whole, without padding or reading past its end.
    auto sealed =
        seal(std::vector<CommandSpec>{{.command_id = "3f6c2a1e-8b9d-4c7e-a5f0-1d2e3b4c5a69", .operation = "disconnect"},
                                      {.command_id = "ab12c", .operation = "disconnect"}});
    for (const auto& [command, logged] :
         {std::pair{sealed[0], std::string("3f6c2a1e")}, std::pair{sealed[1], std::string("ab12c")}}) {
        serve(command);
        LogCapture logs;
        ASSERT_TRUE(process_listed(command).has_value());
        EXPECT_EQ(LogCapture::field(*event(logs, "station command claimed locally"), "command_id"), logged);
        EXPECT_EQ(LogCapture::field(*event(logs, "station command completed"), "command_id"), logged);
    }
}

TEST_F(Processor, WriteFailureAfterSomeBytesIsUncertain) {
    auto stack = classic_printer();
    // Chunks are counted from 0, so chunk 0 sends 40 bytes in full and chunk 1 stops after 17.
    // That makes 40 + 17 = 57 bytes, the number expected in the audit row below.
    stack->devices[kClassicAddress].mtu = 40;
    stack->devices[kClassicAddress].fail_chunk = 1;
    stack->devices[kClassicAddress].accepted_of_failing = 17;
    auto command = seal(CommandSpec{});
    serve(command);
    LogCapture logs;
    ASSERT_TRUE(process_listed(command).has_value());

    auto body = completion(command.command_id);
    // The code is taken from the completion and then required in the diagnostic, the log and the
    // audit row, so what is tested is that all four agree and not the exact wording.
    const std::string code = body["error"].get<std::string>();
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(body["status"], "failed");
    EXPECT_EQ(body["result"], nullptr);
    EXPECT_EQ(body["diagnostic"], details("bluetooth_write", code.c_str(), "uncertain"));
    // Kept apart from "failed" because part of the page may be on paper. The completion body still
    // says "failed"; the doubt shows there in the diagnostic's certainty.
    EXPECT_EQ(record_state(command.command_id), "uncertain");

    auto rejected = event(logs, "station command rejected");
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->level, log::Level::Warn);
    EXPECT_EQ(LogCapture::field_names(*rejected),
              (std::vector<std::string>{"command_id", "operation", "error_code", "diagnostic_stage", "certainty"}));
    EXPECT_EQ(LogCapture::field(*rejected, "error_code"), code);
    EXPECT_EQ(LogCapture::field(*rejected, "diagnostic_stage"), "bluetooth_write");
    EXPECT_EQ(LogCapture::field(*rejected, "certainty"), "uncertain");
    EXPECT_FALSE(event(logs, "station command completed").has_value());

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].event_type, "print.test.failed");
    EXPECT_EQ(rows[1].state, "failed");
    EXPECT_EQ(rows[1].stage, "bluetooth_write");
    EXPECT_EQ(rows[1].certainty, "uncertain");
    EXPECT_EQ(rows[1].bytes_sent, 57u);
    EXPECT_EQ(rows[1].error_code, code);
}

TEST_F(Processor, ConnectionFailureOfATestSentNothing) {
    // Its endpoint refuses connections, so the error comes from connecting and not from writing.
    // The state can then be plain "failed", with no doubt about the paper.
    zelmorant::testing::ClosedPort closed;
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = closed.endpoint()});
    auto command = seal(CommandSpec{});
    serve(command);
    ASSERT_TRUE(process_listed(command).has_value());
    auto body = completion(command.command_id);
    EXPECT_EQ(body["diagnostic"]["stage"], "wifi_connect");
    EXPECT_EQ(body["diagnostic"]["certainty"], "not_sent");
    EXPECT_EQ(record_state(command.command_id), "failed");
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    // Zero and not empty, since a transport was tried. The unreadable envelope test has the
    // opposite case.
    EXPECT_EQ(rows[1].bytes_sent, 0u);
    EXPECT_EQ(rows[1].certainty, "not_sent");
    EXPECT_EQ(rows[1].stage, "wifi_connect");
}

TEST_F(Processor, PlainFailuresCompleteAsCommandFailed) {
    // Three commands that fail for different reasons before reaching a printer: one expired 5 ms
    // before it was made, one with an unknown operation and one for an adapter without a printer.
    // The cloud gets the same command_failed for each, so the inner reason does not leave the
    // station.
    auto sealed = seal(std::vector<CommandSpec>{
        {.command_id = "expired", .operation = "disconnect", .expires_in = std::chrono::milliseconds(-5)},
        {.command_id = "unsupported", .operation = "reboot"},
        {.command_id = "missing", .operation = "disconnect", .adapter_id = "nobody"},
    });
    for (const auto& command : sealed) {
        SCOPED_TRACE(command.command_id);
        serve(command);
        // Processing succeeds although the command failed: an error is returned when the station
        // could not complete or record the command, not when the command itself went wrong.
        ASSERT_TRUE(process_listed(command).has_value());
        EXPECT_EQ(completion(command.command_id),
                  (json::Json{{"status", "failed"},
                              {"error", "command_failed"},
                              {"result", nullptr},
                              {"diagnostic", details("station_claim", "command_failed", "not_sent")}}));
        EXPECT_EQ(record_state(command.command_id), "failed");
    }
}

TEST_F(Processor, DismissedAdministratorPromptIsReportedByItsCode) {
    transport::usb::testing::FakeTools tools;
    // pkexec exits with 126 when the user dismisses the authorization dialog. The code must come
    // through as usb_authorization_cancelled and not as a general failure.
    tools.pkexec("exit 126");
    // No queue of this name was given to the fake tools, so the station has to make it again,
    // which takes the administrator's consent.
    add_usb_printer("adapter-1", "zelmorant_usb_1", kUri, "station");
    auto command = seal(CommandSpec{});
    serve(command);
    ASSERT_TRUE(process_listed(command).has_value());
    auto body = completion(command.command_id);
    EXPECT_EQ(body["error"], "usb_authorization_cancelled");
    EXPECT_EQ(body["status"], "failed");
    EXPECT_EQ(body["diagnostic"], details("usb_connect", "usb_authorization_cancelled", "not_sent"));
    EXPECT_EQ(record_state(command.command_id), "failed");
    // The station's queue could not be made again, but its printer still
    // counts on it: it is not remembered for removal.
    EXPECT_TRUE(cleanups().empty());
}

TEST_F(Processor, UsbTestSucceedsWithUsbFlush) {
    transport::usb::testing::FakeTools tools;
    // The fake queue list uses the format of lpstat -v. With the queue present and bound to the
    // right device, nothing has to be created before printing.
    tools.write_queues(std::string("device for caja: ") + kUri + "\n");
    add_usb_printer("adapter-1", "caja", kUri, "user");
    auto command = seal(CommandSpec{});
    serve(command);
    ASSERT_TRUE(process_listed(command).has_value());
    EXPECT_EQ(completion(command.command_id)["diagnostic"], details("usb_flush", "transport_complete", "not_sent"));
}

TEST_F(Processor, TestWhosePrinterIsGoneAfterwardsReportsWifiFlush) {
    // The spooler's job deletes the printer row (or its table) while the
    // page is written; the lookup for the details then finds nothing.
    for (const std::string sql : {"DELETE FROM printer", "ALTER TABLE printer RENAME TO printer_gone"}) {
        SCOPED_TRACE(sql);
        transport::usb::testing::FakeTools tools;
        tools.write_queues(std::string("device for caja: ") + kUri + "\n");
        // The script first saves the page, then lets Python run the statement on the station's
        // database from a second process. The path and the statement are passed as arguments, each
        // in single quotes, so neither may contain one.
        tools.lpr(
            "cat > \"$DIR/job\"; /usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
            "c.execute(sys.argv[2]); c.commit()' '" +
            db_path().string() + "' '" + sql + "'");
        exec("DROP TABLE IF EXISTS printer_gone");
        add_usb_printer("adapter-1", "caja", kUri, "user");
        // The statement's length makes the ids differ, gone-19 and gone-42. With one id for both,
        // the second command would be taken for a repeat and not run.
        auto command = seal(CommandSpec{.command_id = "gone-" + std::to_string(sql.size())});
        serve(command);
        ASSERT_TRUE(process_listed(command).has_value());
        // Proves that the spooler job ran, so the missing printer was caused during the print and
        // not before it.
        EXPECT_TRUE(tools.exists("job"));
        EXPECT_EQ(completion(command.command_id)["diagnostic"],
                  details("wifi_flush", "transport_complete", "not_sent"));
        EXPECT_EQ(record_state(command.command_id), "succeeded");
    }
}

TEST_F(Processor, TestWithUnreadableEnvelope) {
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = "127.0.0.1:9"});
    auto command = seal(CommandSpec{.payload = R"({"paper_width_mm":80})"});
    // Changes the fourth character to another letter whatever it was: 'A' becomes 'B' and anything
    // else becomes 'A'. Writing a fixed letter could leave the text as it was.
    command.envelope.ciphertext[3] = command.envelope.ciphertext[3] == 'A' ? 'B' : 'A';
    serve(command);
    ASSERT_TRUE(process_listed(command).has_value());
    EXPECT_EQ(completion(command.command_id)["error"], "command_failed");
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    // The received event is queued before the envelope is opened, so even a test that cannot be
    // read leaves a pair of events.
    EXPECT_EQ(rows[0].event_type, "print.test.received");
    EXPECT_EQ(rows[1].event_type, "print.test.failed");
    EXPECT_EQ(rows[1].stage, "station_claim");
    // Empty and not 0, because the failure came before any transport was chosen.
    EXPECT_EQ(rows[1].bytes_sent, std::nullopt);
    EXPECT_EQ(rows[1].error_code, "command_failed");
}

TEST_F(Processor, TestWithoutAdapterQueuesNoEvents) {
    auto command = seal(CommandSpec{.adapter_id = std::nullopt});
    serve(command);
    ASSERT_TRUE(process_listed(command).has_value());
    EXPECT_EQ(completion(command.command_id)["error"], "command_failed");
    // Without an adapter there is nothing to tie the audit events to, so both are left out. The
    // command is still completed and recorded as failed.
    EXPECT_EQ(count("audit_queue"), 0);
    EXPECT_EQ(record_state(command.command_id), "failed");
}

TEST_F(Processor, FailedCompletionIsStoredAndReturned) {
    transport::usb::testing::FakeTools tools;
    add_usb_printer("adapter-1", "zelmorant_usb_1", kUri, "station");
    ASSERT_TRUE(credentials::set_blocking("adapter:adapter-1", "adapter-key").has_value());
    // One command that works and one that fails, each with a completion that the cloud answers
    // with 500. In both cases completion_failed replaces the state that the command's own outcome
    // would have given.
    auto sealed = seal(std::vector<CommandSpec>{{.command_id = "remove-1", .operation = "remove"},
                                                {.command_id = "gone-1", .operation = "reboot"}});
    for (const auto& command : sealed) {
        SCOPED_TRACE(command.command_id);
        serve(command, 500);
        LogCapture logs;
        auto r = process_listed(command);
        ASSERT_FALSE(r.has_value());
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(r.error().message().rfind("command_completion rejected (500", 0), 0u) << r.error().message();
        EXPECT_EQ(record_state(command.command_id), "completion_failed");
        EXPECT_FALSE(event(logs, "station command completed").has_value());
    }
    // Local removal waits for an accepted completion. Had it gone first, a refused completion
    // would leave the printer deleted here while the cloud still counted on it.
    EXPECT_TRUE(printer("adapter-1").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-1"), "adapter-key");
    EXPECT_EQ(tools.calls().find("lpadmin"), std::string::npos);
}

TEST_F(Processor, TestEventsThatCannotBeQueuedAreLoggedAndTheTestGoesOn) {
    zelmorant::testing::LoopbackPrinter printer;
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = printer.endpoint()});
    // Makes each insert into the audit queue fail while the other tables keep working. Auditing is
    // best effort: the page is printed and the command succeeds regardless.
    exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_queue BEGIN SELECT RAISE(FAIL, 'audit refused'); END");
    auto command = seal(CommandSpec{.payload = R"({"paper_width_mm":80})"});
    serve(command);
    LogCapture logs;

    ASSERT_TRUE(process_listed(command).has_value());
    EXPECT_EQ(printer.wait_for_connections(1).size(), 1u);
    EXPECT_EQ(record_state(command.command_id), "succeeded");
    std::vector<std::string> types;
    for (const auto& e : logs.events())
        if (e.message == "test print audit event not queued") {
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(LogCapture::field(e, "command_id"), command.command_id.substr(0, 8));
            types.push_back(LogCapture::field(e, "event_type").value_or(""));
        }
    // Both events are tried, each with its own warning; the failure of the first does not stop the
    // second.
    EXPECT_EQ(types, (std::vector<std::string>{"print.test.received", "print.test.processed"}));
}

TEST_F(Processor, FinalStateErrorWinsOverTheCompletionError) {
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = "127.0.0.1:9"});
    // Blocks updates but not inserts, so the command can still be recorded at the start and fails
    // when its final state is stored.
    exec("CREATE TRIGGER frozen BEFORE UPDATE ON station_command BEGIN SELECT RAISE(FAIL, 'state frozen'); END");
    auto sealed = seal(std::vector<CommandSpec>{{.command_id = "a", .operation = "disconnect"},
                                                {.command_id = "b", .operation = "disconnect"}});
    // Two errors happen here, the refused completion and the state that could not be stored. The
    // second is the one returned, since it leaves the local record wrong.
    serve(sealed[0], 500);
    auto r = process_listed(sealed[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("state frozen"), std::string::npos) << r.error().message();
    // Completed, but the state could not be stored: an error too.
    serve(sealed[1], 200);
    LogCapture logs;
    r = process_listed(sealed[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("state frozen"), std::string::npos);
    // The state written when the command began, left in place because the update to the final
    // state was refused.
    EXPECT_EQ(record_state("b"), "processing");
    EXPECT_FALSE(event(logs, "station command completed").has_value());
}

TEST_F(Processor, BrokenLockAfterTheClaimRecordsNothing) {
    auto command = seal(CommandSpec{.operation = "disconnect"});
    serve(command);
    // Breaks the database lock before processing starts. The claim needs no lock and still goes
    // out once; the first step that does need it stops the command, so nothing is run, recorded or
    // completed.
    poison();
    auto r = process_listed(command);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "database unavailable");
    EXPECT_EQ(requests_to(claim_path(command.command_id)).size(), 1u);
    EXPECT_TRUE(requests_to(complete_path(command.command_id)).empty());
    EXPECT_EQ(count("station_command"), 0);
}

// Local removal after a completed "remove".
class Remove : public Processor {
protected:
    // A member, so that the fake tools are in place before each test body and last until after
    // TearDown. A test that expects no calls can therefore trust an empty call list.
    transport::usb::testing::FakeTools tools;

    // Sets up the three things a removal has to clear: the spooler queue owned by the station, the
    // printer row and the adapter's key. The assertions in here end this helper, not the calling
    // test.
    void add_station_usb_printer() {
        tools.write_queues(std::string("device for zelmorant_usb_1: ") + kUri + "\n");
        add_usb_printer("adapter-1", "zelmorant_usb_1", kUri, "station");
        ASSERT_TRUE(credentials::set_blocking("adapter:adapter-1", "adapter-key").has_value());
    }
    // Runs one "remove" and returns the result of processing it. The state must be "succeeded"
    // even where that result is an error, because local removal starts after the command is
    // completed and recorded. A test that calls this twice needs different command ids, or the
    // second call is treated as a repeat.
    Status remove_adapter(std::optional<std::string> adapter_id, std::string command_id = CommandSpec{}.command_id) {
        auto command = seal(CommandSpec{
            .command_id = std::move(command_id), .operation = "remove", .adapter_id = std::move(adapter_id)});
        serve(command);
        auto r = process_listed(command);
        EXPECT_EQ(record_state(command.command_id), "succeeded");
        last_body = completion(command.command_id);
        return r;
    }
    json::Json last_body;
};

TEST_F(Remove, StationQueuePrinterAndKeyGo) {
    add_station_usb_printer();
    // An earlier cleanup entry for the same queue must go too, or the station would later try to
    // remove a queue that no longer exists.
    remember_usb_cleanup(lock(), kUri, "zelmorant_usb_1");
    ASSERT_TRUE(remove_adapter("adapter-1").has_value());
    EXPECT_EQ(last_body["result"], (json::Json{{"adapter_id", "adapter-1"}}));
    EXPECT_EQ(last_body["diagnostic"], details("station_claim", "command_ready", "not_sent"));
    EXPECT_EQ(tools.queues(), "");
    EXPECT_NE(tools.calls().find("lpadmin [-x] [zelmorant_usb_1]"), std::string::npos) << tools.calls();
    EXPECT_FALSE(printer("adapter-1").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-1"), std::nullopt);
    EXPECT_TRUE(cleanups().empty());
}

TEST_F(Remove, FailedQueueRemovalIsRememberedAndThePrinterStillGoes) {
    add_station_usb_printer();
    // Refuses the administrator's consent, so the queue cannot be deleted. The removal goes on and
    // the queue's name and device are stored for a later attempt.
    tools.pkexec("exit 126");
    ASSERT_TRUE(remove_adapter("adapter-1").has_value());
    auto rows = cleanups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].queue_name, "zelmorant_usb_1");
    EXPECT_EQ(rows[0].usb_uri, kUri);
    EXPECT_FALSE(printer("adapter-1").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-1"), std::nullopt);
}

TEST_F(Remove, PrinterWithAnUncertainJobStays) {
    add_station_usb_printer();
    // An uncertain job still refers to the printer by its id, p-adapter-1. The printer row stays
    // because of it, and the key stays with the printer.
    exec(
        "INSERT INTO print_job(delivery_id,printer_id,payload,state,attempts,created_at,updated_at) "
        "VALUES ('d-1','p-adapter-1','{}','uncertain',1,datetime('now'),datetime('now'))");
    ASSERT_TRUE(remove_adapter("adapter-1").has_value());
    EXPECT_EQ(tools.queues(), "");  // the queue went nonetheless
    EXPECT_TRUE(printer("adapter-1").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-1"), "adapter-key");
}

TEST_F(Remove, UserQueueIsLeftAlone) {
    tools.write_queues(std::string("device for caja: ") + kUri + "\n");
    add_usb_printer("adapter-1", "caja", kUri, "user");
    ASSERT_TRUE(remove_adapter("adapter-1").has_value());
    // A queue that the user made is neither deleted nor even looked up; the station removes just
    // its own printer row.
    EXPECT_EQ(tools.calls(), "");
    EXPECT_FALSE(printer("adapter-1").has_value());
}

TEST_F(Remove, UnknownAdapterOnlyLosesItsKey) {
    add_printer({.adapter_id = "adapter-2", .connection = "wifi", .endpoint = "127.0.0.1:9100"});
    // A key left behind without a printer is still deleted, and the other adapter's printer is not
    // touched.
    ASSERT_TRUE(credentials::set_blocking("adapter:adapter-9", "stale-key").has_value());
    ASSERT_TRUE(remove_adapter("adapter-9").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-9"), std::nullopt);
    EXPECT_TRUE(printer("adapter-2").has_value());
    EXPECT_EQ(tools.calls(), "");
    // Without a key to delete it is still a success.
    ASSERT_TRUE(remove_adapter("adapter-8").has_value());
}

// The memory store, except that every call on an adapter key fails.
class AdapterKeysFail final : public credentials::KeyStore {
public:
    explicit AdapterKeysFail(std::shared_ptr<credentials::KeyStore> store) : store_(std::move(store)) {}
    Status make_handle(std::string_view service, std::string_view account) override {
        return store_->make_handle(service, account);
    }
    Result<std::string> read(std::string_view service, std::string_view account) override {
        // The prefix limits the failure to adapter keys; other accounts still reach the wrapped
        // store.
        if (account.starts_with("adapter:")) return fail(credentials::store_error("secure store locked"));
        return store_->read(service, account);
    }
    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        return store_->write(service, account, value);
    }
    Status remove(std::string_view service, std::string_view account) override {
        if (account.starts_with("adapter:")) return fail(credentials::store_error("secure store locked"));
        return store_->remove(service, account);
    }

private:
    // Held so that the keys survive behind the failing wrapper; the test reads them again once the
    // plain store is back.
    std::shared_ptr<credentials::KeyStore> store_;
};

// The key goes when present; an absent key is nothing to report, a store
// that fails is.
TEST_F(Remove, TheAdapterKeyGoesWhenPresentAndOnlyAFailureWarns) {
    struct Case {
        const char* name;
        bool stored;
        bool failing;
    };
    int n = 0;
    for (const Case& c : {Case{"present", true, false}, Case{"absent", false, false}, Case{"failing", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string adapter = std::string("adapter-") + c.name;
        add_printer({.adapter_id = adapter, .connection = "wifi", .endpoint = "127.0.0.1:9100"});
        if (c.stored) set_key("adapter:" + adapter, "adapter-key");
        if (c.failing) credentials::install_store(std::make_shared<AdapterKeysFail>(store_));
        // Held in an optional so that capturing can end before the store is put back and the
        // checks run. The events are copied out first.
        std::optional<LogCapture> logs(std::in_place);
        // The counter gives each command its own id. It fills the last digit of the id, so the
        // format holds for up to nine cases.
        ASSERT_TRUE(remove_adapter(adapter, "6a0d3c2b-1e4f-4a5b-8c7d-00000000000" + std::to_string(++n)).has_value());
        const auto events = logs->events();
        logs.reset();
        // Put back before the checks, because reading an adapter key through the failing store
        // would itself fail.
        credentials::install_store(store_);

        EXPECT_FALSE(printer(adapter).has_value());
        // In the failing case the key is still there although the printer is gone: the printer row
        // does not wait for the key, and the failure is a warning, not an error.
        EXPECT_EQ(key("adapter:" + adapter), c.failing ? std::optional<std::string>("adapter-key") : std::nullopt);
        std::vector<std::string> warned;
        for (const auto& e : events)
            if (e.level == log::Level::Warn && e.message == "adapter key not deleted after printer removal")
                warned.push_back(LogCapture::field(e, "error").value_or(""));
        if (c.failing) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_FALSE(warned[0].empty());
        } else {
            // The text after << is evaluated only when the check fails, so front() is never called
            // on an empty list.
            EXPECT_TRUE(warned.empty()) << warned.front();
        }
    }
}

TEST_F(Remove, WithoutAdapterChangesNothing) {
    add_station_usb_printer();
    ASSERT_TRUE(remove_adapter(std::nullopt).has_value());
    // A null adapter is echoed as null and the command succeeds, but no printer is picked in its
    // place: adapter-1, its key and its queue all stay.
    EXPECT_EQ(last_body["result"], (json::Json{{"adapter_id", nullptr}}));
    EXPECT_TRUE(printer("adapter-1").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-1"), "adapter-key");
    EXPECT_EQ(tools.calls(), "");
}

TEST_F(Remove, ClearingFailureAfterTheQueueWentKeepsThePrinter) {
    add_station_usb_printer();
    // The trigger fires once per deleted row, so it needs the entry remembered on the next line.
    // With an empty table the delete would succeed and the test would prove nothing.
    exec("CREATE TRIGGER no_delete BEFORE DELETE ON usb_cleanup BEGIN SELECT RAISE(FAIL, 'refused'); END");
    remember_usb_cleanup(lock(), kUri, "zelmorant_usb_1");
    auto r = remove_adapter("adapter-1");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("refused"), std::string::npos);
    // The error stops the removal between the queue and the printer, so the row and key stay. This
    // differs from a failed queue removal, which is remembered and does not stop it.
    EXPECT_TRUE(printer("adapter-1").has_value());
    EXPECT_EQ(*credentials::get_optional_blocking("adapter:adapter-1"), "adapter-key");
}

// "test" and "remove" against a real spooler where the device is served by
// a queue the user made.
class RealSpoolerRemove : public Processor {
protected:
    void SetUp() override {
        // A skip returns from SetUp at once, so the base setup and the spooler are not started and
        // the test body does not run.
        if (auto reason = zelmorant::testing::Cupsd::unavailable_reason()) GTEST_SKIP() << *reason;
        Processor::SetUp();
        cupsd.emplace();
        transport::usb::platform::Tools tools;  // the real tools, run directly as root
        // No elevation command is put in front of the tools, so no administrator prompt can
        // appear.
        tools.elevation = {};
        // CUPS client tools read this variable to find their server, which keeps them on the
        // test's spooler and off the machine's own.
        tools.environment.emplace_back("CUPS_SERVER", cupsd->server());
        transport::usb::platform::set_tools(tools);
    }
    void TearDown() override {
        // Default tools return first, so nothing points at the test's server once it stops.
        // TearDown also runs after a skip, when cupsd is empty and the reset does nothing.
        transport::usb::platform::set_tools(transport::usb::platform::Tools{});
        cupsd.reset();
        Processor::TearDown();
    }
    // True when the spooler has the queue and it passes the check against the test device, so a
    // queue of the same name on another device does not count.
    bool queue_exists(const std::string& queue) {
        return run(transport::usb::verify_queue(queue, std::string(uri))).has_value();
    }
    Status process(const CommandSpec& spec) {
        auto command = seal(spec);
        serve(command);
        return process_listed(command);
    }

    static constexpr std::string_view uri = zelmorant::testing::Cupsd::kDeviceUri;
    std::optional<zelmorant::testing::Cupsd> cupsd;
};

TEST_F(RealSpoolerRemove, TheUsersQueueOutlivesTheStationsPrinter) {
    auto tools = transport::usb::platform::current_tools();
    // Makes the user's queue straight through lpadmin, outside the station. Coming after -p, the
    // -E enables the queue and lets it accept jobs.
    auto made = spawn::run(spawn::Command{{tools.lpadmin, "-p", "mostrador", "-E", "-v", std::string(uri), "-m",
                                           "drv:///sample.drv/generic.ppd"},
                                          tools.environment},
                           std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message());
    // The station's printer of the device, on its own queue that is gone now.
    add_usb_printer("adapter-1", transport::usb::private_queue_name(uri).value(), std::string(uri), "station");
    ASSERT_TRUE(credentials::set_blocking("adapter:adapter-1", "adapter-key").has_value());

    ASSERT_TRUE(process(CommandSpec{.command_id = "test-1", .operation = "test"}).has_value());
    EXPECT_EQ(record_state("test-1"), "succeeded");
    const auto page = *test_bytes(std::nullopt);
    // The job must reach the device byte for byte. The command names no paper width, so the
    // expected page is the one built without a width.
    EXPECT_EQ(cupsd->wait_for_jobs(1), std::vector<std::string>{std::string(page.begin(), page.end())});
    // Printing moved the printer to the user's queue and changed the owner with it. The removal
    // below depends on that owner: had it stayed "station", the user's queue would be deleted.
    EXPECT_EQ(printer("adapter-1")->endpoint, "mostrador");
    EXPECT_EQ(printer("adapter-1")->usb_queue_owner, "user");

    ASSERT_TRUE(process(CommandSpec{.command_id = "remove-1", .operation = "remove"}).has_value());
    EXPECT_EQ(record_state("remove-1"), "succeeded");
    EXPECT_FALSE(printer("adapter-1").has_value());
    EXPECT_TRUE(queue_exists("mostrador")) << cupsd->error_log();
    // Nothing is remembered either, so no later cleanup can take the user's queue away.
    EXPECT_TRUE(cleanups().empty());
}

}  // namespace
}  // namespace zelmorant::station_commands
