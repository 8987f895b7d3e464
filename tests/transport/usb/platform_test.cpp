// The USB operations against stand-in tools: every outcome the real tools
// cannot be made to produce on demand.
#include "transport/usb/platform.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "fake_tools.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::transport::usb {
namespace {

using testing::FakeTools;
using Kind = TransportError::Kind;

// Most tests bind queues to this one device. Its mixed case matters: VerifyOutcomes expects an
// all-lowercase spelling of it to be a mismatch.
const std::string kUri = "usb://Fake/Printer?serial=1";

// Builds the complete expected error, so a test compares the whole value and not just its code.
TransportError usb_connect(const char* code) {
    return TransportError::connect("usb", code);
}

// The fixed seed makes each call restart the same sequence, so a failing transfer can be repeated
// byte for byte. The cast keeps the low 8 bits of each generated number.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 gen(3);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

class UsbPlatformTest : public ::testing::Test {
protected:
    FakeTools fake;
    runtime::Runtime rt;  // also ignores SIGPIPE, as the station does
};

// ---- write ----

TEST_F(UsbPlatformTest, WriteHandsTheStreamToLpr) {
    // This is more than the 64 KiB a Linux pipe holds by default, so the write has to go on while
    // lpr is reading.
    const auto bytes = random_bytes(300000);
    auto transport = UsbTransport::from_endpoint("  Kitchen_1 ");
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->queue, "Kitchen_1");
    ASSERT_TRUE(rt.block_on(transport->write(bytes)));
    const auto job = fake.file("job");
    EXPECT_EQ(std::vector<std::uint8_t>(job.begin(), job.end()), bytes);
    // The log puts each argument in its own brackets, which shows where one ends and the next
    // begins. The -l option tells lpr to pass the data on unfiltered.
    EXPECT_EQ(fake.calls(), "lpr [-P] [Kitchen_1] [-l]\n");

    // An empty stream still runs lpr and waits for it.
    ASSERT_TRUE(rt.block_on(transport->write({})));
    // The first write left 300000 bytes in this file, so finding it empty shows that the second
    // job replaced it.
    EXPECT_EQ(fake.file("job"), "");

    // In turn: empty, empty once trimmed, an inner space, a leading dash that a tool could read as
    // an option, and a shell separator.
    for (const char* bad : {"", "  ", "bad name", "-x", "q;rm"}) {
        const auto r = UsbTransport::from_endpoint(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), usb_connect("usb_invalid_queue"));
    }
}

TEST_F(UsbPlatformTest, ToolsRunWithTheCLocale) {
    ::setenv("LANGUAGE", "es_GT:es", 1);
    ::setenv("LC_ALL", "es_GT.UTF-8", 1);
    // The script drains its input before it saves the environment it was started with. The Spanish
    // settings above are what a child would simply inherit.
    fake.lpr(R"(cat > /dev/null; env > "$DIR/env")");
    ASSERT_TRUE(platform::write_sync("q", {}));
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    const auto env = fake.file("env");
    // The leading newline ties the match to the start of a line, so LC_ALL must not be the first
    // variable that env prints.
    EXPECT_NE(env.find("\nLC_ALL=C\n"), std::string::npos);
    // LANGUAGE has to be absent from the child, as even an empty value would match here.
    EXPECT_EQ(env.find("LANGUAGE="), std::string::npos);
}

