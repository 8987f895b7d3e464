// The presence probe and the presence task over a real SQLite file, with a
// fake prober and a virtual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/reporting.hpp"
#include "physical/presence_task.hpp"
#include "support/log_capture.hpp"
#include "support/station/station_fixture.hpp"

namespace zelmorant::physical {
namespace {

using transport::BluetoothRoute;
using transport::TransportError;
using transport::TransportStatus;

using zelmorant::testing::run;

TransportStatus ok() {
    return {};
}
// tl::expected<void, E> has no usable ==.
std::string text(const TransportStatus& r) {
    // Results are compared through this text, so two errors count as equal when their debug forms
    // match.
    return r ? "ok" : r.error().debug();
}
TransportStatus failed(const std::string& code) {
    return transport::fail(TransportError::connect("bluetooth", code));
}

// --- physical::probe ---------------------------------------------------------

runtime::Task<TransportStatus> answer(std::shared_ptr<std::vector<std::string>> calls, BluetoothRoute route) {
    // Logging the route as kind|address shows both whether the Bluetooth test was reached and how
    // the endpoint was split. The fixed failure then proves that its result is passed through.
    calls->push_back(route.kind + "|" + route.address);
    co_return failed("bluetooth_timeout");
}

// USB and wifi succeed without any test here. A Bluetooth endpoint is split at its first colon, so
// "ble:4C:2F:AA" gives kind "ble" and address "4C:2F:AA". Connection words and prefixes are
// case-sensitive, and a refused one must never reach the Bluetooth test, which the empty call
// lists check.
TEST(PhysicalProbe, ByConnectionWord) {
    struct Case {
        std::string connection;
        std::string endpoint;
        TransportStatus result;
        std::vector<std::string> tests;  // routes handed to the Bluetooth test
    };
    const std::vector<Case> cases = {
        {"usb", "Caja", ok(), {}},
        {"wifi", "10.0.0.9:9100", ok(), {}},
        {"bluetooth", "ble:4C:2F:AA", failed("bluetooth_timeout"), {"ble|4C:2F:AA"}},
        {"bluetooth", "classic:00:11:22:33:44:55", failed("bluetooth_timeout"), {"classic|00:11:22:33:44:55"}},
        {"bluetooth", "BLE:AA", failed("invalid_device"), {}},
        {"bluetooth", "10.0.0.9:9100", failed("invalid_device"), {}},
        {"serial", "ble:AA", failed("unsupported_printer_transport"), {}},
        {"WIFI", "10.0.0.9:9100", failed("unsupported_printer_transport"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection + " " + c.endpoint);
        auto calls = std::make_shared<std::vector<std::string>>();
        db::PrinterRow printer;
        printer.connection = c.connection;
        printer.endpoint = c.endpoint;
        // The lambda is no coroutine itself; it passes its values to answer(), whose by-value
        // parameters live in the coroutine frame. The task therefore does not depend on the
        // lambda's captures staying alive.
        auto r = run(probe(printer, [calls](BluetoothRoute route) { return answer(calls, std::move(route)); }));
        EXPECT_EQ(text(r), text(c.result));
        EXPECT_EQ(*calls, c.tests);
    }
}

// --- the presence task -------------------------------------------------------

// Answers per printer id in turn (success once they run out) and records
// each run's probes; a probe can move the virtual clock on.
struct FakeProber {
    // Guards the queues and lists below, as the probes of one run overlap.
    std::mutex mutex;
    std::map<std::string, std::deque<TransportStatus>> answers;
    std::vector<std::vector<std::string>> calls;  // printer ids per run, sorted
    std::vector<std::string> current;
    std::size_t expected_per_run = 0;

    // Closes one run's list. It is sorted because overlapping probes have no fixed order, and an
    // empty list is stored when nothing was probed, which is how tests recognise a skipped run.
    void end_run() {
        std::lock_guard lock(mutex);
        std::sort(current.begin(), current.end());
        calls.push_back(std::move(current));
        // A moved-from vector has no guaranteed content, so it is emptied explicitly before the
        // next run fills it.
        current.clear();
    }
};

runtime::Task<TransportStatus> fake_probe(std::shared_ptr<FakeProber> fake, db::PrinterRow printer) {
    // Nothing is awaited while this lock is held, so it is never kept across a suspension.
    std::lock_guard lock(fake->mutex);
    fake->current.push_back(printer.id);
    // Looking up an id without prepared answers creates an empty queue, and an empty queue means
    // success.
    auto& queue = fake->answers[printer.id];
    if (queue.empty()) co_return ok();
    auto r = queue.front();
    queue.pop_front();
    co_return r;
}

class PresenceTest : public testing::StationFixture {
protected:
    void SetUp() override { fake_ = std::make_shared<FakeProber>(); }

    Prober prober() {
        // The local copy lets the returned function share ownership of the fake instead of
        // capturing the fixture.
        auto fake = fake_;
        return [fake](db::PrinterRow printer) { return fake_probe(fake, std::move(printer)); };
    }
    void run_once() {
        // The run has to finish before end_run() collects its ids, or probes would land in the
        // next run's list.
        run(presence_run(lock(), physical_, prober()));
        fake_->end_run();
    }
    std::map<std::string, PrinterAvailability, std::less<>> entries() {
        // The map is copied out under its guard. If the guard is broken the test fails and gets an
        // empty map.
        auto r = physical_.with([](PhysicalAvailability& m) { return m.entries(); });
        EXPECT_TRUE(r);
        return r ? *r : std::map<std::string, PrinterAvailability, std::less<>>{};
    }
    // "presence <online|offline>" and "probe failed <code>" lines.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (const auto& e : logs_.events_besides_break()) {
            if (e.message == "printer physical presence changed") {
                EXPECT_EQ(e.level, log::Level::Info);
                EXPECT_EQ(e.target, "zelmorant_station_lib::physical");
                // Comparing the full list of names means that an added field fails the test too,
                // not only a missing one.
                EXPECT_EQ(testing::LogCapture::field_names(e), (std::vector<std::string>{"stage", "presence"}));
                EXPECT_EQ(testing::LogCapture::field(e, "stage"), "physical_presence");
                out.push_back("presence " + testing::LogCapture::field(e, "presence").value_or("?"));
            } else if (e.message == "station background operation failed") {
                EXPECT_EQ(testing::LogCapture::field(e, "stage"), "physical_probe");
                EXPECT_EQ(testing::LogCapture::field_names(e),
                          (std::vector<std::string>{"stage", "code", "certainty"}));
                out.push_back("probe failed " + testing::LogCapture::field(e, "code").value_or("?"));
            } else {
                // Any other message becomes a line of its own, so it breaks the caller's
                // comparison instead of going unnoticed.
                out.push_back("unexpected " + e.message);
            }
        }
        // Clearing makes each call return only what was logged since the previous one, which the
        // per-run checks rely on.
        logs_.sink().clear();
        return out;
    }

