/*
 * Checks what happens to a command between its claim and its result: expiry, reading the paper
 * width, opening the envelope and dispatching on the operation name. The first two tests feed
 * tables of values to plain functions. The others seal commands with the fixture, call execute()
 * directly without any claim or completion, and compare the result JSON or the error. Tests that
 * look at printed bytes register a loopback printer under the adapter id before executing.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/execute.hpp"
#include "support/loopback_printer.hpp"

namespace zelmorant::station_commands {
namespace {

using testing::CommandSpec;
using testing::CommandTest;

// The parse result is dereferenced unchecked, so pass only valid timestamps.
std::int64_t ms(const char* rfc3339) {
    return time::unix_millis(*time::parse_rfc3339(rfc3339));
}

TEST(CommandExpiry, ComparedInWholeMillisecondsAsAnInstant) {
    struct Case {
        const char* expires_at;
        const char* now;
        bool expired;
    };
    // A command is expired once its deadline, cut to whole milliseconds, is at or before now. So
    // .0009 becomes .000, equals now and is expired, while .0019 becomes .001 and is still valid.
    // Offsets are resolved first: 12:00+02:00 is 10:00Z, and 04:00-06:00 is also 10:00Z, one
    // millisecond after 09:59:59.999Z.
    const std::vector<Case> cases{
        {"2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z", true},
        {"2026-03-01T10:00:00.001Z", "2026-03-01T10:00:00.000Z", false},
        {"2026-03-01T10:00:00.0009Z", "2026-03-01T10:00:00.000Z", true},
        {"2026-03-01T10:00:00.0019Z", "2026-03-01T10:00:00.000Z", false},
        {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00.000Z", true},
        {"2026-03-01T12:00:00.001+02:00", "2026-03-01T10:00:00.000Z", false},
        {"2026-03-01T04:00:00-06:00", "2026-03-01T09:59:59.999Z", false},
        {"2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expires_at) + " at " + c.now);
        auto r = check_expiry(c.expires_at, ms(c.now));
        EXPECT_EQ(!r.has_value(), c.expired);
        if (!r) EXPECT_EQ(r.error().message(), "command expired");
    }
    // Now is 0, the start of 1970, so a readable date from 2026 would pass. A failure here can
    // only come from the parsing, and it must not be reported as an expiry. The fourth text lacks
    // an offset and the last has month 13.
    for (const char* bad : {"", "2026-03-01", "tomorrow", "2026-03-01T10:00:00", "2026-13-01T10:00:00Z"}) {
        auto r = check_expiry(bad, 0);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_NE(r.error().message(), "command expired") << bad;
    }
}

TEST(PaperWidth, OnlyNonNegativeIntegersOfAnObjectCount) {
    struct Case {
        const char* payload;
        std::optional<std::uint64_t> width;
    };
    // Zero and the largest 64-bit value are accepted as they are. One more than that maximum gives
    // no width; it is neither wrapped nor clamped. 80.0 is refused although it is whole, and an
    // object inside an array is not searched.
    const std::vector<Case> cases{
        {R"({"paper_width_mm":80})", 80},
        {R"({"paper_width_mm":58})", 58},
        {R"({"paper_width_mm":0})", 0},
        {R"({"paper_width_mm":18446744073709551615})", 18446744073709551615ull},
        {R"({"paper_width_mm":18446744073709551616})", std::nullopt},
        {R"({"paper_width_mm":80.0})", std::nullopt},
        {R"({"paper_width_mm":"80"})", std::nullopt},
        {R"({"paper_width_mm":-80})", std::nullopt},
        {R"({"paper_width_mm":null})", std::nullopt},
        {R"({"paper_width_mm":true})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"paper_width_mm":80}])", std::nullopt},
        {R"(80)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto payload = json::parse(c.payload);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(paper_width(*payload), c.width);
    }
    // These values come from C++ ints, not from parsed text, so 80 is held as a signed number. It
    // must still count, which means the sign decides and not the stored integer type.
    EXPECT_EQ(paper_width(json::Json{{"paper_width_mm", 80}}), 80u);
    EXPECT_EQ(paper_width(json::Json{{"paper_width_mm", -1}}), std::nullopt);
}

class Execute : public CommandTest {
protected:
    CommandResult execute_command(const cloud::CloudCommand& c) { return run(execute(lock(), c)); }
    // Success becomes a fixed text, so an unexpected success shows up as a plain mismatch and
    // error() is not called on a value.
    static std::string message(const CommandResult& r) { return r ? "<ok>" : r.error().message(); }
};

// The order of the checks is shown with commands that are wrong in two ways, where the message
// tells which check ran first. Operation names are case-sensitive: "Test" and "TEST" are as
// unknown as "reboot".
TEST_F(Execute, FrameChecksExpiryThenEnvelopeThenName) {
    auto sealed = seal(std::vector<CommandSpec>{
        {.command_id = "c-expired", .operation = "test", .expires_in = std::chrono::milliseconds(-1)},
        {.command_id = "c-unknown", .operation = "reboot"},
        {.command_id = "c-test-case", .operation = "Test"},
        {.command_id = "c-upper", .operation = "TEST"},
        {.command_id = "c-bad-unknown", .operation = "reboot"},
    });
    auto expired_bad = sealed[0];
    // Expired and of an unsupported version: the expiry has to win.
    expired_bad.envelope.version = 2;
    EXPECT_EQ(message(execute_command(expired_bad)), "command expired");
    EXPECT_EQ(message(execute_command(sealed[0])), "command expired");
    EXPECT_EQ(message(execute_command(sealed[1])), "unsupported operation");
    EXPECT_EQ(message(execute_command(sealed[2])), "unsupported operation");
    EXPECT_EQ(message(execute_command(sealed[3])), "unsupported operation");
    // The operation of this command is unknown as well, so the authentication error proves that
    // the envelope is opened before the name is looked at.
    auto tampered = sealed[4];
    tampered.nonce = "other-nonce";  // the clear fields no longer match the envelope
    EXPECT_EQ(message(execute_command(tampered)), "command authentication failed");
    // Starts again from the sealed command, not from the tampered copy, so the version is the only
    // thing wrong with the envelope.
    auto unsupported = sealed[4];
    unsupported.envelope.version = 2;
    EXPECT_EQ(message(execute_command(unsupported)), "unsupported envelope");
}

TEST_F(Execute, TestPrintsTheRuleOfThePaperWidth) {
    zelmorant::testing::LoopbackPrinter printer;
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = printer.endpoint()});
    // The second value selects the expected page: 116 stands for the page of width 80, and 100 for
    // the page used when there is no usable width.
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {R"({"paper_width_mm":80})", 116},   {R"({"paper_width_mm":58})", 100},  {R"({"paper_width_mm":80.0})", 100},
        {R"({"paper_width_mm":"80"})", 100}, {R"({"paper_width_mm":-80})", 100}, {R"({})", 100},
    };
    std::vector<CommandSpec> specs;
    // The specs all share the default command id. execute() runs each one, since it does not turn
    // down a repeated id.
    for (const auto& [payload, size] : cases) specs.push_back({.payload = payload});
    auto sealed = seal(specs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto r = execute_command(sealed[i]);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(json::dump(*r), R"({"adapter_id":"adapter-1"})");
        // Each test print opens its own connection and earlier ones stay in the list, so run i
        // waits for i + 1 connections and reads entry i. For the third case that is three
        // connections and index 2.
        auto got = printer.wait_for_connections(i + 1);
        EXPECT_EQ(got.at(i), *test_bytes(cases[i].second == 116 ? std::optional<std::uint64_t>(80) : std::nullopt));
    }
}

TEST_F(Execute, TestPrintsOnADisconnectedPrinter) {
    zelmorant::testing::LoopbackPrinter printer;
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = printer.endpoint()});
    // Marks the printer as disconnected before the print. The test page still goes out, and
    // printing does not set the printer back to ready.
    with([](db::Database& d) { return d.disconnect_printer_by_adapter("adapter-1"); });
    ASSERT_TRUE(execute_command(seal(CommandSpec{})).has_value());
    EXPECT_EQ(printer.wait_for_connections(1).size(), 1u);
    // The local loopback printer hides the fixture's printer() method, so this-> is needed to
    // reach the stored row.
    EXPECT_EQ(this->printer("adapter-1")->availability, "disconnected");
}

TEST_F(Execute, TestAndDisconnectNeedAKnownAdapter) {
    auto sealed = seal(std::vector<CommandSpec>{
        {.command_id = "t-none", .operation = "test", .adapter_id = std::nullopt},
        {.command_id = "d-none", .operation = "disconnect", .adapter_id = std::nullopt},
        {.command_id = "t-unknown", .operation = "test", .adapter_id = "nobody"},
        {.command_id = "d-unknown", .operation = "disconnect", .adapter_id = "nobody"},
    });
    // A command without an adapter id and one with an unknown id fail with different messages, for
    // both operations.
    EXPECT_EQ(message(execute_command(sealed[0])), "adapter missing");
    EXPECT_EQ(message(execute_command(sealed[1])), "adapter missing");
    EXPECT_EQ(message(execute_command(sealed[2])), "printer not found");
    EXPECT_EQ(message(execute_command(sealed[3])), "printer not found");
}

TEST_F(Execute, DisconnectSucceedsAgainAndKeepsEverything) {
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = "127.0.0.1:9100"});
    auto command = seal(CommandSpec{.operation = "disconnect"});
    // The second pass meets a printer that is already disconnected and must give the same answer,
    // so repeating the command does no harm.
    for (int i = 0; i < 2; ++i) {
        auto r = execute_command(command);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(json::dump(*r), R"({"adapter_id":"adapter-1","disconnected":true})");
    }
    auto row = printer("adapter-1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->availability, "disconnected");
}

TEST_F(Execute, RemoveOnlyBuildsItsResult) {
    add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = "127.0.0.1:9100"});
    auto sealed = seal(std::vector<CommandSpec>{
        {.command_id = "r-1", .operation = "remove"},
        {.command_id = "r-2", .operation = "remove", .adapter_id = std::nullopt},
        {.command_id = "r-3", .operation = "remove", .adapter_id = "nobody"},
    });
    // The result just echoes the adapter id, even when it is absent or unknown, and no lookup
    // error appears. The row is still there at the end, so execute() itself deletes nothing for
    // this operation.
    EXPECT_EQ(json::dump(*execute_command(sealed[0])), R"({"adapter_id":"adapter-1"})");
    EXPECT_EQ(json::dump(*execute_command(sealed[1])), R"({"adapter_id":null})");
    EXPECT_EQ(json::dump(*execute_command(sealed[2])), R"({"adapter_id":"nobody"})");
    EXPECT_TRUE(printer("adapter-1").has_value());
}

TEST_F(Execute, BrokenLockIsDatabaseUnavailable) {
    // No printer is added. With a working database both commands would answer "printer not found",
    // so the message below can only come from the broken lock.
    auto sealed = seal(std::vector<CommandSpec>{{.command_id = "t"}, {.command_id = "d", .operation = "disconnect"}});
    poison();
    EXPECT_EQ(message(execute_command(sealed[0])), "database unavailable");
    EXPECT_EQ(message(execute_command(sealed[1])), "database unavailable");
}

TEST_F(Execute, PrinterOperationsAreDispatched) {
    // Pairing is not available here: a transport error at once, carried.
    auto r = execute_command(seal(CommandSpec{.operation = "bluetooth_discover"}));
    ASSERT_FALSE(r.has_value());
    // The transport error travels inside the general error. A null pointer means there is none, so
    // it is checked before the code is read.
    const auto* carried = carried_transport_error(r.error());
    ASSERT_NE(carried, nullptr) << r.error().message();
    EXPECT_EQ(carried->code, "bluetooth_pairing_unavailable");
}

}  // namespace
}  // namespace zelmorant::station_commands