TEST_F(UsbPlatformTest, WriteOutcomes) {
    const auto bytes = random_bytes(1 << 20);
    const auto n = static_cast<std::uint64_t>(bytes.size());
    struct Case {
        const char* what;
        std::string lpr;  // script body
        std::vector<std::uint8_t> bytes;
        TransportError expected;
    };
    // Each script reads its whole input before it fails, so the error is a flush carrying the full
    // count: 1048576 for the large job and 0 for the empty one. Death by a signal gives the same
    // code as a non-zero exit.
    const Case cases[] = {
        {"rejects after reading", "cat > /dev/null; exit 1", bytes,
         TransportError::flush("usb", n, "usb_spooler_rejected")},
        {"rejects an empty job",
         "cat > /dev/null; exit 2",
         {},
         TransportError::flush("usb", 0, "usb_spooler_rejected")},
        {"killed by a signal", "cat > /dev/null; kill -KILL $$", bytes,
         TransportError::flush("usb", n, "usb_spooler_rejected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.lpr(c.lpr);
        const auto r = rt.block_on(UsbTransport("q").write(c.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
    }

    // Exits without reading: the pipe breaks part-way, never a signal.
    fake.lpr("exit 0");
    // The exit status is 0, yet the write must fail because the job was not consumed. The job has
    // to be larger than the pipe: a small one could fit into the buffer whole.
    auto r = rt.block_on(UsbTransport("q").write(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Write);
    EXPECT_EQ(r.error().code, "usb_connection_lost");
    // How much the pipe took before it broke varies from run to run, so only an upper limit can be
    // checked.
    EXPECT_LT(r.error().bytes_written, n);

    // With no program to start, the failure belongs to the connect stage and carries no byte
    // count.
    fake.set([&](platform::Tools& t) { t.lpr = fake.path("missing-lpr"); });
    r = rt.block_on(UsbTransport("q").write(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), usb_connect("usb_spooler_unavailable"));
}

TEST_F(UsbPlatformTest, SpoolerThatDoesNotExitIsStoppedAfterFiveSeconds) {
    // The exec keeps the shell's process id, so the id saved in the file is that of the sleeping
    // process to be killed.
    fake.lpr(R"(cat > /dev/null; echo $$ > "$DIR/pid"; exec sleep 60)");
    const auto bytes = random_bytes(1000);
    const auto start = std::chrono::steady_clock::now();
    const auto r = platform::write_sync("q", bytes);
    EXPECT_GE(std::chrono::steady_clock::now() - start, platform::kSpoolerExitWait);
    ASSERT_FALSE(r);
    // All 1000 bytes were handed over before the wait began, so this is a flush error and not a
    // write error.
    EXPECT_EQ(r.error(), TransportError::flush("usb", 1000, "timeout"));
    // The spooler took the whole job but never confirmed it, so whether it will print cannot be
    // known.
    EXPECT_EQ(r.error().diagnostic().at("certainty"), "uncertain");
    // Killed and reaped.
    const pid_t pid = std::stoi(fake.file("pid"));
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody waited for would still count as existing, so -1 proves the reaping too.
    EXPECT_EQ(::kill(pid, 0), -1);
}

// Every tool call is bounded: a tool that hangs is killed and reaped, and the
// call fails with "timeout" (the write as a Write with what the pipe took).
TEST_F(UsbPlatformTest, HangingToolsAreStoppedAtTheirBound) {
    // The prompt has a limit of its own, so both are shortened to keep the six cases to about half
    // a second each.
    fake.set([](platform::Tools& t) {
        t.limit = std::chrono::milliseconds(500);
        t.administrator_limit = std::chrono::milliseconds(500);
    });
    // It never reads its input, which is what makes the lpr case stall: 8 MiB cannot fit in the
    // pipe.
    const std::string hang = R"(echo $$ > "$DIR/pid"; exec sleep 600)";
    struct Case {
        const char* name;
        // Installs the hanging script. It does nothing for prepare and remove, which rely on the
        // lpstat stalled by the first case, so that case must stay ahead of them.
        std::function<void()> stall;
        // Calls that return a value have it mapped away, so that every case yields a plain status.
        std::function<TransportStatus()> call;
        Kind kind;
    };
    // Each tool is the first its call runs, so earlier stalls do not matter.
    const std::vector<Case> cases = {
        {"lpstat of verify", [&] { fake.lpstat(hang); }, [] { return platform::verify_sync("q", std::nullopt); },
         Kind::Connect},
        {"lpstat of prepare", [] {},
         [] { return TransportStatus(platform::prepare_sync("q", kUri).map([](auto&&) {})); }, Kind::Connect},
        {"lpstat of remove", [] {}, [] { return platform::remove_sync("q"); }, Kind::Connect},
        {"lpinfo", [&] { fake.lpinfo(hang); },
         [] { return TransportStatus(platform::discover_sync().map([](auto&&) {})); }, Kind::Connect},
        {"prompt", [&] { fake.pkexec(hang); },
         [] {
             // Called directly because remove_sync would hang in lpstat before reaching the
             // prompt. The code passed here must lose to "timeout".
             return platform::run_as_administrator({"-x", "q"}, "usb_queue_remove_failed");
         },
         Kind::Connect},
        {"lpr that stops reading", [&] { fake.lpr(hang); },
         [] { return platform::write_sync("q", std::vector<std::uint8_t>(8 << 20, 'x')); }, Kind::Write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.stall();
        const auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().code, "timeout");
        const pid_t pid = std::stoi(fake.file("pid"));
        EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
    }
}

// ---- verify ----

TEST_F(UsbPlatformTest, VerifyOutcomes) {
    // Net is a real queue but not a USB one, so verification must report it as missing.
    fake.write_queues("device for Kitchen: " + kUri + "\ndevice for Net: socket://10.0.0.5:9100\n");
    struct Case {
        const char* queue;
        // With nullopt it is enough that the queue exists on USB. A given URI must equal the bound
        // one exactly, including case.
        std::optional<std::string> uri;
        std::optional<TransportError> expected;  // nullopt: success
    };
    const Case cases[] = {
        {"Kitchen", std::nullopt, std::nullopt},
        {"Kitchen", kUri, std::nullopt},
        {"Kitchen", "usb://fake/printer?serial=1", usb_connect("usb_queue_mismatch")},
        {"Kitchen", "usb://Other/Printer", usb_connect("usb_queue_mismatch")},
        {"Net", std::nullopt, usb_connect("usb_queue_missing")},
        {"Gone", std::nullopt, usb_connect("usb_queue_missing")},
        {"bad name", std::nullopt, usb_connect("usb_invalid_queue")},
        {"Kitchen", "usb://x/$(reboot)", usb_connect("usb_invalid_uri")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.queue) + " " + c.uri.value_or("-"));
        const auto r = rt.block_on(verify_queue(c.queue, c.uri));
        if (c.expected) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.expected);
        } else {
            EXPECT_TRUE(r) << r.error().debug();
        }
    }
    // Invalid input never reaches a tool.
    EXPECT_EQ(fake.calls().find("bad name"), std::string::npos);
    // The URI holds a shell substitution, so its text must not appear in the arguments of any
    // logged call.
    EXPECT_EQ(fake.calls().find("reboot"), std::string::npos);

    // The same call succeeded in the first case, so the missing program alone accounts for this
    // error.
    fake.set([&](platform::Tools& t) { t.lpstat = fake.path("missing-lpstat"); });
    EXPECT_EQ(rt.block_on(verify_queue("Kitchen", std::nullopt)).error(), usb_connect("usb_spooler_unavailable"));
}

// ---- prepare ----

TEST_F(UsbPlatformTest, PrepareCreatesThePrivateQueueBehindThePrompt) {
    const auto r = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
    ASSERT_TRUE(r) << r.error().debug();
    // The flag is true only when this call made the queue. The reuse cases below expect false.
    EXPECT_EQ(*r, (PreparedUsbQueue{"zelmorant_usb_1", true}));
    // The order is part of the check: list all queues, prompt, create, then query the new queue by
    // name. The lpadmin line comes from the command that pkexec was given, so both carry the same
    // arguments.
    EXPECT_EQ(fake.calls(),
              "lpstat [-v]\n"
              "pkexec [" +
                  fake.path("lpadmin") + "] [-p] [zelmorant_usb_1] [-E] [-v] [" + kUri +
                  "] [-m] [drv:///sample.drv/generic.ppd] [-o] [printer-is-shared=false]\n"
                  "lpadmin [-p] [zelmorant_usb_1] [-E] [-v] [" +
                  kUri +
                  "] [-m] [drv:///sample.drv/generic.ppd] [-o] [printer-is-shared=false]\n"
                  "lpstat [-v] [zelmorant_usb_1]\n");
}

TEST_F(UsbPlatformTest, PrepareReusesOrRefuses) {
    // A user's queue already serves the device: reused under its own name,
    // no prompt.
    fake.write_queues("device for Zeta: " + kUri + "\ndevice for Caja: " + kUri + "\n");
    auto r = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
    ASSERT_TRUE(r);
    // Two queues serve the device, and Caja wins although Zeta is listed first: the choice goes by
    // name, not by the order of the output.
    EXPECT_EQ(*r, (PreparedUsbQueue{"Caja", false}));
    EXPECT_EQ(fake.calls().find("pkexec"), std::string::npos);

    // The requested name is bound to another device.
    fake.write_queues("device for zelmorant_usb_1: usb://Other/Device\n");
    // No queue serves the wanted device and the name is already taken, so creating it would rebind
    // someone else's queue.
    r = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), usb_connect("usb_queue_conflict"));

    // Without a URI only verification, never a new queue.
    r = rt.block_on(prepare_queue("zelmorant_usb_1", std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PreparedUsbQueue{"zelmorant_usb_1", false}));
    r = rt.block_on(prepare_queue("Missing", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), usb_connect("usb_queue_missing"));
    // The log covers the test from its start, so none of the four calls so far has prompted.
    EXPECT_EQ(fake.calls().find("pkexec"), std::string::npos);

    // lpstat fails for another reason than an empty server.
    fake.lpstat(R"(echo "lpstat: Bad file descriptor" >&2; exit 1)");
    // If this failure were taken for an empty list, the call would go on to create a queue without
    // knowing what exists.
    r = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), usb_connect("usb_queue_query_failed"));
    // ... or says so on its standard output.
    fake.lpstat(R"(if [ "$#" -eq 1 ]; then echo "lpstat: No destinations added."; exit 1; fi; echo "device for $2: )" +
                kUri + R"("; exit 0)");
    // With one argument the script reports an empty server, and with two it reports the named
    // queue as bound to the device. Both the first listing and the final check therefore get the
    // answer that leads to creation.
    r = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->created);
}