    // Outlives the single runs of a test, so failure counts build up from one run to the next.
    Guarded<PhysicalAvailability> physical_;
    std::shared_ptr<FakeProber> fake_;
    testing::LogCapture logs_;
};

TEST_F(PresenceTest, RecordsEachRunAndLogsOnlyTransitions) {
    add_printer({.id = "bt", .adapter_id = "ad-bt", .connection = "bluetooth", .endpoint = "ble:AA"});
    add_printer({.id = "net", .adapter_id = "ad-net", .connection = "wifi", .endpoint = "10.0.0.9:9100"});
    add_printer({.id = "loose", .connection = "bluetooth", .endpoint = "ble:BB"});
    fake_->answers["bt"] = {failed("bluetooth_timeout"),      failed("bluetooth_timeout"),
                            failed("bluetooth_timeout"),      ok(),
                            failed("bluetooth_write_failed"), ok()};
    // These failures fall in runs 1 to 3, yet each of those runs expects just one failure line,
    // the one for "bt". Without an adapter id a result is neither recorded nor logged.
    fake_->answers["loose"] = {failed("bluetooth_timeout"), failed("bluetooth_timeout"), failed("bluetooth_timeout")};

    struct Step {
        PrinterAvailability bt;
        std::vector<std::string> logs;
    };
    // Every failed probe of an adapter logs its code, but presence is logged only when it flips.
    // Run 2 reaches two failures and goes offline, run 3 changes nothing, run 4 comes back online,
    // and the lone failure in run 5 is not enough to flip it again.
    const std::vector<Step> steps = {
        {{true, 1}, {"probe failed bluetooth_timeout"}},
        {{false, 2}, {"probe failed bluetooth_timeout", "presence offline"}},
        {{false, 2}, {"probe failed bluetooth_timeout"}},
        {{true, 0}, {"presence online"}},
        {{true, 1}, {"probe failed bluetooth_write_failed"}},
        {{true, 0}, {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        run_once();
        // Every listed printer is probed, the one without an adapter id too,
        // but only adapters get an entry.
        EXPECT_EQ(fake_->calls.back(), (std::vector<std::string>{"bt", "loose", "net"}));
        auto e = entries();
        EXPECT_EQ(e.size(), 2u);
        EXPECT_EQ(e["ad-bt"], steps[i].bt);
        EXPECT_EQ(e["ad-net"], (PrinterAvailability{true, 0}));
        EXPECT_EQ(log_lines(), steps[i].logs);
    }
}

TEST_F(PresenceTest, UnsupportedConnectionGoesOfflineOnTheSecondRun) {
    add_printer({.id = "odd", .adapter_id = "ad-odd", .connection = "serial", .endpoint = "x"});
    // The real probe is used here. It refuses "serial" by itself, and that refusal counts like any
    // failed probe: 1 after the first run, 2 and offline after the second.
    for (int i = 0; i < 2; ++i) run(presence_run(lock(), physical_, [](db::PrinterRow p) { return probe(p); }));
    EXPECT_EQ(entries()["ad-odd"], (PrinterAvailability{false, 2}));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"probe failed unsupported_printer_transport",
                                        "probe failed unsupported_printer_transport", "presence offline"}));
}

