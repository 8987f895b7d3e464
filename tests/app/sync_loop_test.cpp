/*
 * Drives the sync loop pass by pass against the local cloud and checks its requests, log lines,
 * settings and results. The seams replace the command processor, the delivery cycle, the pause and
 * both clocks, so tests move time themselves, and the fakes write what they see into one Recorder.
 * A full pass syncs, stores the answer's settings, runs the commands in order, sends heartbeats
 * when due, polls the printers together and then uploads audit events. A SyncLoop keeps its
 * counter and warning state between calls of pass(); passes(n) goes through sync_passes, which
 * also makes the pauses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "app/memory_report.hpp"
#include "app/sync_loop.hpp"
#include "shell_test_support.hpp"
#include "support/log_capture.hpp"

namespace zelmorant::app {
namespace {

using namespace shell_test;
using testing::CloudReply;
using testing::LogCapture;

// What the fakes of a loop saw, shared with their tasks.
struct Recorder {
    // Guards what the fakes write. The failure maps, the hooks and `polls_expected` are read
    // without it, so set them before the pass starts.
    std::mutex mutex;
    std::vector<std::string> events;                             // "start <id>", "end <id>", "poll <printer>"
    std::vector<std::pair<std::string, std::string>> processed;  // command id, station id
    std::map<std::string, std::string> failing_commands;         // command id -> error text
    std::map<std::string, std::string> failing_polls;            // printer id -> error text
    std::vector<std::chrono::steady_clock::duration> sleeps;
    std::function<void(std::size_t)> after_pass;  // called in the pause after pass n (1-based)
    std::function<void(db::PrinterRow, Guarded<db::Database>&)> during_poll;
    std::size_t polls_expected = 0;  // every poll waits until this many have started
    // Not set back between passes, so within one test only the first pass with `polls_expected`
    // set proves anything about overlap.
    std::size_t polls_started = 0;
    // Turns false only when a cycle has waited 5 s without seeing the others start.
    bool polls_overlapped = true;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Suspends the caller for a moment, which gives other tasks the chance to run in between. Without
// it, tasks started together could still look as if they ran in order.
runtime::Task<void> yield_once() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Notes the start, suspends, then notes the end. Commands run at the same time would show another
// "start" between the two. The end is noted for a failing command as well.
runtime::Task<Status> fake_process(Recorder* r, cloud::CloudCommand command, std::string station_id) {
    r->add("start " + command.command_id);
    {
        std::lock_guard lock(r->mutex);
        r->processed.emplace_back(command.command_id, station_id);
    }
    auto yielding = yield_once();
    co_await std::move(yielding);
    r->add("end " + command.command_id);
    auto failing = r->failing_commands.find(command.command_id);
    if (failing != r->failing_commands.end()) co_return fail(failing->second);
    co_return Status{};
}

// Notes the poll, lets the hook act on the database as a real cycle might, waits for the other
// cycles if asked, and fails if the printer is listed in `failing_polls`.
runtime::Task<Status> fake_poll(Recorder* r, Guarded<db::Database>* database, db::PrinterRow printer) {
    r->add("poll " + printer.id);
    if (r->during_poll) r->during_poll(printer, *database);
    if (r->polls_expected > 0) {
        {
            std::lock_guard lock(r->mutex);
            ++r->polls_started;
        }
        // Every cycle waits until all have started: cycles that ran one
        // after the other would wait for ever, so give up after 5 s.
        auto ex = co_await asio::this_coro::executor;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard lock(r->mutex);
                // `polls_started` only grows, so a cycle that looks late still finds the condition
                // met.
                if (r->polls_started >= r->polls_expected) break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::lock_guard lock(r->mutex);
                r->polls_overlapped = false;
                break;
            }
            // The lock above has its own block, so it is released before the coroutine suspends.
            // Held across the wait, it would block the other cycles.
            asio::steady_timer timer(ex, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    auto failing = r->failing_polls.find(printer.id);
    if (failing != r->failing_polls.end()) co_return fail(failing->second);
    co_return Status{};
}

// Returns at once and only notes the requested pause. The pass number is the count of pauses so
// far, so a pass that restarts without a pause is not counted, and clearing `sleeps` starts again
// at 1.
runtime::Task<void> fake_sleep(Recorder* r, std::chrono::steady_clock::duration d) {
    std::size_t pass = 0;
    {
        std::lock_guard lock(r->mutex);
        r->sleeps.push_back(d);
        pass = r->sleeps.size();
    }
    // Called with the lock released, so the hook can use the Recorder itself.
    if (r->after_pass) r->after_pass(pass);
    co_return;
}

class SyncLoopTest : public StationTest {
protected:
    SyncLoopTest() {
        // The hook runs in the middle of a pass, when the loop asks for its environment. This is
        // where a test can change the station behind the loop's back.
        seams_.environment = [this] {
            if (on_environment_) on_environment_();
            return env();
        };
        // The fakes get a pointer to the fixture's Recorder, so tasks made from these seams must
        // not outlive the fixture.
        seams_.process = [r = &rec_](Guarded<db::Database>&, cloud::CloudCommand c, std::string s) {
            return fake_process(r, std::move(c), std::move(s));
        };
        seams_.poll = [r = &rec_](Guarded<db::Database>& db, db::PrinterRow p) {
            return fake_poll(r, &db, std::move(p));
        };
        seams_.sleep = [r = &rec_](std::chrono::steady_clock::duration d) { return fake_sleep(r, d); };
        // Both clocks are read through the fixture at each call, so moving them also affects a
        // loop that already exists.
        seams_.now = [this] { return wall_clock_; };
        seams_.monotonic_now = [this] { return monotonic_; };
    }

    // Each call starts with a fresh pass counter, so its first pass is due for heartbeats. A pass
    // that ends in Restart uses up one of the `n` but makes no pause.
    void passes(std::uint64_t n) { run(sync_passes(*state_, seams_, n)); }

    // Messages of the captured events, with the stage when there is one.
    static std::vector<std::string> lines(const LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& e : logs.events()) {
            auto stage = LogCapture::field(e, "stage");
            out.push_back(e.message + (stage ? " [" + *stage + "]" : ""));
        }
        return out;
    }

    void enqueue(const std::string& event_id, const std::string& adapter_id) {
        db::AuditQueueRow row;
        row.event_id = event_id;
        row.adapter_id = adapter_id;
        row.delivery_id = "d-" + event_id;
        row.event_type = "delivery.printed";
        row.payload = "{\"k\":1}";
        row.occurred_at = "2024-05-01T10:00:00+00:00";
        row.stage = "confirmed";
        // A database error and an event that was not added both fail the test.
        auto added = state_->db.with([&](db::Database& d) { return d.enqueue_audit_event(row); });
        ASSERT_TRUE(added.has_value() && *added) << event_id;
    }
    // The cloud answers for each event by id. Events named here as applied leave the pending
    // queue, so list just the ids the upload is expected to carry.
    static CloudReply applied(const std::vector<std::string>& ids) {
        json::Json results = json::Json::array();
        for (const auto& id : ids) results.push_back({{"event_id", id}, {"status", "applied"}});
        return CloudReply::json(200, {{"results", results}});
    }
    static std::vector<std::string> sent_ids(const testing::CloudRequest& request) {
        std::vector<std::string> ids;
        // The parsed body needs a name: the loop runs over a reference into it, which would dangle
        // if the body were a temporary.
        const json::Json body = json::Json::parse(request.body);
        for (const auto& e : body["events"]) ids.push_back(e["event_id"].get<std::string>());
        return ids;
    }
    // One entry per heartbeat in the order received, such as "ad-off=offline". A request without
    // the adapter header shows up as "?".
    std::vector<std::string> heartbeat_presences() {
        std::vector<std::string> out;
        for (const auto& r : requests_to(kHeartbeatPath))
            out.push_back(r.header("x-adapter-id").value_or("?") + "=" +
                          json::Json::parse(r.body)["presence"].get<std::string>());
        return out;
    }

    Recorder rec_;
    SyncSeams seams_;
    std::function<void()> on_environment_;
    // The wall clock ends up in `cloud_seen_at`; the monotonic one spaces the warnings and the
    // retention. Neither moves unless a test moves it.
    time::SystemTime wall_clock_ = time::SystemTime(std::chrono::seconds(1'700'000'000));
    time::Instant monotonic_ = time::Instant(std::chrono::hours(1));
};

// The station counts as linked only with both a station id and a company name. With either
// missing, a pass touches neither the cloud nor the printers and logs nothing.
TEST_F(SyncLoopTest, NotLinkedPassesOnlyPause) {
    struct Case {
        const char* name;
        bool station_id;
        bool company;
    };
    int index = 0;
    for (const Case& c : {Case{"nothing stored", false, false}, Case{"no company name", true, false},
                          Case{"no station id", false, true}}) {
        // Printers of the earlier cases stay in the database, so each case needs ids of its own.
        const std::string n = std::to_string(++index);
        SCOPED_TRACE(c.name);
        cloud().clear();
        rec_.sleeps.clear();
        (void)state_->db.with([](db::Database& db) {
            (void)db.delete_setting("station_id");
            return db.delete_setting("company_name");
        });
        if (c.station_id) set_setting("station_id", kStationId);
        if (c.company) set_setting("company_name", "Tienda");
        // A connected printer is there to be polled, so the empty event list below means the loop
        // held back, not that it had nothing to do.
        add_printer(network_printer("p-" + n, "ad-" + n, "2024-01-01 00:00:00"));

        LogCapture logs;
        SyncLoop loop(*state_, seams_);
        for (int i = 0; i < 6; ++i) {
            auto end = run(loop.pass());
            EXPECT_EQ(end, SyncLoop::PassEnd::Pause);
        }
        EXPECT_EQ(loop.pass_counter(), 1);  // 6 passes: 0,1,2,3,4,0 -> 1
        // Pauses are made by sync_passes and not by pass(), so the six passes above left none:
        // three passes, three pauses of 2 s.
        passes(3);
        EXPECT_EQ(rec_.sleeps, std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(2)));
        EXPECT_TRUE(cloud().requests().empty());
        EXPECT_TRUE(rec_.snapshot().empty());
        EXPECT_TRUE(logs.events().empty());
        EXPECT_FALSE(setting("cloud_seen_at"));
        EXPECT_FALSE(store_->read(credentials::kService, "command-p256"));  // no key made either
    }
}

TEST_F(SyncLoopTest, UnreadableCommandKeyWarnsOnceThenRecovers) {
    link();
    set_key("command-p256", "not a key");
    cloud().route("POST", kSyncPath, sync_reply());
    // pass() makes no pause, so the test calls this hook by hand after each of the first three
    // passes. They span 3 x 2 s = 6 s, well inside the minute that allows one warning. After the
    // third the broken key is deleted.
    rec_.after_pass = [this](std::size_t pass) {
        monotonic_ += std::chrono::seconds(2);
        if (pass == 3) (void)credentials::delete_blocking("command-p256");
    };
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    for (int i = 0; i < 3; ++i) {
        run(loop.pass());
        EXPECT_TRUE(loop.sync_failing());
        rec_.after_pass(static_cast<std::size_t>(i + 1));
    }
    EXPECT_TRUE(requests_to(kSyncPath).empty());
    // The first pass without the broken key makes a new one, syncs and logs the recovery. The
    // second shows that the recovery is logged once.
    run(loop.pass());
    run(loop.pass());
    EXPECT_FALSE(loop.sync_failing());
    ASSERT_EQ(requests_to(kSyncPath).size(), 2u);
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"station cloud operation failed [command_key]",
                                                     "station cloud sync recovered"}));
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(LogCapture::field_names(events[0]), (std::vector<std::string>{"source", "stage", "code", "certainty"}));
    EXPECT_EQ(LogCapture::field(events[0], "code"), "station_communication_lost");
    EXPECT_TRUE(events[1].fields.empty());
    EXPECT_EQ(events[1].level, log::Level::Info);
    // The sync sends the key made after the broken one went.
    auto sent = json::Json::parse(requests_to(kSyncPath)[0].body);
    EXPECT_EQ(sent["command_public_key"].get<std::string>().size(), 87u);
    EXPECT_EQ(sent["version"], "0.1.0");
}

TEST_F(SyncLoopTest, FailedSyncsEndThePassAndWarnAtMostOncePerMinute) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:00"));
    cloud().route("POST", kSyncPath, CloudReply::text(503, "{\"error\":\"maintenance\"}"));
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    // The first warning came at 0 s. At 59 s the cloud warning is still held back; one second
    // later, at exactly 60 s, it is due again.
    monotonic_ += std::chrono::seconds(59);
    run(loop.pass());
    monotonic_ += std::chrono::seconds(1);
    run(loop.pass());
    EXPECT_TRUE(loop.sync_failing());
    // A pass whose sync fails still counts, unlike one that restarts.
    EXPECT_EQ(loop.pass_counter(), 3);
    // The background line comes with each of the three failures, the cloud line only at 0 s and 60
    // s: 3 + 2 = 5 lines.
    EXPECT_EQ(lines(logs), (std::vector<std::string>{
                               "station background operation failed [station_sync]",
                               "station cloud operation failed [station_sync]",
                               "station background operation failed [station_sync]",
                               "station background operation failed [station_sync]",
                               "station cloud operation failed [station_sync]",
                           }));
    ASSERT_FALSE(logs.events().empty());
    EXPECT_FALSE(LogCapture::field(logs.events()[0], "command_id"));
    EXPECT_TRUE(requests_to(kHeartbeatPath).empty());
    EXPECT_TRUE(rec_.snapshot().empty());  // no delivery cycle either
    // Only an answered sync stores the time the cloud was last seen.
    EXPECT_FALSE(setting("cloud_seen_at"));
}

// The station changes after the pass has begun and before the sync's answer is used. That answer
// belongs to the old station, so neither its command nor its company name may take effect.
TEST_F(SyncLoopTest, StationChangedDuringTheSyncDropsTheAnswerAndRestarts) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The broken database comes last because poison() leaves the lock broken for good. The other
    // station's id differs only in letter case, which is enough to count as a change.
    const std::vector<Case> cases = {
        {"unlinked",
         [this] { (void)state_->db.with([](db::Database& db) { return db.delete_setting("company_name"); }); }},
        {"identity reset",
         [this] { (void)state_->db.with([](db::Database& db) { return db.delete_setting("station_id"); }); }},
        {"other station", [this] { set_setting("station_id", "5F0C7F4E-3A51-4C39-9D7E-1B2C3D4E5F60"); }},
        {"database broken", [this] { poison(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().clear();
        rec_.sleeps.clear();
        // Also puts back the station id that an earlier case deleted or replaced.
        link("Tienda");
        set_setting("company_name", "Tienda");
        add_printer(network_printer(std::string("p-") + c.name, std::string("ad-") + c.name, "2024-01-01 00:00:00"));
        cloud().route("POST", kSyncPath, sync_reply({"c0000001-0000-4000-8000-000000000001"}, "Otra"));
        bool changed = false;
        // Acts once per reset of `changed`. Otherwise it would also alter the station in the pass
        // that follows the restart.
        on_environment_ = [&] {
            if (changed) return;
            changed = true;
            c.change();
        };
        LogCapture logs;
        SyncLoop loop(*state_, seams_);
        EXPECT_EQ(run(loop.pass()), SyncLoop::PassEnd::Restart);
        // A restarted pass does not move the counter, so heartbeats due in it stay due.
        EXPECT_EQ(loop.pass_counter(), 0);
        EXPECT_TRUE(rec_.processed.empty());
        EXPECT_TRUE(logs.events_besides_break().empty());
        // Reading a setting through a broken lock would itself fail the test.
        if (!state_->db.broken()) {
            EXPECT_FALSE(setting("cloud_seen_at"));
            EXPECT_NE(setting("company_name"), "Otra");
        }

        // Through the loop: no pause after the restart, then a pass that
        // ends at once.
        changed = false;
        if (!state_->db.broken()) {
            link("Tienda");
            passes(2);
            // Two passes but one pause: the first restarts at once, only the second ends with a
            // pause.
            EXPECT_EQ(rec_.sleeps.size(), 1u);
            // One request comes from loop.pass() above and one from the first of these two passes;
            // the second sends none.
            EXPECT_EQ(requests_to(kSyncPath).size(), 2u);
        }
        EXPECT_TRUE(requests_to(kHeartbeatPath).empty());
        // The hook refers to `changed` and `c` of this round, so it must go before they do.
        on_environment_ = nullptr;
        if (state_->db.broken()) break;  // the last case
    }
}

TEST_F(SyncLoopTest, SyncAnswerWritesTheSettingsBeforeTheCommands) {
    struct Case {
        const char* name;
        std::optional<std::string> company;
        std::int64_t wall_seconds;
        std::string expected_company;
        std::string expected_seen;
    };
    // A missing company name keeps the stored one, while an empty name replaces it. A time before
    // 1970 is stored as 0, so -5 gives "0".
    for (const Case& c :
         {Case{"no company name", std::nullopt, 1'700'000'123, "Tienda Central", "1700000123"},
          Case{"new company name", std::string("Tienda Norte"), 1'700'000'456, "Tienda Norte", "1700000456"},
          Case{"empty company name", std::string(""), 42, "", "42"},
          Case{"clock before 1970", std::nullopt, -5, "Tienda Central", "0"}}) {
        SCOPED_TRACE(c.name);
        cloud().clear();
        link("Tienda Central");
        wall_clock_ = time::SystemTime(std::chrono::seconds(c.wall_seconds));
        cloud().route("POST", kSyncPath, sync_reply({"c0000001-0000-4000-8000-000000000001"}, c.company));
        std::optional<std::string> seen_by_command, company_by_command;
        // Reads both settings at the moment the command starts. Checking them only after the pass
        // would not show that they were written first.
        seams_.process = [&](Guarded<db::Database>& db, cloud::CloudCommand command, std::string station_id) {
            seen_by_command = *db.with([](db::Database& d) { return d.setting("cloud_seen_at"); });
            company_by_command = *db.with([](db::Database& d) { return d.setting("company_name"); });
            return fake_process(&rec_, std::move(command), std::move(station_id));
        };
        SyncLoop loop(*state_, seams_);
        run(loop.pass());
        EXPECT_EQ(setting("company_name"), c.expected_company);
        EXPECT_EQ(setting("cloud_seen_at"), c.expected_seen);
        EXPECT_EQ(seen_by_command, c.expected_seen);
        EXPECT_EQ(company_by_command, c.expected_company);
    }
}

TEST_F(SyncLoopTest, SettingWriteFailuresDoNotStopThePass) {
    link();
    // The trigger refuses one key only, so the company name can still be written: the two settings
    // must not depend on each other.
    exec(
        "CREATE TRIGGER refuse_seen BEFORE INSERT ON setting WHEN NEW.key='cloud_seen_at' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    cloud().route("POST", kSyncPath, sync_reply({"c0000001-0000-4000-8000-000000000001"}, "Tienda Sur"));
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    EXPECT_EQ(run(loop.pass()), SyncLoop::PassEnd::Pause);
    EXPECT_FALSE(setting("cloud_seen_at"));
    EXPECT_EQ(setting("company_name"), "Tienda Sur");
    EXPECT_EQ(rec_.processed.size(), 1u);
    // The failed write is logged once, without stopping anything.
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"station commands received", "station setting not stored"}));
}

// Three commands of which the middle one fails: the third still runs, and so do the heartbeat and
// the printer's cycle.
TEST_F(SyncLoopTest, CommandsRunInOrderOneAfterTheOther) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:00"));
    const std::string a = "a1b2c3d4e5-0000-4000-8000-000000000001", b = "b1b2c3d4-0000-4000-8000-000000000002",
                      c = "c1b2c3d4-0000-4000-8000-000000000003";
    rec_.failing_commands[b] = "command_claim rejected (409 Conflict: command_taken)";
    // The first pass gets the three commands, the second an empty list.
    cloud().route("POST", kSyncPath, {sync_reply({a, b, c}), sync_reply()});
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    // Each "end" directly follows its "start" although the fake suspends in between, so no two
    // commands overlapped. The printer is polled only after the last one.
    EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"start " + a, "end " + a, "start " + b, "end " + b,
                                                         "start " + c, "end " + c, "poll p1"}));
    for (const auto& [command, station] : rec_.processed) EXPECT_EQ(station, kStationId) << command;
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"station commands received",
                                                     "station background operation failed [station_command]"}));
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(LogCapture::field(events[0], "command_count"), "3");
    // The log carries only the first eight characters of the command's id.
    EXPECT_EQ(LogCapture::field(events[1], "command_id"), "b1b2c3d4");
    EXPECT_EQ(LogCapture::field(events[1], "code"), "operation_failed");
    EXPECT_EQ(requests_to(kHeartbeatPath).size(), 1u);  // the pass went on

    // An empty list: no "received" line.
    run(loop.pass());
    // Still the two lines of the first pass.
    EXPECT_EQ(logs.events().size(), 2u);
}

TEST_F(SyncLoopTest, HeartbeatsGoOutEveryFifthPass) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:00"));
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    std::vector<std::size_t> beats_after_pass;
    // Notes the total number of heartbeats in the pause after each pass, so a step in the list
    // marks a pass that sent one.
    rec_.after_pass = [&](std::size_t) { beats_after_pass.push_back(requests_to(kHeartbeatPath).size()); };

    // Every pass complete: passes 1, 6 and 11.
    cloud().route("POST", kSyncPath, sync_reply());
    passes(11);
    // The counter runs 0, 1, 2, 3, 4 and back to 0, and heartbeats go out at 0.
    EXPECT_EQ(beats_after_pass, (std::vector<std::size_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3}));

    // Pass 6 fails its sync: the next heartbeat waits for pass 11.
    cloud().clear();
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    beats_after_pass.clear();
    // Five good answers, then the failure for pass 6, then a good one that also serves the
    // remaining passes.
    std::vector<CloudReply> syncs(5, sync_reply());
    syncs.push_back(CloudReply::text(500));
    syncs.push_back(sync_reply());
    cloud().route("POST", kSyncPath, syncs);
    passes(11);
    // The failed pass uses up its turn: the counter moves on to 1, so pass 7 sends nothing and the
    // count rises again only at pass 11.
    EXPECT_EQ(beats_after_pass, (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
}

// Offline printers get a heartbeat saying so but no delivery cycle. One with no presence record
// counts as online. One without an adapter id is polled but has no heartbeat, and a disconnected
// one gets neither.
TEST_F(SyncLoopTest, PresenceDecidesHeartbeatAndDelivery) {
    link();
    add_printer(network_printer("p-off", "ad-off", "2024-01-01 00:00:01"));
    add_printer(network_printer("p-new", "ad-new", "2024-01-01 00:00:02"));
    add_printer(network_printer("p-on", "ad-on", "2024-01-01 00:00:03"));
    add_printer(network_printer("p-none", std::nullopt, "2024-01-01 00:00:04"));
    add_printer(network_printer("p-gone", "ad-gone", "2024-01-01 00:00:05", "disconnected"));
    (void)state_->physical.with([](physical::PhysicalAvailability& map) {
        map.record("ad-off", false);
        map.record("ad-off", false);  // two failures: offline
        map.record("ad-on", true);
    });
    cloud().route("POST", kSyncPath, sync_reply());
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    EXPECT_EQ(heartbeat_presences(), (std::vector<std::string>{"ad-off=offline", "ad-new=online", "ad-on=online"}));
    auto polls = rec_.snapshot();
    // The cycles run at the same time, so their order is not fixed.
    std::sort(polls.begin(), polls.end());
    EXPECT_EQ(polls, (std::vector<std::string>{"poll p-new", "poll p-none", "poll p-on"}));
    const auto beats = requests_to(kHeartbeatPath);
    ASSERT_EQ(beats.size(), 3u);
    const auto beat = beats[0];
    EXPECT_EQ(json::Json::parse(beat.body), (json::Json{{"estado", "active"}, {"presence", "offline"}}));
    EXPECT_EQ(beat.header("x-adapter-key"), "key-ad-off");
    EXPECT_TRUE(logs.events().empty());

    // A broken presence lock: everyone online, every printer delivered.
    cloud().clear();
    rec_.events.clear();
    cloud().route("POST", kSyncPath, sync_reply());
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    (void)state_->physical.with([](physical::PhysicalAvailability&) -> int { throw std::runtime_error("x"); });
    // The exception broke the presence lock. A new loop is needed because its counter starts at 0,
    // where heartbeats are due; the old one has moved on to 1.
    SyncLoop fresh(*state_, seams_);
    run(fresh.pass());
    EXPECT_EQ(heartbeat_presences(), (std::vector<std::string>{"ad-off=online", "ad-new=online", "ad-on=online"}));
    // Four of the five printers: "p-off" is now polled too, and only the disconnected one is left
    // out.
    EXPECT_EQ(rec_.snapshot().size(), 4u);
}

TEST_F(SyncLoopTest, FailedHeartbeatsAndCyclesAreReportedAndTheRestGoOn) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
    add_printer(network_printer("p2", "ad-2", "2024-01-01 00:00:02"));
    add_printer(network_printer("p3", "ad-3", "2024-01-01 00:00:03"));
    (void)store_->remove(credentials::kService, "adapter:ad-1");  // its heartbeat cannot be sent
    rec_.failing_polls["p2"] = "pending deliveries unavailable (adapter_unknown)";
    // All three cycles wait for one another, so this also needs "p1" to be polled although its
    // heartbeat failed.
    rec_.polls_expected = 3;
    cloud().route("POST", kSyncPath, sync_reply());
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    EXPECT_TRUE(rec_.polls_overlapped);  // the cycles ran at the same time
    EXPECT_EQ(heartbeat_presences(), (std::vector<std::string>{"ad-2=online", "ad-3=online"}));
    // The key store warns of its own failed read; one lost-communication
    // warning serves both failures.
    EXPECT_EQ(lines(logs), (std::vector<std::string>{
                               "secure credential store operation failed",
                               "station background operation failed [adapter_heartbeat]",
                               "station cloud operation failed [adapter_heartbeat]",
                               "station background operation failed [delivery_poll]",
                           }));
    ASSERT_GE(logs.events().size(), 4u);
    // The code is the word in brackets at the end of the error text. In the command test above,
    // "(409 Conflict: command_taken)" gives operation_failed instead.
    EXPECT_EQ(LogCapture::field(logs.events()[3], "code"), "adapter_unknown");
    // The flag follows the sync itself; a failed heartbeat or cycle does not set it.
    EXPECT_FALSE(loop.sync_failing());
}

TEST_F(SyncLoopTest, AuditUploadFollowsAdapterIdOrderAndIncludesThisPassEvents) {
    link();
    // Created in the opposite order of their adapter ids.
    add_printer(network_printer("p-z", "ad-b", "2024-01-01 00:00:01"));
    add_printer(network_printer("p-y", "ad-a", "2024-01-01 00:00:02"));
    add_printer(network_printer("p-x", "ad-gone", "2024-01-01 00:00:03", "disconnected"));
    // Queued before the pass, so it must go out ahead of the event that the cycle adds for the
    // same adapter.
    enqueue("e-old-b", "ad-b");
    enqueue("e-gone", "ad-gone");
    // The cycles queue events of their own.
    rec_.during_poll = [](db::PrinterRow printer, Guarded<db::Database>& db) {
        // Each polled printer adds one event, "e-new-ad-a" or "e-new-ad-b". They can be in this
        // pass's uploads only if those start after the cycles. The printers polled here have an
        // adapter id, so reading it is valid.
        db::AuditQueueRow row;
        row.event_id = "e-new-" + *printer.adapter_id;
        row.adapter_id = *printer.adapter_id;
        row.event_type = "delivery.accepted";
        row.payload = "{}";
        row.occurred_at = "2024-05-01T10:00:00+00:00";
        row.stage = "accept";
        (void)db.with([&](db::Database& d) { return d.enqueue_audit_event(row); });
    };
    cloud().route("POST", kSyncPath, sync_reply());
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    // Answers are used in the order of the requests, so the first one must belong to "ad-a".
    cloud().route("POST", kAuditPath, {applied({"e-new-ad-a"}), applied({"e-old-b", "e-new-ad-b"})});
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    auto uploads = requests_to(kAuditPath);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].header("x-adapter-id"), "ad-a");
    EXPECT_EQ(sent_ids(uploads[0]), std::vector<std::string>{"e-new-ad-a"});
    EXPECT_EQ(uploads[1].header("x-adapter-id"), "ad-b");
    EXPECT_EQ(sent_ids(uploads[1]), (std::vector<std::string>{"e-old-b", "e-new-ad-b"}));
    EXPECT_TRUE(logs.events().empty());
    auto pending = state_->db.with([](db::Database& db) { return db.pending_audit_count("ad-gone"); });
    EXPECT_EQ(*pending, 1u);  // a disconnected printer's events wait
}

TEST_F(SyncLoopTest, AFullQueueDrainsAHundredEventsPerPass) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
    // 250 events go out as 100, 100 and 50. The fourth pass finds an empty queue and sends no
    // request, so there are three uploads in four passes.
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "e-%03d", i);
        ids.emplace_back(id);
        enqueue(id, "ad-1");
    }
    cloud().route("POST", kSyncPath, sync_reply());
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    cloud().route("POST", kAuditPath,
                  {applied({ids.begin(), ids.begin() + 100}), applied({ids.begin() + 100, ids.begin() + 200}),
                   applied({ids.begin() + 200, ids.end()})});
    passes(4);
    auto uploads = requests_to(kAuditPath);
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(sent_ids(uploads[0]), std::vector<std::string>(ids.begin(), ids.begin() + 100));
    EXPECT_EQ(sent_ids(uploads[1]), std::vector<std::string>(ids.begin() + 100, ids.begin() + 200));
    EXPECT_EQ(sent_ids(uploads[2]), std::vector<std::string>(ids.begin() + 200, ids.end()));
    EXPECT_EQ(*state_->db.with([](db::Database& db) { return db.pending_audit_count("ad-1"); }), 0u);
}

TEST_F(SyncLoopTest, AFailedUploadIsReportedWithItsPendingCountAndTheNextAdapterFollows) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
    add_printer(network_printer("p2", "ad-2", "2024-01-01 00:00:02"));
    for (const char* id : {"e1", "e2", "e3"}) enqueue(id, "ad-1");
    enqueue("e4", "ad-2");
    cloud().route("POST", kSyncPath, sync_reply());
    cloud().route("POST", kHeartbeatPath, CloudReply::text(200));
    // The first answer goes to "ad-1" and fails its upload; "ad-2" must still get its turn in the
    // same pass.
    cloud().route("POST", kAuditPath, {CloudReply::text(500, "{\"error\":\"audit_down\"}"), applied({"e4"})});
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    auto uploads = requests_to(kAuditPath);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].header("x-adapter-id"), "ad-2");
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"station audit queue remains pending [audit_sync]",
                                                     "station background operation failed [audit_sync]"}));
    ASSERT_FALSE(logs.events().empty());
    const auto pending = logs.events()[0];
    EXPECT_EQ(pending.level, log::Level::Warn);
    EXPECT_EQ(LogCapture::field_names(pending),
              (std::vector<std::string>{"source", "stage", "code", "certainty", "pending_events"}));
    EXPECT_EQ(LogCapture::field(pending, "code"), "audit_sync_failed");
    // All three events of "ad-1" are still queued: a failed upload drops none of them.
    EXPECT_EQ(LogCapture::field(pending, "pending_events"), "3");
    EXPECT_FALSE(loop.sync_failing());
}

TEST_F(SyncLoopTest, ABrokenDatabaseLockIdlesTheLoop) {
    link();
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
    cloud().route("POST", kSyncPath, sync_reply());
    poison();
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    // A lock already broken when the pass begins gives an ordinary pause and the counter moves on.
    // Restart is only for a station that changes during the pass, and here it would make the loop
    // spin without a pause.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(loop.pass()), SyncLoop::PassEnd::Pause);
    EXPECT_EQ(loop.pass_counter(), 3);
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(logs.events().empty());
}

// The throw is inside a coroutine, so the exception comes out when the task is awaited, not when
// this is called.
runtime::Task<Status> throwing_process(cloud::CloudCommand command) {
    if (command.command_id == "boom") throw std::runtime_error("processor bug");
    co_return Status{};
}

TEST_F(SyncLoopTest, AnExceptionEndsOnlyWhatItHit) {
    link();
    cloud().route("POST", kSyncPath, sync_reply({"boom", "fine"}));
    std::vector<std::string> ran;
    seams_.process = [&](Guarded<db::Database>&, cloud::CloudCommand command, std::string) {
        // Noted before the task exists, so the list shows that "fine" was handed over after "boom"
        // had thrown.
        ran.push_back(command.command_id);
        return throwing_process(std::move(command));
    };
    LogCapture logs;
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    EXPECT_EQ(ran, (std::vector<std::string>{"boom", "fine"}));
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"station commands received",
                                                     "station background operation failed [station_command]"}));

    // A step that throws outside a task ends the pass, and the loop goes on.
    seams_.process = [](Guarded<db::Database>&, cloud::CloudCommand, std::string) -> runtime::Task<Status> {
        // Thrown by the call itself, before there is a task to hold the exception, so it reaches
        // the pass and not just the command.
        throw std::runtime_error("no processor");
    };
    SyncLoop other(*state_, seams_);
    EXPECT_EQ(run(other.pass()), SyncLoop::PassEnd::Pause);
    // A pass ended by an exception still counts, and its result is a pause, so a lasting fault
    // cannot make the loop spin.
    EXPECT_EQ(other.pass_counter(), 1);
    ASSERT_FALSE(logs.events().empty());
    EXPECT_EQ(logs.events().back().message, "station sync pass failed");
    EXPECT_EQ(logs.events().back().level, log::Level::Error);
}

// Retention runs in the first pass (at start), linked or not, and then at
// most once an hour.
TEST_F(SyncLoopTest, RetentionRunsAtStartThenAtMostHourly) {
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:00"));
    // Takes a delivery through its whole life: accepted with its audit event "e-<id>", printed,
    // and the event's result recorded. Retention is expected to empty the payload of such a
    // finished job.
    auto printed_and_synced = [&](const std::string& delivery_id) {
        auto done = state_->db.with([&](db::Database& d) -> Status {
            const json::Json payload = {{"k", 1}};
            auto accepted = d.accept_deliveries("p1", {{delivery_id, payload}}, [](std::string_view id) {
                db::AuditQueueRow row;
                row.event_id = "e-" + std::string(id);
                row.adapter_id = "ad-1";
                row.delivery_id = std::string(id);
                row.event_type = "delivery.accepted";
                row.payload = "{}";
                row.occurred_at = "2024-05-01T10:00:00+00:00";
                row.stage = "queue";
                return Result<db::AuditQueueRow>(row);
            });
            if (!accepted) return fail(accepted.error());
            if (auto s = d.set_job_state(delivery_id, "printed", true); !s) return s;
            return d.record_audit_results({"e-" + delivery_id}, {});
        });
        ASSERT_TRUE(done) << done.error().message();
    };
    // Gives "?" when the query fails or finds no row, so neither can be mistaken for the empty
    // text of a cleared payload.
    auto payload = [&](const std::string& delivery_id) {
        auto text = state_->db.with([&](db::Database& d) {
            auto s = d.connection().prepare("SELECT payload FROM print_job WHERE delivery_id=?1");
            if (!s) return std::string("?");
            (void)s->bind_all(delivery_id);
            auto row = s->step();
            return row && *row ? *s->text(0) : std::string("?");
        });
        return text.value_or("?");
    };
    // The pass also empties the WAL, which every write before it grew.
    auto wal_bytes = [&] { return std::filesystem::file_size(db_path().string() + "-wal"); };
    printed_and_synced("d1");
    SyncLoop loop(*state_, seams_);
    // No station is linked here, so this pass shows that retention does not wait for a link.
    run(loop.pass());
    EXPECT_EQ(payload("d1"), "");
    EXPECT_EQ(wal_bytes(), 0u);
    printed_and_synced("d2");
    // 59 minutes after the first run nothing may happen yet, so the payload and the WAL are still
    // there. One more minute makes exactly an hour, which is enough.
    monotonic_ += std::chrono::minutes(59);
    run(loop.pass());
    EXPECT_EQ(payload("d2"), R"({"k":1})");
    EXPECT_GT(wal_bytes(), 0u);
    monotonic_ += std::chrono::minutes(1);
    run(loop.pass());
    EXPECT_EQ(payload("d2"), "");
    EXPECT_EQ(wal_bytes(), 0u);
}

// A benchmark's observer sees every pass start and both sides of the
// retention; the memory report it takes there names every holder.
TEST_F(SyncLoopTest, AnObserverSeesThePassesAndTheRetentionWithTheMemoryHolders) {
    std::vector<std::string> seen;
    std::vector<json::Json> reports;
    // The observer is global and refers to the two local vectors, so it has to be removed before
    // the test returns.
    test_seam::set_pass_observer([&](StationState& state, std::string_view when) {
        seen.emplace_back(when);
        reports.push_back(json::Json::parse(memory_report(state, when)));
    });
    SyncLoop loop(*state_, seams_);
    run(loop.pass());
    // One minute is too soon for another retention, so the second pass adds only "pass" to the
    // list.
    monotonic_ += std::chrono::minutes(1);
    run(loop.pass());
    test_seam::set_pass_observer(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"pass", "before_retention", "after_retention", "pass"}));
    ASSERT_EQ(reports.size(), seen.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const json::Json& r = reports[i];
        EXPECT_EQ(r["when"], seen[i]);
        EXPECT_FALSE(r["malloc"]["arenas"].empty());
        EXPECT_GT(r["sqlite"]["used"].get<std::int64_t>(), 0);
        EXPECT_GT(r["connection"]["schema"].get<std::int64_t>(), 0);
        EXPECT_GT(r["connection"]["kept_statements"].get<std::int64_t>(), 0);
        // For these holders only the presence of the key is checked, not its value.
        for (const char* key : {"workspaces", "cloud", "blocking_pool"}) EXPECT_TRUE(r.contains(key)) << key;
    }
}

// run_sync only hands the task to the spawner. The test never runs it, and the fixture drops it at
// the end, before the state it may refer to.
TEST_F(SyncLoopTest, RunSyncStartsOneDetachedTask) {
    run_sync(shell_, *state_, seams_);
    EXPECT_EQ(spawner_->names, std::vector<std::string>{"sync"});
}

}  // namespace
}  // namespace zelmorant::app