TEST_F(UsbPlatformTest, CreatedQueueThatDoesNotCheckOutIsAnError) {
    fake.lpadmin("exit 0");  // claims success, creates nothing
    const auto r = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), usb_connect("usb_queue_missing"));
}

// ---- the administrator prompt ----

TEST_F(UsbPlatformTest, PromptOutcomes) {
    // One pair of scripts drives both a creation and a removal. The two expected codes differ only
    // where lpadmin fails for no recognised reason.
    struct Case {
        const char* what;
        std::string pkexec;   // script body
        std::string lpadmin;  // script body
        const char* create_code;
        const char* remove_code;
    };
    // pkexec exits with 126 when the user dismisses the dialog and with 127 for other refusals,
    // which only its message tells apart. Rows using exec "$@" let lpadmin run, so its output
    // decides. Cancellation is looked for on both streams and takes priority over a wrong
    // password.
    const Case cases[] = {
        {"dismissed", "exit 126", "exit 0", "usb_authorization_cancelled", "usb_authorization_cancelled"},
        {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         "exit 0", "usb_authorization_unavailable", "usb_authorization_unavailable"},
        {"not authorized", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", "exit 0",
         "usb_authorization_failed", "usb_authorization_failed"},
        {"lpadmin fails", R"(exec "$@")", "echo 'lpadmin: Unable to connect to server' >&2; exit 1",
         "usb_queue_create_failed", "usb_queue_remove_failed"},
        {"password refused", R"(exec "$@")", "echo 'Incorrect password' >&2; exit 1", "usb_authorization_failed",
         "usb_authorization_failed"},
        {"cancel wins over password", R"(exec "$@")", "echo 'User canceled'; echo 'incorrect password' >&2; exit 1",
         "usb_authorization_cancelled", "usb_authorization_cancelled"},
        {"-128", R"(exec "$@")", "echo 'execution error (-128)' >&2; exit 1", "usb_authorization_cancelled",
         "usb_authorization_cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.pkexec(c.pkexec);
        fake.lpadmin(c.lpadmin);
        // The list must be empty here, or prepare would reuse a queue and never prompt.
        fake.write_queues("");
        auto created = rt.block_on(prepare_queue("zelmorant_usb_1", kUri));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), usb_connect(c.create_code));
        // Removal needs the opposite: a queue that is already gone counts as success without a
        // prompt.
        fake.write_queues("device for Caja: " + kUri + "\n");
        auto removed = rt.block_on(remove_queue("Caja"));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), usb_connect(c.remove_code));
    }

    fake.set([&](platform::Tools& t) { t.elevation = {fake.path("missing-pkexec")}; });
    // Caja is still listed from the last pass because its removal failed, so the call gets as far
    // as the missing prompt program.
    EXPECT_EQ(rt.block_on(remove_queue("Caja")).error(), usb_connect("usb_authorization_unavailable"));

    // Run directly (as root): lpadmin's own failure, or its absence.
    fake.set([&](platform::Tools& t) { t.elevation = {}; });
    // With an empty elevation prefix no prompt can be blamed, so a silent exit 1 maps to the plain
    // removal code.
    fake.lpadmin("exit 1");
    EXPECT_EQ(rt.block_on(remove_queue("Caja")).error(), usb_connect("usb_queue_remove_failed"));
    fake.set([&](platform::Tools& t) { t.lpadmin = fake.path("missing-lpadmin"); });
    EXPECT_EQ(rt.block_on(remove_queue("Caja")).error(), usb_connect("usb_spooler_unavailable"));
}