TEST_F(PresenceTest, PrunesRemovedPrintersButKeepsTheMapWhenNoneAreListed) {
    add_printer({.id = "a", .adapter_id = "ad-a", .connection = "bluetooth", .endpoint = "ble:AA"});
    add_printer({.id = "b", .adapter_id = "ad-b", .connection = "bluetooth", .endpoint = "ble:BB"});
    // One failure for each of the two runs with printers listed, which is why ad-a ends at {false,
    // 2}.
    fake_->answers["a"] = {failed("bluetooth_timeout"), failed("bluetooth_timeout")};
    run_once();
    EXPECT_EQ(entries().size(), 2u);

    // Disconnected printers are not listed: their entries go.
    ASSERT_TRUE(lock().with([](db::Database& d) { return d.disconnect_printer_by_adapter("ad-b"); }));
    run_once();
    auto e = entries();
    EXPECT_EQ(e.size(), 1u);
    EXPECT_EQ(e["ad-a"], (PrinterAvailability{false, 2}));
    // Drops the lines logged so far, so that the final check sees the last run alone.
    log_lines();

    // No printer listed: no run at all, the map stays.
    exec("DELETE FROM printer");
    run_once();
    EXPECT_TRUE(fake_->calls.back().empty());
    // Pruning with an empty list would clear the map, so the run has to end before it gets that
    // far.
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(log_lines().empty());
}

// An exception thrown inside with() is what breaks each lock. The presence lock goes first,
// because once the database lock is broken no probe is made and the first case could not be
// observed.
TEST_F(PresenceTest, BrokenLocks) {
    add_printer({.id = "a", .adapter_id = "ad-a", .connection = "bluetooth", .endpoint = "ble:AA"});
    fake_->answers["a"] = {failed("bluetooth_timeout"), failed("bluetooth_timeout")};

    // Presence lock broken: probed, but nothing recorded or logged.
    ASSERT_FALSE(physical_.with([](PhysicalAvailability&) -> int { throw std::runtime_error("holder failed"); }));
    run_once();
    EXPECT_EQ(fake_->calls.back(), std::vector<std::string>{"a"});
    EXPECT_TRUE(log_lines().empty());

    // Database lock broken: the run is skipped before any probe.
    ASSERT_FALSE(lock().with([](db::Database&) -> int { throw std::runtime_error("holder failed"); }));
    run_once();
    EXPECT_TRUE(fake_->calls.back().empty());
}

