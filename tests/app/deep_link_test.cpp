#include <gtest/gtest.h>

#include "app/deep_link.hpp"
#include "app/url.hpp"
#include "shell_test_support.hpp"
#include "station_commands/processor.hpp"
#include "support/log_capture.hpp"

namespace zelmorant::app {
namespace {

using namespace shell_test;
using testing::CloudReply;
using testing::LogCapture;

constexpr const char* kId = "3f2a9c4e-8b1d-4e6f-a0b2-c4d6e8f01234";

TEST(DeepLinkCommand, AcceptsCommandLinksOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    const std::string id = kId;
    const std::vector<Case> cases = {
        {"zelmorant-station://command/" + id, id},
        {"ZELMORANT-Station://command/" + id, id},  // the scheme is lower-cased
        {"zelmorant-station://command/3F2A9C4E-8B1D-4E6F-A0B2-C4D6E8F01234", "3F2A9C4E-8B1D-4E6F-A0B2-C4D6E8F01234"},
        {"zelmorant-station://command/3f2a9c4e8b1d4e6fa0b2c4d6e8f01234", "3f2a9c4e8b1d4e6fa0b2c4d6e8f01234"},
        {"zelmorant-station://command/urn:uuid:" + id, "urn:uuid:" + id},
        {"zelmorant-station://command//" + id, id},
        {"zelmorant-station://command///" + id, id},
        {"zelmorant-station://command/" + id + "?from=web#top", id},
        {"zelmorant-station://command:8080/" + id, id},
        {"zelmorant-station://user:pw@command/" + id, id},
        {"zelmorant-station://command/x/../" + id, id},
        {"zelmorant-station://command/%2e/" + id, id},
        {"  zelmorant-station://command/" + id + "\n", id},
        {"zelmorant-station://comm\tand/" + id, id},  // tabs and newlines are dropped
        {"zelmorant-station://command/" + id + "/", std::nullopt},
        {"zelmorant-station://Command/" + id, std::nullopt},
        {"zelmorant-station://COMMAND/" + id, std::nullopt},
        {"zelmorant-station:command/" + id, std::nullopt},
        {"zelmorant-station:/command/" + id, std::nullopt},
        {"zelmorant-station:///" + id, std::nullopt},
        {"zelmorant-station://other/" + id, std::nullopt},
        {"zelmorant-station://comm%61nd/" + id, std::nullopt},
        {"zelmorant-stations://command/" + id, std::nullopt},
        {"https://command/" + id, std::nullopt},
        {"zelmorant-station://command/{" + id + "}", std::nullopt},  // braces are percent-encoded
        {"zelmorant-station://command/%33f2a9c4e-8b1d-4e6f-a0b2-c4d6e8f01234", std::nullopt},
        {"zelmorant-station://command/URN:UUID:" + id, std::nullopt},
        {"zelmorant-station://command/urn:uuid:3f2a9c4e8b1d4e6fa0b2c4d6e8f01234", std::nullopt},
        {"zelmorant-station://command/" + id.substr(1), std::nullopt},
        {"zelmorant-station://command/" + id.substr(0, 35) + "g", std::nullopt},
        {"zelmorant-station://command/ " + id, std::nullopt},
        {"zelmorant-station://command:99999/" + id, std::nullopt},
        {"zelmorant-station://command:8o/" + id, std::nullopt},
        {"zelmorant-station://user@/" + id, std::nullopt},
        {"zelmorant-station://comm and/" + id, std::nullopt},
        {"zelmorant-station://command", std::nullopt},
        {"--hidden", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(deep_link_command(c.text), c.id) << c.text;
}

TEST(ParseUrl, FollowsTheUrlStandard) {
    struct Case {
        std::string text;
        bool valid;
        std::string scheme = {};
        std::optional<std::string> host = std::nullopt;
        std::string path = {};
    };
    const std::vector<Case> cases = {
        {"https://Example.COM/a/./b/../c", true, "https", "example.com", "/a/c"},
        {"HTTP://example.com:80/", true, "http", "example.com", "/"},
        {"https://192.168.0.1/", true, "https", "192.168.0.1", "/"},
        {"http://0x7f.1/", true, "http", "127.0.0.1", "/"},
        {"http://[::1]:8080/x", true, "http", "[::1]", "/x"},
        {"http://[1:0:0:2::3:0]/", true, "http", "[1::2:0:0:3:0]", "/"},
        {"http://[::ffff:192.168.0.1]/", true, "http", "[::ffff:c0a8:1]", "/"},
        {"http:\\\\example.com\\a", true, "http", "example.com", "/a"},
        {"http://ex%41mple.com/", true, "http", "example.com", "/"},
        {"file:///tmp/x", true, "file", "", "/tmp/x"},
        {"file://localhost/C|/x", true, "file", "", "/C:/x"},
        {"mailto:someone@example.com", true, "mailto", std::nullopt, "someone@example.com"},
        {"x:/a b", true, "x", std::nullopt, "/a%20b"},
        {"x://h/a\\b", true, "x", "h", "/a\\b"},  // no backslash rule outside the special schemes
        {"x://h/%2E%2e/c", true, "x", "h", "/c"},
        {"x://h/é", true, "x", "h", "/%C3%A9"},
        {"not a url", false},
        {"1http://example.com", false},
        {"https://exa mple.com/", false},
        {"https://ex%20ample.com/", false},
        {"https:///", false},
        {"http://example.com:65536/", false},
        {"http://256.256.256.256/", false},
        {"http://1.2.3.4.5/", false},
        {"http://[::1/", false},
        {"http://[1:2:3:4:5:6:7:8:9]/", false},
        {"x://a<b/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->path_text(), c.path) << c.text;
    }
    auto full = parse_url("https://u:p%40ss@example.com:8443/p?q=a b#f g");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->username, "u");
    EXPECT_EQ(full->password, "p%40ss");
    EXPECT_EQ(full->port, 8443);
    EXPECT_EQ(full->query, "q=a%20b");
    EXPECT_EQ(full->fragment, "f%20g");
    EXPECT_FALSE(parse_url("https://example.com:443/")->port);
}

class DeepLinkTest : public StationTest {
protected:
    DeepLinkTest() {
        seams_.environment = [] { return env(); };
        seams_.process = [this](Guarded<db::Database>& db, cloud::CloudCommand command, std::string station_id) {
            processed_.emplace_back(command.command_id, station_id);
            processed_db_ = &db;
            return answer(process_result_);
        };
    }
    static runtime::Task<Status> answer(Status result) { co_return result; }

    // Runs every spawned task to its end.
    void run_spawned() {
        for (auto& task : spawner_->take()) run(std::move(task));
    }

    DeepLinkSeams seams_;
    std::vector<std::pair<std::string, std::string>> processed_;
    Guarded<db::Database>* processed_db_ = nullptr;
    Status process_result_;
};

TEST_F(DeepLinkTest, SecondLaunchStartsAtMostOneTask) {
    const std::string link = std::string("zelmorant-station://command/") + kId;
    struct Case {
        std::vector<std::string> args;
        std::size_t tasks;
    };
    for (const Case& c : {Case{{"--hidden", link}, 1}, Case{{link, link}, 1},
                          Case{{"--hidden", "zelmorant-station://command/x"}, 0}, Case{{}, 0}}) {
        handle_second_instance(shell_, *state_, c.args, "/home/someone", seams_);
        EXPECT_EQ(spawner_->count(), c.tasks);
        spawner_->take();
    }
    EXPECT_EQ(window_->shown, 0);
    EXPECT_EQ(window_->hidden, 0);

    // The task is the link's: a not-linked station shows the window.
    handle_second_instance(shell_, *state_, {"--hidden", link}, "/", seams_);
    run_spawned();
    EXPECT_EQ(window_->shown, 1);
}

TEST_F(DeepLinkTest, OpenedUrlsStartOneTaskPerCommandLink) {
    const std::string a = std::string("zelmorant-station://command/") + kId;
    const std::string b = "zelmorant-station://command/0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
    struct Case {
        std::string payload;
        std::size_t tasks;
    };
    const std::vector<Case> cases = {
        {json::dump(json::Json{a, b}), 2},
        {json::dump(json::Json{"https://app.zelmorant.com/", a}), 1},
        {json::dump(json::Json{"not a url", a}), 0},
        {json::dump(json::Json{a, 5}), 0},
        {json::dump(json::Json{{"url", a}}), 0},
        {"[\"" + a + "\"", 0},
        {"[]", 0},
    };
    for (const auto& c : cases) {
        handle_opened_urls(shell_, *state_, c.payload, seams_);
        EXPECT_EQ(spawner_->count(), c.tasks) << c.payload;
        spawner_->take();
    }
}

TEST_F(DeepLinkTest, NotLinkedShowsTheWindowWithoutCloudCall) {
    LogCapture logs;
    run(process_command_id(shell_, *state_, kId, seams_));
    EXPECT_EQ(window_->shown, 1);

    set_setting("station_id", kStationId);  // a link started, not authorised
    run(process_command_id(shell_, *state_, kId, seams_));
    EXPECT_EQ(window_->shown, 2);

    link();
    poison();
    run(process_command_id(shell_, *state_, kId, seams_));
    EXPECT_EQ(window_->shown, 3);

    // Without a window nothing happens.
    ShellServices windowless = shell_;
    windowless.main_window = nullptr;
    run(process_command_id(windowless, *state_, kId, seams_));

    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(logs.events_besides_break().empty());
    EXPECT_TRUE(processed_.empty());
}

TEST_F(DeepLinkTest, LinkedProcessesTheListedCommandAndWritesNoSetting) {
    link("Tienda");
    set_setting("cloud_seen_at", "100");
    const std::string other = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
    cloud().route("POST", kSyncPath, sync_reply({other, kId, kId}, "Otra Empresa"));
    LogCapture logs;
    run(process_command_id(shell_, *state_, kId, seams_));
    ASSERT_EQ(processed_.size(), 1u);  // the first match only
    EXPECT_EQ(processed_[0], std::make_pair(std::string(kId), std::string(kStationId)));
    EXPECT_EQ(processed_db_, &state_->db);
    ASSERT_EQ(requests_to(kSyncPath).size(), 1u);
    EXPECT_EQ(requests_to(kSyncPath)[0].header("x-station-key"), kStationKey);
    EXPECT_EQ(setting("cloud_seen_at"), "100");
    EXPECT_EQ(setting("company_name"), "Tienda");
    EXPECT_EQ(window_->shown, 0);
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(DeepLinkTest, OtherFormsOfTheIdMatchNoListedCommand) {
    link();
    cloud().route("POST", kSyncPath, sync_reply({kId}));
    LogCapture logs;
    for (const char* link : {"zelmorant-station://command/3F2A9C4E-8B1D-4E6F-A0B2-C4D6E8F01234",
                             "zelmorant-station://command/3f2a9c4e8b1d4e6fa0b2c4d6e8f01234",
                             "zelmorant-station://command/urn:uuid:3f2a9c4e-8b1d-4e6f-a0b2-c4d6e8f01234"}) {
        handle_second_instance(shell_, *state_, {link}, "/", seams_);
        run_spawned();
    }
    EXPECT_EQ(requests_to(kSyncPath).size(), 3u);
    EXPECT_TRUE(processed_.empty());
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(DeepLinkTest, FailuresAreLoggedWithTheCommandId) {
    link();
    LogCapture logs;

    // The cloud rejects the sync.
    cloud().route("POST", kSyncPath, CloudReply::text(401, "{\"error\":\"station_unknown\"}"));
    run(process_command_id(shell_, *state_, kId, seams_));
    // The processor fails.
    cloud().route("POST", kSyncPath, sync_reply({kId}));
    process_result_ = fail("command failed (command_expired)");
    run(process_command_id(shell_, *state_, kId, seams_));

    const auto events = logs.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "station background operation failed");
    EXPECT_EQ(LogCapture::field(events[0], "stage"), "deep_link_sync");
    EXPECT_EQ(LogCapture::field(events[0], "command_id"), "3f2a9c4e");
    EXPECT_EQ(LogCapture::field(events[1], "stage"), "deep_link_command");
    EXPECT_EQ(LogCapture::field(events[1], "code"), "command_expired");
    EXPECT_EQ(LogCapture::field(events[1], "command_id"), "3f2a9c4e");
    EXPECT_EQ(LogCapture::field_names(events[1]),
              (std::vector<std::string>{"stage", "code", "certainty", "command_id"}));
}

TEST_F(DeepLinkTest, AnUnreadableCommandKeyIsSentEmpty) {
    link();
    set_key("command-p256", "not a key");
    cloud().route("POST", kSyncPath, CloudReply::text(400, "{\"error\":\"invalid_public_key\"}"));
    LogCapture logs;
    run(process_command_id(shell_, *state_, kId, seams_));
    auto syncs = requests_to(kSyncPath);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(json::Json::parse(syncs[0].body),
              (json::Json{{"command_public_key", ""}, {"version", config::kVersion}}));
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(LogCapture::field(logs.events()[0], "stage"), "deep_link_sync");
}

// The deep link and the sync loop get the same command: the station command
// processor claims it twice but runs and completes it once.
TEST_F(DeepLinkTest, TheCommandProcessorRunsACommandOnce) {
    link();
    const std::string complete = std::string("/station-agent/commands/") + kId + "/complete";
    cloud().route("POST", kSyncPath, sync_reply({kId}));
    cloud().route("POST", std::string("/station-agent/commands/") + kId + "/claim",
                  CloudReply::json(200, {{"command", command_json(kId, "disconnect")}}));
    cloud().route("POST", complete, CloudReply::text(204));
    auto processor = [](Guarded<db::Database>& db, cloud::CloudCommand command, std::string station_id) {
        return station_commands::process(db, std::move(command), std::move(station_id),
                                         station_commands::ProcessSeams{[] { return env(); }});
    };
    seams_.process = processor;
    LogCapture logs;
    handle_opened_urls(shell_, *state_, json::dump(json::Json{std::string("zelmorant-station://command/") + kId}),
                       seams_);
    run_spawned();

    SyncSeams loop_seams;
    loop_seams.environment = [] { return env(); };
    loop_seams.process = processor;
    loop_seams.poll = [](Guarded<db::Database>&, db::PrinterRow) -> runtime::Task<Status> { return answer({}); };
    SyncLoop loop(*state_, loop_seams);
    run(loop.pass());

    EXPECT_EQ(requests_to(kSyncPath).size(), 2u);
    EXPECT_EQ(requests_to(std::string("/station-agent/commands/") + kId + "/claim").size(), 2u);
    ASSERT_EQ(requests_to(complete).size(), 1u);  // the envelope is no real one: completed as failed
    EXPECT_EQ(json::Json::parse(requests_to(complete)[0].body)["status"], "failed");
    EXPECT_EQ(count_rows("station_command"), 1);
    for (const auto& e : logs.events()) EXPECT_NE(e.message, "station background operation failed");
}

}  // namespace
}  // namespace zelmorant::app