// ---- remove ----

TEST_F(UsbPlatformTest, RemoveOutcomes) {
    fake.write_queues("device for Caja: " + kUri + "\n");
    ASSERT_TRUE(rt.block_on(remove_queue("Caja")));
    EXPECT_EQ(fake.queues(), "");
    // Gone: success without a prompt.
    const auto prompts = [&] {
        // The log is read again on each call and the count runs from the start of the test. A
        // total that stays at 1 therefore means no further prompt.
        const auto calls = fake.calls();
        std::size_t n = 0;
        for (auto pos = calls.find("pkexec"); pos != std::string::npos; pos = calls.find("pkexec", pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(prompts(), 1u);
    ASSERT_TRUE(rt.block_on(remove_queue("Caja")));
    // Each of these wordings means the queue does not exist, which is the state that removal
    // wants.
    for (const char* message : {"lpstat: Unknown destination \"Caja\".", "lpstat: printer not found",
                                "lpstat: The printer or class does not exist."}) {
        fake.lpstat(std::string("echo '") + message + "' >&2; exit 1");
        EXPECT_TRUE(rt.block_on(remove_queue("Caja")));
    }
    EXPECT_EQ(prompts(), 1u);

    // Any other lpstat failure leaves the queue's state unknown, so it must not pass for "already
    // gone".
    fake.lpstat("echo 'lpstat: Forbidden' >&2; exit 1");
    EXPECT_EQ(rt.block_on(remove_queue("Caja")).error(), usb_connect("usb_queue_query_failed"));
    // lpstat still answers Forbidden, so getting the name error shows that the name is checked
    // first.
    EXPECT_EQ(rt.block_on(remove_queue("not valid")).error(), usb_connect("usb_invalid_queue"));
}

// ---- discover ----

TEST_F(UsbPlatformTest, DiscoverOutcomes) {
    // Nothing at all: an empty list.
    fake.lpinfo("echo 'network socket'");
    // lpinfo did answer, but only with a line that names no USB device, so the result is an empty
    // list and not an error.
    auto r = rt.block_on(platform::discover());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r->empty());
    EXPECT_NE(fake.calls().find("lpinfo [--include-schemes] [usb] [-v]"), std::string::npos);

    fake.lpinfo(R"(echo 'direct usb://B/2 "Barra"'; echo 'direct usb://A/1')");
    fake.write_queues("device for Mine: usb://A/1\n");
    r = rt.block_on(platform::discover());
    ASSERT_TRUE(r);
    // The devices come back sorted by URI, not in the order of lpinfo. The one without a quoted
    // description gets the default name, and Mine is attached through its matching URI.
    const std::vector<UsbPrinter> expected = {{"usb://A/1", "Impresora USB", std::string("Mine")},
                                              {"usb://B/2", "Barra", std::nullopt}};
    EXPECT_EQ(*r, expected);

    struct Case {
        const char* what;
        std::string lpinfo, lpstat;
        const char* code;
    };
    // The first two rows exit alike and differ only in their message. In the last one the scan
    // succeeds, but discovery still fails as a whole rather than return devices without their
    // queues.
    const Case cases[] = {
        {"prompt cancelled", "echo 'lpinfo: User canceled' >&2; exit 1", "exit 0", "usb_authorization_cancelled"},
        {"lpinfo forbidden", "echo 'lpinfo: Forbidden' >&2; exit 1", "exit 0", "usb_scan_failed"},
        {"lpstat fails", "exit 0", "echo 'lpstat: Forbidden' >&2; exit 1", "usb_queue_query_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.lpinfo(c.lpinfo);
        fake.lpstat(c.lpstat);
        r = rt.block_on(platform::discover());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), usb_connect(c.code));
    }
    fake.set([&](platform::Tools& t) { t.lpinfo = fake.path("missing-lpinfo"); });
    EXPECT_EQ(rt.block_on(platform::discover()).error(), usb_connect("usb_spooler_unavailable"));
}

TEST_F(UsbPlatformTest, BlockingFormsCheckTheirInputToo) {
    const auto invalid_queue = usb_connect("usb_invalid_queue");
    EXPECT_EQ(platform::write_sync("-x", {}).error(), invalid_queue);
    EXPECT_EQ(platform::verify_sync("-x", std::nullopt).error(), invalid_queue);
    EXPECT_EQ(platform::prepare_sync("ok", "usb://a/b c").error(), usb_connect("usb_invalid_uri"));
    EXPECT_EQ(platform::remove_sync("--help").error(), invalid_queue);
    // The log does not even exist, so all four calls were refused before any tool was started.
    EXPECT_FALSE(fake.exists("calls"));
}

TEST(UsbCommandCode, Table) {
    // The second argument is the caller's own code, returned when the system error has no specific
    // meaning here, as with permission_denied.
    const auto code = [](std::errc e) { return platform::command_code(std::make_error_code(e), "fallback"); };
    EXPECT_EQ(code(std::errc::broken_pipe), "usb_connection_lost");
    EXPECT_EQ(code(std::errc::connection_reset), "usb_connection_lost");
    EXPECT_EQ(code(std::errc::no_such_file_or_directory), "usb_spooler_unavailable");
    EXPECT_EQ(code(std::errc::timed_out), "timeout");
    EXPECT_EQ(code(std::errc::permission_denied), "fallback");
}

}  // namespace
}  // namespace zelmorant::transport::usb