// Each probe waits until every other has started: probes made one after the
// other would give up and fail.
runtime::Task<TransportStatus> gated_probe(std::shared_ptr<std::atomic<int>> started, int total) {
    ++*started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The gate opens when all participants have arrived. Awaiting the short sleep hands control
    // back so that the others can start, and the time limit turns a one-by-one order into a
    // failure instead of a hang.
    while (*started < total) {
        if (std::chrono::steady_clock::now() > give_up) co_return failed("not_concurrent");
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_return ok();
}

runtime::Task<TransportStatus> immediate(TransportStatus result) {
    co_return result;
}

TEST_F(PresenceTest, ProbesRunAtTheSameTimeAndResultsKeepListOrder) {
    std::vector<db::PrinterRow> printers(4);
    for (std::size_t i = 0; i < printers.size(); ++i) printers[i].id = "p" + std::to_string(i);
    auto started = std::make_shared<std::atomic<int>>(0);
    const int total = static_cast<int>(printers.size());
    // p2 finishes first but must still appear at index 2: results follow the order of the list,
    // not the order of completion.
    auto results = run(probe_all(printers, [started, total](db::PrinterRow p) {
        // p2 answers at once and takes no part in the gate.
        if (p.id == "p2") return immediate(failed("third"));
        // p2 never raises the counter, so the gate waits for 3 arrivals; waiting for 4 would run
        // into the time limit.
        return gated_probe(started, total - 1);
    }));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(text(results[0]), text(ok()));
    EXPECT_EQ(text(results[1]), text(ok()));
    EXPECT_EQ(text(results[2]), text(failed("third")));
    EXPECT_EQ(text(results[3]), text(ok()));
    // An empty list gives an empty result without waiting for anything.
    EXPECT_TRUE(run(probe_all({}, prober())).empty());
}

// A virtual steady clock: waits return at once, moving the time to their
// deadline when it lies ahead.
struct VirtualClock {
    std::mutex mutex;
    time::Instant now{};
    std::vector<time::Instant> deadlines;
    std::vector<time::Instant> run_starts;
};

runtime::Task<void> virtual_sleep(std::shared_ptr<VirtualClock> clock, time::Instant deadline) {
    std::lock_guard lock(clock->mutex);
    clock->deadlines.push_back(deadline);
    // Time only moves forward: a deadline already passed leaves the clock as it is, like a real
    // wait that returns at once.
    if (deadline > clock->now) clock->now = deadline;
    co_return;
}

// Records when a run starts and takes `durations` of virtual time per run.
runtime::Task<TransportStatus> slow_probe(std::shared_ptr<VirtualClock> clock,
                                          std::shared_ptr<std::deque<std::chrono::seconds>> durations) {
    std::lock_guard lock(clock->mutex);
    // Noted once per probe, which equals once per run only because the test lists a single
    // printer.
    clock->run_starts.push_back(clock->now);
    // Once the prepared durations are used up, a run takes no virtual time.
    if (!durations->empty()) {
        clock->now += durations->front();
        durations->pop_front();
    }
    co_return ok();
}

TEST_F(PresenceTest, FixedGridFirstRunAtOnceCatchUpWithoutDrift) {
    add_printer({.id = "a", .adapter_id = "ad-a", .connection = "wifi", .endpoint = "10.0.0.9:9100"});
    auto clock = std::make_shared<VirtualClock>();
    // Starting an hour after the clock's zero shows that the grid is laid out from the time of the
    // first run.
    const time::Instant t0 = time::Instant{} + std::chrono::hours(1);
    clock->now = t0;
    using std::chrono::seconds;
    // The second run overruns by 25 seconds; the third takes 3.
    auto durations = std::make_shared<std::deque<seconds>>(std::deque<seconds>{seconds(0), seconds(40), seconds(3)});

    PresenceSeams seams;
    seams.probe = [clock, durations](db::PrinterRow) { return slow_probe(clock, durations); };
    seams.now = [clock] {
        std::lock_guard lock(clock->mutex);
        return clock->now;
    };
    seams.sleep_until = [clock](time::Instant deadline) { return virtual_sleep(clock, deadline); };
    run(presence_runs(lock(), physical_, seams, 6));

    // The deadlines are t0 + 15 * i seconds for i from 0 to 5. The overrun does not shift them;
    // computing each from the end of the previous run would.
    EXPECT_EQ(clock->deadlines, (std::vector<time::Instant>{t0, t0 + seconds(15), t0 + seconds(30), t0 + seconds(45),
                                                            t0 + seconds(60), t0 + seconds(75)}));
    // Ticks 30 and 45, missed while the second run overran, run at once one
    // after the other; then the grid holds.
    EXPECT_EQ(clock->run_starts, (std::vector<time::Instant>{t0, t0 + seconds(15), t0 + seconds(55), t0 + seconds(58),
                                                             t0 + seconds(60), t0 + seconds(75)}));
}

TEST_F(PresenceTest, SteadyClockWaitsEndAtOncePastTheirDeadline) {
    add_printer({.id = "a", .adapter_id = "ad-a", .connection = "wifi", .endpoint = "10.0.0.9:9100"});
    // The station's own clock and probe: the first run needs no wait.
    const auto started = std::chrono::steady_clock::now();
    // Default seams use the real clock and probe; a wifi printer is reported as reachable without
    // a Bluetooth test, so the run can end at once.
    run(presence_runs(lock(), physical_, PresenceSeams{}, 1));
    run(sleep_until(started - std::chrono::hours(1)));
    // Five seconds leaves room for a slow machine but is well under the 15-second grid step, so a
    // needless wait for the next tick would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(entries()["ad-a"], (PrinterAvailability{true, 0}));
}

}  // namespace
}  // namespace zelmorant::physical
