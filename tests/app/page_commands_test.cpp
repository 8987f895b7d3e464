/*
 * Runs the page's commands (summary, link, unlink, identity reset) and the log clean-up against
 * SQLite, an in-memory key store and files in a temporary directory. Tests go through route, which
 * dispatches by name and runs the spawned tasks at once so that the resolver already holds the
 * answer, or they call the function directly. SQLite triggers, failing keys and missing
 * directories stop a reset at a chosen step, and what is left shows the order it keeps: read keys,
 * delete keys, wipe tables, delete settings, remove log files. Pauses in the key store let a
 * second thread look in halfway through.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "app/identity.hpp"
#include "app/page_commands.hpp"
#include "app/station_summary.hpp"
#include "cloud/provisioning.hpp"
#include "common/log.hpp"
#include "shell_test_support.hpp"
#include "support/log_capture.hpp"

namespace zelmorant::app {
namespace {

using namespace shell_test;
using testing::CloudReply;
using testing::LogCapture;
namespace fs = std::filesystem;

// Database and key store failures are both expected to reach the page as this one text, so a test
// that needs the cause must look at the log events or at the state left behind.
const std::string kPageError = "La operación no pudo completarse";

// Keeps successes and failures in separate lists, in order of arrival. Comparing a whole list
// therefore also checks that a command answered once and not twice.
struct FakeResolver final : PageResolver {
    void resolve(std::string json_text) override {
        std::lock_guard lock(mutex);
        resolved.push_back(std::move(json_text));
    }
    void reject(std::string text) override {
        std::lock_guard lock(mutex);
        rejected.push_back(std::move(text));
    }
    std::mutex mutex;
    std::vector<std::string> resolved;
    std::vector<std::string> rejected;
};

// The in-memory store, with every call recorded and an optional pause in
// the first read.
struct RecordingKeyStore final : credentials::KeyStore {
    // Handles and writes pass through unrecorded, so calls holds just the reads and deletes whose
    // order the reset tests compare.
    Status make_handle(std::string_view service, std::string_view account) override {
        return inner.make_handle(service, account);
    }
    Result<std::string> read(std::string_view service, std::string_view account) override {
        // Recorded before the failure check, so a read that is made to fail still appears in
        // calls.
        record("read " + std::string(account));
        if (account == failing_read) return fail(credentials::locked_error());
        if (hold_first_read) {
            // Cleared before waiting, so that one read pauses and the following ones run through.
            hold_first_read = false;
            pause();
        }
        return inner.read(service, account);
    }
    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        return inner.write(service, account, value);
    }
    // The order matters: the call is recorded, then the other account vanishes, then the pause,
    // then the real delete. A test woken by wait_paused thus finds the call recorded but its key
    // still present.
    Status remove(std::string_view service, std::string_view account) override {
        record("delete " + std::string(account));
        // The exchange empties the name as it is used, so the account vanishes once. It is removed
        // from the inner store directly and leaves no trace in calls.
        if (!vanish_at_first_delete.empty()) {
            (void)inner.remove(service, std::exchange(vanish_at_first_delete, {}));
        }
        if (hold_first_delete) {
            hold_first_delete = false;
            pause();
        }
        return inner.remove(service, account);
    }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Announces the pause and blocks until release is called. The wait gives up the mutex, without
    // which release could not take it. Nothing resets the two flags, so each store object is good
    // for one pause.
    void pause() {
        std::unique_lock lock(mutex);
        paused = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
    }
    void wait_paused() {
        std::unique_lock lock(mutex);
        // The predicate covers a pause that began before this call: the flag is already set and
        // the missed notification does no harm.
        cv.wait(lock, [this] { return paused; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }

    credentials::MemoryKeyStore inner;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool hold_first_read = false;
    bool hold_first_delete = false;
    // An account that another task removes just as the first delete runs.
    std::string vanish_at_first_delete;
    std::string failing_read;  // an account whose read fails as locked
    bool paused = false;
    bool released = false;
};

void write_file(const fs::path& path, const std::string& text = "line\n") {
    std::ofstream out(path);
    out << text;
}

// Directory iteration has no defined order, so the names are sorted to be comparable.
// Subdirectories and links are listed by name too, but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PageCommandsTest : public StationTest {
protected:
    // The members are initialised before this body runs, so the store exists when it is installed.
    // The log directory has to exist as well: without it a reset leaves its clean-up flag set.
    PageCommandsTest() {
        credentials::install_store(keys_);
        fs::create_directory(logs_dir());
    }
    fs::path logs_dir() const { return data_dir() / "logs"; }

    // Unlink and reset answer from tasks of their own: run here.
    bool route(std::string_view name, StationState* state) {
        const bool taken = route_command(name, shell_, state, resolver_);
        for (auto& task : spawner_->take()) run(std::move(task));
        return taken;
    }
    bool route(std::string_view name) { return route(name, state_.get()); }

    // A linked station with two printers (one without adapter id), queued
    // work of every kind, secrets and two log files.
    void fill_station() {
        link("Tienda");
        // This moment lies in 2023, so a summary made with the real clock reports the filled
        // station as offline.
        set_setting("cloud_seen_at", "1700000000");
        set_key(cloud::provisioning_account(kStationId), "provisioning-secret");
        set_key("command-p256", "command-key");
        // No reset may touch this account: it shows that keys are deleted by name and not by
        // clearing the whole service.
        set_key("unrelated", "kept");
        add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
        add_printer(network_printer("p2", std::nullopt, "2024-01-01 00:00:02"));
        // One row in each of five tables. With the printers above and the audit event below, the
        // seven tables that tables_with_rows looks at are filled.
        exec(
            "INSERT INTO print_job(delivery_id,printer_id,payload,state,created_at,updated_at) "
            "VALUES ('d1','p1','{}','accepted',datetime('now'),datetime('now'));"
            "INSERT INTO station_command(command_id,state,updated_at) VALUES ('c1','succeeded',datetime('now'));"
            "INSERT INTO usb_selection(selection_id,branch_id,queue_name,name,expires_at) VALUES ('s1',1,'q','n',0);"
            "INSERT INTO bluetooth_selection(selection_id,branch_id,physical_id,name,transport,expires_at) "
            "VALUES ('s2',1,'ble:AA','n','ble',0);"
            "INSERT INTO usb_cleanup(queue_name,usb_uri,pending,updated_at) VALUES ('q','usb://x',1,datetime('now'));");
        db::AuditQueueRow row;
        row.event_id = "e1";
        row.adapter_id = "ad-1";
        row.event_type = "delivery.accepted";
        row.payload = "{}";
        row.occurred_at = "2024-05-01T10:00:00+00:00";
        row.stage = "accept";
        // A failed ASSERT in a helper leaves the helper and not the test, so the calling test
        // would go on with a station that is only partly filled.
        ASSERT_TRUE(state_->db.with([&](db::Database& db) { return db.enqueue_audit_event(row); }));
        write_file(logs_dir() / "station.log.2024-05-01");
        write_file(logs_dir() / "station.log.2024-05-02");
    }
    // A size of 7 after fill_station means that no table was emptied, and an empty result means
    // that the wipe reached each of them. It does not notice the loss of some rows of a table.
    std::vector<std::string> tables_with_rows() {
        std::vector<std::string> out;
        for (const char* t : {"print_job", "audit_queue", "station_command", "bluetooth_selection", "usb_selection",
                              "usb_cleanup", "printer"})
            if (count_rows(t) > 0) out.push_back(t);
        return out;
    }
    // Asks the inner store, so checking a key neither adds to calls nor triggers the pause or the
    // failing read.
    bool has_key(const std::string& account) { return keys_->inner.read(credentials::kService, account).has_value(); }

    std::shared_ptr<RecordingKeyStore> keys_ = std::make_shared<RecordingKeyStore>();
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

TEST_F(PageCommandsTest, SummaryReflectsTheStoredSettings) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string expected;
    };
    // Presence counts, not content: an empty station_id still gives hasIdentity, and linked needs
    // station_id and company_name together. An absent company is null while an empty one is "".
    // The last case passes a quote, a backslash, a newline and a control character through the
    // JSON escaping, and its sync is 10 seconds old.
    const std::vector<Case> cases = {
        {"nothing", {}, R"({"hasIdentity":false,"linked":false,"companyName":null,"cloudOnline":false})"},
        {"link started",
         {{"station_id", kStationId}},
         R"({"hasIdentity":true,"linked":false,"companyName":null,"cloudOnline":false})"},
        {"company only",
         {{"company_name", "Tienda"}},
         R"({"hasIdentity":false,"linked":false,"companyName":"Tienda","cloudOnline":false})"},
        {"empty company",
         {{"station_id", ""}, {"company_name", ""}},
         R"({"hasIdentity":true,"linked":true,"companyName":"","cloudOnline":false})"},
        {"linked and online",
         {{"station_id", kStationId}, {"company_name", "Café \"Sol\" \\ 1\n\x01"}, {"cloud_seen_at", "1699999990"}},
         "{\"hasIdentity\":true,\"linked\":true,\"companyName\":\"Café \\\"Sol\\\" \\\\ 1\\n\\u0001\","
         "\"cloudOnline\":true}"},
    };
    const auto now = time::SystemTime(std::chrono::seconds(1'700'000'000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so settings of the case before would leak into this one.
        exec("DELETE FROM setting");
        for (const auto& [k, v] : c.settings) set_setting(k, v);
        EXPECT_EQ(station_summary(*state_, now), c.expected);
    }
}

TEST_F(PageCommandsTest, CloudOnlineMeansASyncLessThanSixteenSecondsAgo) {
    const auto now = time::SystemTime(std::chrono::seconds(1'700'000'000));
    struct Case {
        std::optional<std::string> seen;
        bool online;
    };
    // At 1700000000 a sync at 1699999985 is 15 seconds old and online, while one at 1699999984 is
    // 16 seconds old and offline. The text must be digits with at most one leading plus; spaces,
    // signs, fractions and exponents make it offline. The largest 64-bit value must compare as the
    // future and not wrap round to a small age.
    const std::vector<Case> cases = {
        {"1699999985", true},
        {"1699999984", false},
        {"1700000000", true},
        {"1700000100", true},  // in the future
        {"+1699999990", true},
        {" 1699999990", false},
        {"1699999990 ", false},
        {"-1", false},
        {"17e8", false},
        {"", false},
        {"+", false},
        {"++1699999990", false},
        {"123456789012345678901", false},  // beyond 64 bits
        {"18446744073709551615", true},    // the largest value: the future
        {"1699999990.5", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud_online(c.seen, now), c.online) << c.seen.value_or("<absent>");
    // A clock before 1970 gives offline even though 0 would then lie in the future. The next line
    // is the 15 second limit again, counted from zero.
    EXPECT_FALSE(cloud_online("0", time::SystemTime(std::chrono::seconds(-1))));
    EXPECT_TRUE(cloud_online("0", time::SystemTime(std::chrono::seconds(15))));
}

TEST_F(PageCommandsTest, SummaryFailuresAnswerThePageText) {
    LogCapture logs;
    // A value SQLite holds as a blob cannot be read as text.
    set_setting("station_id", kStationId);
    // The identity is readable and just the company is not, yet the whole summary fails; no
    // partial answer is given.
    exec("INSERT INTO setting(key,value) VALUES ('company_name', X'00FF')");
    EXPECT_EQ(station_summary(*state_), tl::unexpected(kPageError));
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].message, "station command failed");
    EXPECT_EQ(LogCapture::field(logs.events()[0], "stage"), "station_command");

    poison();
    EXPECT_TRUE(route("station_summary"));
    EXPECT_EQ(resolver_->rejected, std::vector<std::string>{kPageError});
    // One event from the direct call above and one from the routed call: each failure is logged
    // once.
    EXPECT_EQ(logs.events_besides_break().size(), 2u);
}

TEST_F(PageCommandsTest, RouterTakesTheFourNamesExactly) {
    for (const char* name : {"Station_summary", "station_summary ", " station_summary", "STATION_SUMMARY",
                             "begin_link2", "unlink", "", "resetIdentity"}) {
        // A refused name must leave the resolver alone, since the caller is free to handle it
        // otherwise. The comparison is exact in case, spaces and length.
        EXPECT_FALSE(route(name)) << name;
    }
    EXPECT_TRUE(resolver_->resolved.empty());
    EXPECT_TRUE(resolver_->rejected.empty());

    EXPECT_TRUE(route("station_summary"));
    EXPECT_TRUE(route("unlink_station"));
    // The summary comes first because it was routed first. Unlinking a station that has no company
    // is a success, and a command without a result answers with the JSON text null.
    EXPECT_EQ(resolver_->resolved,
              (std::vector<std::string>{
                  R"({"hasIdentity":false,"linked":false,"companyName":null,"cloudOnline":false})", "null"}));

    // Without the shared state the shell's own text answers.
    for (const char* name : {"station_summary", "unlink_station", "reset_identity", "begin_link"})
        EXPECT_TRUE(route(name, nullptr)) << name;
    EXPECT_EQ(resolver_->rejected, std::vector<std::string>(4, std::string(kStateNotRegistered)));
    EXPECT_EQ(spawner_->count(), 0u);
    // The reset among these calls must be turned down before it touches anything outside the
    // database, such as start at login.
    EXPECT_EQ(autostart_->disabled, 0);
}

TEST_F(PageCommandsTest, BeginLinkRunsAsItsOwnTaskAndAnswersThroughTheResolver) {
    struct Opener final : UrlOpener {
        Status open(const std::string& url) override {
            urls.push_back(url);
            return {};
        }
        std::vector<std::string> urls;
    };
    auto opener = std::make_shared<Opener>();
    shell_.url_opener = opener;
    PageSeams seams;
    // The link reads its environment through this seam, so the values come from the test and not
    // from the process that runs it.
    seams.link.environment = [] { return env(); };

    cloud().route("POST", "/station-provisioning/start", CloudReply::json(200, {{"request_id", "req-1"}}));
    // Calls the router directly and not through route, which would run the task at once and hide
    // that the command returns before it has answered.
    EXPECT_TRUE(route_command("begin_link", shell_, state_.get(), resolver_, seams));
    EXPECT_TRUE(resolver_->resolved.empty());  // nothing answered before the task runs
    ASSERT_EQ(spawner_->names, std::vector<std::string>{"begin_link"});
    auto tasks = spawner_->take();
    run(std::move(tasks[0]));
    // The page gets its answer once the request is accepted and the address opened. It does not
    // wait for the link to be completed, which is left to a further task.
    EXPECT_EQ(resolver_->resolved, std::vector<std::string>{"null"});
    EXPECT_EQ(opener->urls.size(), 1u);
    // Dropped without being run, so that the next take holds the second begin_link and nothing
    // else.
    spawner_->take();  // the link task it started

    cloud().route("POST", "/station-provisioning/start", CloudReply::text(429, "{\"error\":\"rate_limited\"}"));
    EXPECT_TRUE(route_command("begin_link", shell_, state_.get(), resolver_, seams));
    tasks = spawner_->take();
    ASSERT_EQ(tasks.size(), 1u);
    run(std::move(tasks[0]));
    // The server's refusal reaches the page as a code of its own and not as the general error
    // text, so the page can tell this case apart.
    EXPECT_EQ(resolver_->rejected, std::vector<std::string>{"link_rate_limited"});
}

TEST_F(PageCommandsTest, UnlinkForgetsOnlyTheCompany) {
    fill_station();
    EXPECT_TRUE(route("unlink_station"));
    EXPECT_EQ(resolver_->resolved, std::vector<std::string>{"null"});
    EXPECT_FALSE(setting("company_name"));
    EXPECT_FALSE(setting("cloud_seen_at"));
    // The identity, its key, the queued work and the logs outlive an unlink; the two settings
    // above are what it removes.
    EXPECT_EQ(setting("station_id"), kStationId);
    EXPECT_EQ(tables_with_rows().size(), 7u);
    EXPECT_TRUE(has_key(cloud::station_key_account(kStationId)));
    EXPECT_EQ(names_in(logs_dir()).size(), 2u);
    // Again, on a station no longer linked: nothing changes, no failure.
    EXPECT_EQ(run(unlink_station(*state_)), "null");
    EXPECT_EQ(setting("station_id"), kStationId);
}

TEST_F(PageCommandsTest, AFailedUnlinkStopsAtTheFailingDelete) {
    LogCapture logs;
    // The company goes first and the sync time second, without a transaction round both. If the
    // company is refused, both stay. If the sync time is refused, the company is already gone and
    // is not restored.
    for (const char* refused : {"company_name", "cloud_seen_at"}) {
        SCOPED_TRACE(refused);
        // Puts back the company that an earlier round may have deleted, so that each round starts
        // linked.
        link();
        set_setting("cloud_seen_at", "5");
        // The trigger aborts the delete of this one key, which gives a real SQLite failure at a
        // chosen step while deletes of other keys still work.
        exec(std::string("CREATE TRIGGER refuse_delete BEFORE DELETE ON setting WHEN OLD.key='") + refused +
             "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        EXPECT_EQ(run(unlink_station(*state_)), tl::unexpected(kPageError));
        EXPECT_EQ(setting("company_name").has_value(), std::string(refused) == "company_name");
        EXPECT_TRUE(setting("cloud_seen_at"));
        exec("DROP TRIGGER refuse_delete");
    }
    EXPECT_EQ(logs.events().size(), 2u);
}

TEST_F(PageCommandsTest, ResetForgetsTheStation) {
    fill_station();
    // The clean-up is not recursive: the directory and the file in it must both outlast the reset.
    fs::create_directory(logs_dir() / "archive");
    write_file(logs_dir() / "archive" / "old.log");
    LogCapture logs;
    EXPECT_TRUE(route("reset_identity"));
    EXPECT_EQ(resolver_->resolved, std::vector<std::string>{"null"});
    EXPECT_EQ(autostart_->disabled, 1);
    EXPECT_TRUE(tables_with_rows().empty());
    for (const char* key : {"station_id", "company_name", "cloud_seen_at", "logs_cleanup_pending"})
        EXPECT_FALSE(setting(key)) << key;
    // Every account is read before the first delete.
    EXPECT_EQ(keys_->calls,
              (std::vector<std::string>{"read adapter:ad-1", std::string("read station:") + kStationId,
                                        std::string("read provisioning:") + kStationId, "read command-p256",
                                        "delete adapter:ad-1", std::string("delete station:") + kStationId,
                                        std::string("delete provisioning:") + kStationId, "delete command-p256"}));
    EXPECT_TRUE(has_key("unrelated"));
    EXPECT_EQ(names_in(logs_dir()), std::vector<std::string>{"archive"});
    EXPECT_EQ(names_in(logs_dir() / "archive"), std::vector<std::string>{"old.log"});
    EXPECT_EQ(window_->shown + window_->hidden, 0);
    // A reset in which each step succeeds logs nothing.
    EXPECT_TRUE(logs.events().empty());

    // Again: nothing is left to delete, and the log files written meanwhile go.
    keys_->calls.clear();
    write_file(logs_dir() / "station.log.2024-05-03");
    EXPECT_EQ(run(reset_identity(shell_, *state_)), "null");
    // With the printers and station_id gone there are no names left from which to form the other
    // accounts. The command key has a fixed name, so it is still looked up, and as it is absent no
    // delete follows.
    EXPECT_EQ(keys_->calls, std::vector<std::string>{"read command-p256"});
    EXPECT_EQ(names_in(logs_dir()), std::vector<std::string>{"archive"});
}

TEST_F(PageCommandsTest, ResetOfAStationNeverLinkedLooksUpNoStationAccount) {
    add_printer(network_printer("p1", "ad-1", "2024-01-01 00:00:01"));
    (void)keys_->inner.remove(credentials::kService, "adapter:ad-1");
    // This is the part of the reset that runs on a database already held, so it is called here
    // inside with. The adapter key was removed just before: its read finds nothing, which is no
    // failure, and no delete is attempted for it.
    ASSERT_TRUE(state_->db.with([&](db::Database& db) { return reset_local_identity(shell_, db); }));
    EXPECT_EQ(keys_->calls, (std::vector<std::string>{"read adapter:ad-1", "read command-p256"}));
    EXPECT_EQ(count_rows("printer"), 0);
}

TEST_F(PageCommandsTest, ResetLeavesTheLogCleanupOwedWhenFilesCannotGo) {
    // No "logs" directory: the reset succeeds and the next start cleans up.
    link();
    // The flag is set before the files are removed and deleted after, so whatever interrupts the
    // removal leaves it behind as a reminder.
    fs::remove(logs_dir());
    EXPECT_TRUE(state_->db.with([&](db::Database& db) { return reset_local_identity(shell_, db); }));
    EXPECT_EQ(setting("logs_cleanup_pending"), "1");

    // An empty one: the flag goes.
    fs::create_directory(logs_dir());
    EXPECT_TRUE(state_->db.with([&](db::Database& db) { return reset_local_identity(shell_, db); }));
    EXPECT_FALSE(setting("logs_cleanup_pending"));

    // The flag cannot be deleted: every step is done, the reset reports failure.
    write_file(logs_dir() / "station.log.2024-05-01");
    exec(
        "CREATE TRIGGER keep_flag BEFORE DELETE ON setting WHEN OLD.key='logs_cleanup_pending' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The files are gone, but the flag would still claim that a clean-up is owed. The result is a
    // failure although no earlier step is undone.
    EXPECT_FALSE(state_->db.with([&](db::Database& db) { return reset_local_identity(shell_, db); }));
    EXPECT_TRUE(names_in(logs_dir()).empty());
    EXPECT_EQ(setting("logs_cleanup_pending"), "1");
}

TEST_F(PageCommandsTest, AFailingAutostartSwitchIsLoggedToTheFileThatTheResetRemoves) {
    fill_station();
    autostart_->fails = true;
    // Without a data directory the reset cannot find the log files. The line written by the
    // failing switch therefore survives and can be read below.
    data_dir_->dir.reset();  // first without a data directory: the log file stays
    auto sink = std::make_shared<log::DailyFileSink>(logs_dir());
    log::install(sink);
    auto reset = state_->db.with([&](db::Database& db) { return reset_local_identity(shell_, db); });
    // The failure comes from the missing data directory and not from start at login: with the
    // directory back, the same failing switch lets the reset succeed.
    EXPECT_FALSE(reset);
    EXPECT_EQ(setting("logs_cleanup_pending"), "1");
    EXPECT_FALSE(setting("station_id"));
    const std::string today = logs_dir() / log::file_name_for(time::now());
    const std::string text = zelmorant::testing::read_file(today);
    // Just the first line is parsed, since the reset may log more after it.
    auto line = json::Json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(line["fields"], (json::Json{{"message", "could not disable automatic startup during identity reset"},
                                          {"stage", "station_identity_reset"},
                                          {"code", "autostart_disable_failed"},
                                          {"certainty", "not_sent"}}));
    EXPECT_EQ(line["level"], "WARN");

    // With the directory: the line is written again and removed with the files.
    data_dir_->dir = data_dir();
    EXPECT_TRUE(state_->db.with([&](db::Database& db) { return reset_local_identity(shell_, db); }));
    // Detaches the sink before the directory is examined, so that nothing logged from here on can
    // create the file again.
    log::install(nullptr);
    EXPECT_TRUE(names_in(logs_dir()).empty());
    EXPECT_FALSE(setting("logs_cleanup_pending"));
    // Counts attempts, failed ones included: one for each reset.
    EXPECT_EQ(autostart_->disabled, 2);
}

TEST_F(PageCommandsTest, AFailingStepStopsTheResetWhereItOccurs) {
    // The key store fails at the first read: nothing else changes.
    fill_station();
    keys_->inner.fail_with("keyring locked");
    EXPECT_EQ(run(reset_identity(shell_, *state_)), tl::unexpected(kPageError));
    // Lifts the failure first, because has_key below reads from the same inner store and would
    // fail too.
    keys_->inner.fail_with(std::nullopt);
    EXPECT_EQ(tables_with_rows().size(), 7u);
    EXPECT_EQ(setting("station_id"), kStationId);
    EXPECT_TRUE(has_key("adapter:ad-1"));

    // The table wipe fails at "printer": the keys are gone, the wipe is
    // undone whole (every table keeps its rows), the settings stay.
    exec("CREATE TRIGGER keep_printers BEFORE DELETE ON printer BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(run(reset_identity(shell_, *state_)), tl::unexpected(kPageError));
    EXPECT_EQ(tables_with_rows().size(), 7u);
    EXPECT_FALSE(has_key("adapter:ad-1"));
    EXPECT_FALSE(has_key("command-p256"));
    EXPECT_EQ(setting("company_name"), "Tienda");
    EXPECT_EQ(names_in(logs_dir()).size(), 2u);
    exec("DROP TRIGGER keep_printers");

    // A settings delete fails: the ones before it are gone.
    exec(
        "CREATE TRIGGER keep_company BEFORE DELETE ON setting WHEN OLD.key='company_name' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(run(reset_identity(shell_, *state_)), tl::unexpected(kPageError));
    // The settings go one by one in the order station_id, company_name, cloud_seen_at. The refusal
    // in the middle leaves the first deleted and the third untouched, and the clean-up flag is not
    // yet set.
    EXPECT_FALSE(setting("station_id"));
    EXPECT_EQ(setting("company_name"), "Tienda");
    EXPECT_TRUE(setting("cloud_seen_at"));
    EXPECT_FALSE(setting("logs_cleanup_pending"));
    exec("DROP TRIGGER keep_company");

    // Running it again finishes the rest.
    EXPECT_EQ(run(reset_identity(shell_, *state_)), "null");
    EXPECT_FALSE(setting("company_name"));
    EXPECT_TRUE(names_in(logs_dir()).empty());
}

// A read that fails after others succeeded (here the last one) still
// leaves everything as it was: no key deleted, no table or setting touched,
// start at login still on.
TEST_F(PageCommandsTest, AFailedKeyReadChangesNothing) {
    fill_station();
    // This account is read last, so three reads have succeeded by the time it fails. Deleting each
    // key right after its read would lose those three.
    keys_->failing_read = "command-p256";
    EXPECT_EQ(run(reset_identity(shell_, *state_)), tl::unexpected(kPageError));
    for (const char* account : {"adapter:ad-1", "command-p256"}) EXPECT_TRUE(has_key(account)) << account;
    EXPECT_TRUE(has_key(cloud::station_key_account(kStationId)));
    EXPECT_TRUE(has_key(cloud::provisioning_account(kStationId)));
    // A search from the end that may start only at position 0 is a prefix test: no recorded call
    // may begin with "delete ".
    for (const auto& call : keys_->calls) EXPECT_EQ(call.rfind("delete ", 0), std::string::npos) << call;
    EXPECT_EQ(tables_with_rows().size(), 7u);
    EXPECT_EQ(setting("station_id"), kStationId);
    EXPECT_EQ(setting("company_name"), "Tienda");
    EXPECT_EQ(autostart_->disabled, 0);
    EXPECT_EQ(names_in(logs_dir()).size(), 2u);
}

// The link task deletes the provisioning secret without the database lock
// once the link is authorised: gone between the reset's read and its delete,
// it counts as deleted and the reset completes.
TEST_F(PageCommandsTest, ASecretDeletedMeanwhileDoesNotStopTheReset) {
    fill_station();
    // The first delete is that of the adapter key, so the secret disappears after its read and
    // before its own delete, which comes third.
    keys_->vanish_at_first_delete = cloud::provisioning_account(kStationId);
    EXPECT_EQ(run(reset_identity(shell_, *state_)), "null");
    // Four reads and four deletes: the delete of the vanished secret is still attempted.
    EXPECT_EQ(keys_->calls.size(), 8u);
    for (const char* account : {"adapter:ad-1", "command-p256"}) EXPECT_FALSE(has_key(account)) << account;
    EXPECT_FALSE(has_key(cloud::station_key_account(kStationId)));
    EXPECT_TRUE(tables_with_rows().empty());
    for (const char* key : {"station_id", "company_name", "cloud_seen_at", "logs_cleanup_pending"})
        EXPECT_FALSE(setting(key)) << key;
}

// The reset's presence reads, which may wait on the keyring's dialog, hold
// no lock: the page is served meanwhile, with the state as it still is.
TEST_F(PageCommandsTest, TheResetsReadsLeaveTheDatabaseFree) {
    fill_station();
    keys_->hold_first_read = true;
    std::thread reset([&] { (void)run(reset_identity(shell_, *state_)); });
    keys_->wait_paused();
    // Runs on a thread of its own so that a held lock shows up as a timeout. Called directly, it
    // would block for good, as this thread is the one that has to release the reset.
    auto during = std::async(std::launch::async, [&] { return station_summary(*state_); });
    const bool served = during.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Release and join come before the assertion. Leaving the test with the reset still paused
    // would destroy a joinable thread, which ends the whole process.
    keys_->release();
    reset.join();
    ASSERT_TRUE(served) << "the reset held the database lock during its reads";
    EXPECT_EQ(during.get(), R"({"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false})");
    EXPECT_FALSE(setting("station_id"));
}

TEST_F(PageCommandsTest, APageCallDuringAResetSeesTheStateAfterIt) {
    fill_station();
    keys_->hold_first_delete = true;
    // A plain variable is enough: one thread writes it, and it is read after that thread was
    // joined.
    PageAnswer during;
    std::thread reset([&] { (void)run(reset_identity(shell_, *state_)); });
    keys_->wait_paused();  // the reset holds the lock now
    // The outcome does not depend on timing. The reset took the lock before this thread started
    // and keeps it to the end, so the page call either waits or comes later, and in both cases it
    // sees the finished reset.
    std::thread page([&] { during = station_summary(*state_); });
    keys_->release();
    reset.join();
    page.join();
    EXPECT_EQ(during, R"({"hasIdentity":false,"linked":false,"companyName":null,"cloudOnline":false})");
}

// Entries that cannot be read while listing are skipped, and the walk goes
// on; a listing that keeps failing cannot go on, which leaves the clean-up
// owed.
TEST(CleanupLogFiles, SkipsAnEntryThatCannotBeRead) {
    using Next = posix::Directory::Next;
    zelmorant::testing::TempDir dir;
    struct Case {
        std::vector<std::optional<std::string>> listing;  // nullopt: an entry that cannot be read
        bool complete;
        std::vector<std::string> left;
    };
    // Exactly as many failures in a row as make the walk give up.
    const std::vector<std::optional<std::string>> failing(kMaxUnreadableInARow, std::nullopt);
    // The first file is listed and removed, then the walk gives up, so "b.log" at the end is not
    // reached and "c.log" is not listed at all. Both stay on disk.
    std::vector<std::optional<std::string>> then_stuck{"a.log"};
    then_stuck.insert(then_stuck.end(), failing.begin(), failing.end());
    then_stuck.emplace_back("b.log");
    // The first case has three unreadable entries, but no more than two in a row, and still
    // completes. An unreadable entry by itself does not make the result false.
    const std::vector<Case> cases{
        {{"a.log", std::nullopt, "b.log", std::nullopt, std::nullopt, "c.log"}, true, {}},
        {{std::nullopt, "a.log", "b.log", "c.log"}, true, {}},
        {then_stuck, false, {"b.log", "c.log"}},
    };
    for (const auto& c : cases) {
        const fs::path logs = dir / "logs";
        fs::remove_all(logs);
        fs::create_directory(logs);
        for (const char* name : {"a.log", "b.log", "c.log"}) write_file(logs / name);
        std::size_t at = 0;
        // The listing is scripted while the files are real, so what remains on disk shows which
        // names were acted on. The position lives outside the lambda because it has to advance
        // from call to call.
        const bool complete = remove_regular_files(logs, [&](std::string& name) {
            if (at == c.listing.size()) return Next::End;
            const auto& entry = c.listing[at++];
            if (!entry) return Next::Unreadable;
            name = *entry;
            return Next::Entry;
        });
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(names_in(logs), c.left);
    }
}

TEST(CleanupLogFiles, RemovesRegularFilesOnly) {
    zelmorant::testing::TempDir dir;
    const fs::path logs = dir / "logs";
    // True means that nothing is owed any more. A missing directory or a file in its place gives
    // false, which keeps the flag, while an empty directory counts as done.
    EXPECT_FALSE(cleanup_log_files(logs));  // missing
    write_file(logs.string());
    EXPECT_FALSE(cleanup_log_files(logs));  // not a directory
    fs::remove(logs);
    fs::create_directory(logs);
    EXPECT_TRUE(cleanup_log_files(logs));  // empty

    write_file(logs / "station.log.2024-05-01");
    write_file(logs / "other.txt");
    fs::create_directory(logs / "sub");
    write_file(logs / "sub" / "inner.log");
    write_file(dir / "outside.log");
    fs::create_symlink(dir / "outside.log", logs / "link-to-file");
    fs::create_symlink(dir / "missing.log", logs / "broken-link");
    fs::create_directory_symlink(logs / "sub", logs / "link-to-dir");
    EXPECT_TRUE(cleanup_log_files(logs));
    // Whether an entry is regular is judged by what a link leads to, so the link to a file is
    // removed. The broken link leads to nothing and the other one to a directory, so both stay.
    EXPECT_EQ(names_in(logs), (std::vector<std::string>{"broken-link", "link-to-dir", "sub"}));
    EXPECT_TRUE(fs::exists(dir / "outside.log"));  // a link goes, not what it names
    EXPECT_TRUE(fs::exists(logs / "sub" / "inner.log"));
}

}  // namespace
}  // namespace zelmorant::app
