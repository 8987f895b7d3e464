/*
 * Tests linking a station to a company against a fake cloud, with fakes for the browser, the start
 * at login, the window and the clock. A link has two halves: begin() runs the click's part, which
 * stores the identity and its keys, registers the request, opens the browser and spawns a task;
 * run_task() then runs that task, which polls for the authorization and finishes the link. The
 * tests set the cloud's replies between the halves, so a route for the poll has to be in place
 * before run_task(). Failures in the first half reach the page as an error text, while those in
 * the second are checked through stored settings, counters and an empty log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/link.hpp"
#include "cloud/client.hpp"
#include "cloud/provisioning.hpp"
#include "common/reporting.hpp"
#include "common/uuid.hpp"
#include "credentials/credentials.hpp"
#include "support/log_capture.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::app {
namespace {

using testing::CloudReply;

constexpr const char* kStartPath = "/station-provisioning/start";
constexpr const char* kMePath = "/station-agent/me";
constexpr const char* kWebBase = "https://app.example.test";

// Keeps spawned tasks for the test to run to their end.
struct FakeSpawner final : TaskSpawner {
    // Nothing runs here: the task waits in the list, so a test can add routes or break the
    // database before the wait begins.
    void spawn(std::string name, runtime::Task<void> task) override {
        names.push_back(std::move(name));
        tasks.push_back(std::move(task));
    }
    std::vector<std::string> names;
    std::vector<runtime::Task<void>> tasks;
};

struct FakeOpener final : UrlOpener {
    Status open(const std::string& url) override {
        urls.push_back(url);
        // The URL is recorded before the failure is returned, so a test can tell a failed opening
        // from one that was never tried.
        if (failure) return fail(*failure);
        return {};
    }
    std::vector<std::string> urls;
    std::optional<std::string> failure;
};

struct FakeStartAtLogin final : StartAtLogin {
    Status enable() override {
        ++enabled;
        // The attempt is counted even when it fails; the counter tells how often enabling was
        // tried, not how often it worked.
        if (fails) return fail("autostart entry not written");
        return {};
    }
    Status disable() override { return {}; }
    int enabled = 0;
    bool fails = false;
};

struct FakeWindow final : MainWindow {
    void hide_after_link() override { ++hidden; }
    int hidden = 0;
};

// A monotonic clock that moves only when the wait sleeps.
struct FakeClock {
    time::Instant now{};
    // What one sleep adds to the clock, whatever duration the wait asked for. A large step lets a
    // test reach the time limit in a few polls.
    std::chrono::steady_clock::duration step = std::chrono::seconds(2);
    int sleeps = 0;
};

// The clock comes as a pointer parameter, which the coroutine keeps in its own frame; the clock
// itself must outlive the task.
runtime::Task<void> fake_sleep(FakeClock* clock) {
    ++clock->sleeps;
    clock->now += clock->step;
    co_return;
}

class LinkTest : public testing::CloudStationFixture {
protected:
    LinkTest() : state_(std::make_unique<StationState>(open())) {
        use_lock(state_->db);
        // The default member initializers have already run when this body starts, so the fakes
        // exist and shell_ shares them with the fixture.
        shell_ = ShellServices{spawner_, opener_, autostart_, window_};
        const std::string api = cloud().url();
        // The URL is captured by value because the local is gone by the time the seam is called.
        seams_.environment = [api] { return config::Environment{api, kWebBase}; };
        // Both seams go through the fixture's clock_ at each call, so a test may change
        // clock_.step after the link has started.
        seams_.timing = cloud::PollTiming{[this] { return clock_.now; },
                                          [this](std::chrono::steady_clock::duration) { return fake_sleep(&clock_); }};
    }

    // Unstarted tasks hold the services, the spawner among them.
    ~LinkTest() override { spawner_->tasks.clear(); }

    // The outer dereference unwraps the result of taking the lock, so this must not be called once
    // a test has broken the lock. An empty optional means the key is not stored.
    std::optional<std::string> setting(const std::string& key) {
        return *state_->db.with([&](db::Database& db) { return db.setting(key); });
    }
    // Makes inserts of one key fail while the other settings stay writable. The key is pasted into
    // the SQL and into the trigger's name, so it must be a plain identifier; a test lifts the
    // refusal by dropping "refuse_" plus the key.
    void refuse_setting(const std::string& key) {
        exec("CREATE TRIGGER refuse_" + key + " BEFORE INSERT ON setting WHEN NEW.key='" + key +
             "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }

    static CloudReply status(const std::string& text, std::optional<std::int64_t> empresa = std::nullopt) {
        json::Json body{{"status", text}};
        // Without a company number the field is left out altogether, which is how the "authorized
        // without company" case is built.
        if (empresa) body["empresa"] = *empresa;
        return CloudReply::json(200, body);
    }
    static std::string status_path(const std::string& id) { return "/station-provisioning/" + id + "/status"; }
    std::size_t count(const std::string& path) {
        std::size_t n = 0;
        // Paths are compared in their encoded form, so a request id with special characters must
        // be given percent-encoded. Each match adds 1 to the sum.
        for (const auto& r : cloud().requests()) n += r.path == path;
        return n;
    }

    LinkAnswer begin() { return run(begin_link(shell_, *state_, seams_)); }
    // Runs the one spawned link task to its end.
    void run_task() {
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(spawner_->tasks.size(), 1u);
        // The task is moved out and the list emptied before it runs, so a later start in the same
        // test again leaves exactly one task.
        auto task = std::move(spawner_->tasks.back());
        spawner_->tasks.clear();
        run(std::move(task));
    }
    // Starts a link whose start answers `request_id`.
    void start(const std::string& request_id) {
        cloud().route("POST", kStartPath, CloudReply::json(200, {{"request_id", request_id}}));
        auto answer = begin();
        ASSERT_TRUE(answer) << answer.error();
    }
    // The counters run over the whole test, so this holds only while no earlier link in it has
    // succeeded.
    void expect_not_linked() {
        EXPECT_FALSE(setting("company_name"));
        EXPECT_EQ(autostart_->enabled, 0);
        EXPECT_EQ(window_->hidden, 0);
    }

    std::unique_ptr<StationState> state_;
    std::shared_ptr<FakeSpawner> spawner_ = std::make_shared<FakeSpawner>();
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeStartAtLogin> autostart_ = std::make_shared<FakeStartAtLogin>();
    std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
    ShellServices shell_;
    LinkSeams seams_;
    FakeClock clock_;
};

TEST_F(LinkTest, LinksEndToEnd) {
    zelmorant::testing::LogCapture logs;
    // A request id that must be encoded in the query and the path.
    start("req 1/é");

    auto station_id = setting("station_id");
    ASSERT_TRUE(station_id);
    auto uuid = Uuid::parse(*station_id);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->to_string(), *station_id);  // lower-case hyphenated
    EXPECT_EQ((uuid->bytes()[6] >> 4), 4);      // version 4

    auto station_key = credentials::get_blocking(cloud::station_key_account(*station_id));
    auto secret = credentials::get_blocking(cloud::provisioning_account(*station_id));
    ASSERT_TRUE(station_key);
    ASSERT_TRUE(secret);
    auto starts = cloud().requests();
    ASSERT_EQ(starts.size(), 1u);
    // The body is compared as text, so the field order counts too. The cloud receives hashes of
    // the key and the secret, never the values themselves.
    EXPECT_EQ(starts[0].body, R"({"station_id":")" + *station_id +
                                  R"(","nombre":"Zelmorant Station","plataforma":"macos","credential_hash":")" +
                                  cloud::hash(*station_key) + R"(","provisioning_secret_hash":")" +
                                  cloud::hash(*secret) + R"("})");

    // The space becomes %20, the slash %2F and the é its two UTF-8 bytes, %C3%A9. An unencoded
    // slash would split the status path into another segment.
    ASSERT_EQ(opener_->urls,
              std::vector<std::string>{std::string(kWebBase) + "/station/authorize?request_id=req%201%2F%C3%A9"});
    ASSERT_EQ(spawner_->tasks.size(), 1u);
    EXPECT_EQ(window_->hidden, 0);  // nothing happens before the task runs

    // A server error and an unfamiliar status must keep the wait going just as "pending" does. The
    // first three replies each lead to one sleep and the fourth ends the wait, giving 4 requests
    // and 3 sleeps.
    cloud().route(
        "GET", status_path("req%201%2F%C3%A9"),
        {status("pending"), CloudReply{500, "", {}, 0, false}, status("en_revision"), status("authorized", 12)});
    cloud().route("GET", kMePath, CloudReply::json(200, {{"empresa", {{"nombre", "  Tienda Central "}}}}));
    run_task();

    EXPECT_EQ(count(status_path("req%201%2F%C3%A9")), 4u);
    EXPECT_EQ(clock_.sleeps, 3);
    auto after = cloud().requests();
    ASSERT_FALSE(after.empty());
    // The company is looked up last, and that request proves the station's identity with the
    // stored key itself rather than its hash.
    auto me = after.back();
    EXPECT_EQ(me.path, kMePath);
    EXPECT_EQ(me.header("x-station-id"), *station_id);
    EXPECT_EQ(me.header("x-station-key"), *station_key);

    EXPECT_EQ(setting("company_name"), "  Tienda Central ");  // exactly as received
    // The secret serves the provisioning only, so it must be gone once the link is authorized; the
    // station key stays.
    EXPECT_FALSE(*credentials::get_optional_blocking(cloud::provisioning_account(*station_id)));
    EXPECT_EQ(autostart_->enabled, 1);
    EXPECT_EQ(window_->hidden, 1);
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(LinkTest, SecondLinkKeepsTheIdentity) {
    start("req-1");
    auto station_id = setting("station_id");
    auto station_key = *credentials::get_blocking(cloud::station_key_account(*station_id));
    auto secret = *credentials::get_blocking(cloud::provisioning_account(*station_id));
    const std::string first_body = cloud().requests().at(0).body;

    // Drops the first link's task unrun, so that the single task counted at the end belongs to the
    // second link.
    spawner_->tasks.clear();
    start("req-2");
    EXPECT_EQ(setting("station_id"), station_id);
    EXPECT_EQ(*credentials::get_blocking(cloud::station_key_account(*station_id)), station_key);
    EXPECT_EQ(*credentials::get_blocking(cloud::provisioning_account(*station_id)), secret);
    // Equal bodies mean the same station id and the same two hashes: a repeated click registers
    // the same identity again.
    EXPECT_EQ(cloud().requests().at(1).body, first_body);
    ASSERT_EQ(opener_->urls.size(), 2u);
    EXPECT_EQ(opener_->urls.back(), std::string(kWebBase) + "/station/authorize?request_id=req-2");
    EXPECT_EQ(spawner_->tasks.size(), 1u);
}

TEST_F(LinkTest, StartFailuresAnswerThePage) {
    struct Case {
        std::string name;
        CloudReply reply;
        std::string answer;
        std::string logged;
    };
    // The second case shows that the error text decides as well as the status: a 400 with
    // "link_rate_limited_daily" is answered like the 429, while a 403 with "forbidden" gets the
    // general text. The last case is a 200 without a request_id, which counts as a failure too.
    const std::vector<Case> cases = {
        {"rate limited", CloudReply::json(429, {{"error", "rate_limited"}}), "link_rate_limited",
         "station link rate limited"},
        {"rate limited under another status", CloudReply::json(400, {{"error", "link_rate_limited_daily"}}),
         "link_rate_limited", "station link rate limited"},
        {"other rejection", CloudReply::json(403, {{"error", "forbidden"}}), std::string(kPageErrorText),
         "station command failed"},
        {"unreadable answer", CloudReply::json(200, {{"request", 1}}), std::string(kPageErrorText),
         "station command failed"},
    };
    for (const auto& c : cases) {
        cloud().clear();
        // A new capture for each case, so exactly one event is expected each time.
        zelmorant::testing::LogCapture logs;
        cloud().route("POST", kStartPath, c.reply);
        auto answer = begin();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.answer) << c.name;
        ASSERT_EQ(logs.events().size(), 1u) << c.name;
        EXPECT_EQ(logs.events()[0].message, c.logged) << c.name;
        EXPECT_TRUE(opener_->urls.empty()) << c.name;
        EXPECT_TRUE(spawner_->tasks.empty()) << c.name;
    }

    // A cloud that cannot be reached.
    seams_.environment = [] { return config::Environment{"https://127.0.0.1:1", kWebBase}; };
    // With no HTTP answer at all, the page gets the same general text as for a rejection.
    auto answer = begin();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kPageErrorText);
    EXPECT_TRUE(spawner_->tasks.empty());
}

TEST_F(LinkTest, KeyStoreFailureRegistersNothing) {
    store_->fail_with("keyring locked");
    auto answer = begin();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kPageErrorText);
    // The keys must be stored before their hashes are registered; otherwise the cloud would know a
    // station that cannot prove who it is.
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(opener_->urls.empty());
    EXPECT_TRUE(setting("station_id"));  // created before the key store was reached
}

TEST_F(LinkTest, OpenerFailureStartsNoTask) {
    zelmorant::testing::LogCapture logs;
    opener_->failure = "no browser";
    cloud().route("POST", kStartPath, CloudReply::json(200, {{"request_id", "req-1"}}));
    auto answer = begin();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kPageErrorText);
    EXPECT_EQ(opener_->urls.size(), 1u);
    // The browser is opened before the task is spawned, so a failed opening leaves nothing polling
    // for an authorization the user was never shown.
    EXPECT_TRUE(spawner_->tasks.empty());
    EXPECT_EQ(count(kStartPath), 1u);  // the request stays registered
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].message, "station command failed");
}

TEST_F(LinkTest, DatabaseFailuresRegisterNothing) {
    // The route would accept a request, so one sent by mistake would be recorded and fail the
    // check at the end.
    cloud().route("POST", kStartPath, CloudReply::json(200, {{"request_id", "req-1"}}));

    // The station id cannot be stored.
    refuse_setting("station_id");
    auto answer = begin();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kPageErrorText);
    EXPECT_FALSE(setting("station_id"));
    exec("DROP TRIGGER refuse_station_id");

    // The settings cannot be read.
    exec("ALTER TABLE setting RENAME TO setting_gone");
    answer = begin();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kPageErrorText);
    exec("ALTER TABLE setting_gone RENAME TO setting");

    // A broken database lock.
    (void)state_->db.with([](db::Database&) -> int { throw std::runtime_error("holder died"); });
    // Capturing starts only here, so the events of the two failures above are not counted. The
    // broken lock comes last because nothing in the test repairs it.
    zelmorant::testing::LogCapture logs;
    answer = begin();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kPageErrorText);
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(zelmorant::testing::LogCapture::field(logs.events()[0], "code"), "operation_failed");

    // These checks cover all three failures together: none may reach the cloud, the key store or
    // the browser.
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(store_->size(), 0u);
    EXPECT_TRUE(opener_->urls.empty());
}

TEST_F(LinkTest, UnsuccessfulLinksEndSilently) {
    struct Case {
        std::string name;
        std::vector<CloudReply> status_replies;
        // Empty when the link must end before the company lookup; the test then expects no request
        // to that path.
        std::optional<CloudReply> me_reply;
        // Authorization is the dividing line: the secret is deleted as soon as the cloud
        // authorizes, even if the company lookup then fails, and is kept when the request is
        // denied, expired or its poll fails.
        bool secret_deleted;
    };
    const std::vector<Case> cases = {
        {"denied", {status("pending"), status("denied")}, std::nullopt, false},
        {"expired", {status("expired")}, std::nullopt, false},
        {"rejected poll", {CloudReply::json(410, {{"error", "gone"}})}, std::nullopt, false},
        {"unreadable poll", {CloudReply{200, "pending", {}, 0, false}}, std::nullopt, false},
        {"authorized without company", {status("authorized")}, std::nullopt, true},
        {"identity rejected", {status("authorized", 3)}, CloudReply::json(401, {{"error", "unknown"}}), true},
        {"identity without company", {status("authorized", 3)}, CloudReply::json(200, {{"nombre", "x"}}), true},
    };
    for (const auto& c : cases) {
        cloud().clear();
        zelmorant::testing::LogCapture logs;
        start("req-1");
        const auto station_id = *setting("station_id");
        cloud().route("GET", status_path("req-1"), c.status_replies);
        if (c.me_reply) cloud().route("GET", kMePath, *c.me_reply);
        run_task();
        expect_not_linked();
        EXPECT_EQ(!*credentials::get_optional_blocking(cloud::provisioning_account(station_id)), c.secret_deleted)
            << c.name;
        EXPECT_EQ(count(kMePath), c.me_reply ? 1u : 0u) << c.name;
        EXPECT_TRUE(logs.events().empty()) << c.name;
    }
}

TEST_F(LinkTest, TheLimitEndsTheWaitSilently) {
    zelmorant::testing::LogCapture logs;
    start("req-1");
    cloud().route("GET", status_path("req-1"), status("pending"));
    clock_.step = std::chrono::seconds(150);  // polls at 0, 150, 300 and 450 s
    run_task();
    // The fifth poll would fall at 600 s and must not be sent.
    EXPECT_EQ(count(status_path("req-1")), 4u);
    expect_not_linked();
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(LinkTest, CompanyNameWriteFailureStillEntersBackgroundMode) {
    // Clearing the cloud first removes the routes and requests of the previous round, and the link
    // is left ready for run_task().
    auto authorise = [this] {
        cloud().clear();
        start("req-1");
        cloud().route("GET", status_path("req-1"), status("authorized", 3));
        cloud().route("GET", kMePath, CloudReply::json(200, {{"empresa", {{"nombre", "Tienda"}}}}));
    };

    authorise();
    refuse_setting("company_name");
    run_task();
    // Losing the name does not stop the link: the start at login and the hidden window must follow
    // all the same.
    EXPECT_FALSE(setting("company_name"));
    EXPECT_EQ(autostart_->enabled, 1);
    EXPECT_EQ(window_->hidden, 1);
    exec("DROP TRIGGER refuse_company_name");

    // A failing start at login is ignored too.
    autostart_->fails = true;
    authorise();
    run_task();
    EXPECT_EQ(setting("company_name"), "Tienda");
    // The counters go on from the round before, and the failed attempt counts, hence 2.
    EXPECT_EQ(autostart_->enabled, 2);
    EXPECT_EQ(window_->hidden, 2);

    // A database lock broken while the wait ran: the write is skipped.
    authorise();
    (void)state_->db.with([](db::Database&) -> int { throw std::runtime_error("holder died"); });
    // The link was started before the lock broke, because begin() itself needs the database; only
    // the task meets the broken lock. The name is not checked here, since setting() could not take
    // the lock either.
    run_task();
    EXPECT_EQ(autostart_->enabled, 3);
    EXPECT_EQ(window_->hidden, 3);
}

TEST(ExecutorSpawner, RunsTheTaskToItsEnd) {
    runtime::Runtime rt(1);
    std::promise<int> done;
    ExecutorSpawner spawner(rt.executor());
    // The promise is passed as a parameter rather than captured: the coroutine's frame keeps its
    // parameters, while the captures would die with the temporary lambda, perhaps before the task
    // runs.
    spawner.spawn("t", [](std::promise<int>* p) -> runtime::Task<void> {
        p->set_value(7);
        co_return;
    }(&done));
    // Blocks until the runtime's thread has set the value, so a task that is never run shows up as
    // a hang, not as a failed comparison.
    EXPECT_EQ(done.get_future().get(), 7);
}

}  // namespace
}  // namespace zelmorant::app
