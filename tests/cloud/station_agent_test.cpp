/*
 * Checks the three calls a station agent makes to the cloud: sync fetches the waiting commands,
 * claim takes one, and complete reports how it ended. Each looks up the station key in the
 * credential store and sends it with the station id as headers, so a missing key or an unusable
 * value stops the call before anything leaves. The tests compare what the local cloud received,
 * often byte for byte, and how strictly answers are read. The last test runs claim and complete in
 * pairs while the cloud closes idle connections, and requires that each completion arrives exactly
 * once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cloud/client.hpp"
#include "cloud/station_agent.hpp"
#include "lib/curl/easy.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::cloud {
namespace {

using json::Json;
using testing::CloudReply;

constexpr const char* kCommandId = "5f0c9a52-1b7e-4c55-8f0d-2a9e3c4b6d71";

// A complete, valid command that tests change one field at a time. The negative branch id and the
// empty salt are deliberate: both must be accepted.
Json command_json(const std::string& command_id = kCommandId) {
    return {{"command_id", command_id},
            {"company_id", 7},
            {"station_id", "st-1"},
            {"branch_id", -3},
            {"operation", "test"},
            {"adapter_id", "ad-1"},
            {"nonce", "n1"},
            {"expires_at", "2030-01-01T00:00:00Z"},
            {"envelope",
             {{"version", 1}, {"ephemeral_public_key", "epk"}, {"salt", ""}, {"iv", "iv"}, {"ciphertext", "ct"}}}};
}

class StationAgentTest : public testing::CloudStationFixture {
protected:
    // The store account is "station:" followed by the station id. Tests of a missing key simply
    // use an id that has no such entry.
    void SetUp() override { set_key("station:st-1", "station-key"); }
};

TEST_F(StationAgentTest, SyncSendsTheKeyAndVersionAndReadsTheCommands) {
    Json answer = {{"company_name", " Café Central "}, {"commands", Json::array({command_json()})}, {"extra", 1}};
    cloud().route("POST", "/station-agent/sync", CloudReply::json(200, answer));
    auto r = run(sync(env(), "st-1", "PUBLIC-KEY"));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    // The spaces around the name survive; sync does not trim it.
    EXPECT_EQ(r->company_name, " Café Central ");
    ASSERT_EQ(r->commands.size(), 1u);
    const CloudCommand& c = r->commands[0];
    EXPECT_EQ(c.command_id, kCommandId);
    EXPECT_EQ(c.company_id, 7);
    EXPECT_EQ(c.station_id, "st-1");
    EXPECT_EQ(c.branch_id, -3);
    EXPECT_EQ(c.operation, "test");
    EXPECT_EQ(c.adapter_id, "ad-1");
    EXPECT_EQ(c.nonce, "n1");
    EXPECT_EQ(c.expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(c.envelope.version, 1);
    EXPECT_EQ(c.envelope.ephemeral_public_key, "epk");
    EXPECT_EQ(c.envelope.salt, "");
    EXPECT_EQ(c.envelope.iv, "iv");
    EXPECT_EQ(c.envelope.ciphertext, "ct");

    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = "{\"command_public_key\":\"PUBLIC-KEY\",\"version\":\"0.1.0\"}";
    // Comparing the raw request fixes the header order as well as the values, so an added header
    // or one in another place fails here. The length is computed from the body, and the port
    // changes with the local cloud.
    EXPECT_EQ(reqs[0].raw, "POST /station-agent/sync HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud().port()) +
                               "\r\nAccept: */*\r\nx-station-id: st-1\r\nx-station-key: station-key\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Unknown keys, a missing or null adapter and a missing or null company name are all accepted. A
// wrong type, a number out of range, a repeated key or text after the JSON refuses the whole
// answer.
TEST_F(StationAgentTest, SyncAnswersAreReadStrictly) {
    Json no_adapter = command_json();
    no_adapter.erase("adapter_id");
    Json null_adapter = command_json();
    null_adapter["adapter_id"] = nullptr;
    Json version2 = command_json();
    version2["envelope"]["version"] = 2;
    Json unknown_keys = command_json();
    // Added both in the command and in its envelope, since unknown keys must be ignored at either
    // level.
    unknown_keys["more"] = {1, 2};
    unknown_keys["envelope"]["more"] = "x";
    // An object may also arrive as an array of its fields in fixed order, here the order of
    // command_json. The null in sixth place is the adapter id, and the envelope is an array in its
    // turn.
    Json as_array = Json::array({kCommandId, 7, "st-1", -3, "test", nullptr, "n1", "2030-01-01T00:00:00Z",
                                 Json::array({1, "epk", "", "iv", "ct"})});
    struct Ok {
        std::string body;
        std::optional<std::string> company;
        std::size_t commands;
        // The adapter id expected in the first command; it is compared only where a command is
        // expected at all.
        std::optional<std::string> adapter;
    } good[] = {
        {"{\"commands\":[]}", std::nullopt, 0, std::nullopt},
        {"{\"company_name\":null,\"commands\":[]}", std::nullopt, 0, std::nullopt},
        {json::dump(Json{{"commands", {no_adapter}}}), std::nullopt, 1, std::nullopt},
        {json::dump(Json{{"commands", {null_adapter}}}), std::nullopt, 1, std::nullopt},
        {json::dump(Json{{"commands", {version2}}}), std::nullopt, 1, "ad-1"},
        {json::dump(Json{{"commands", {unknown_keys}}, {"company_name", "X"}}), "X", 1, "ad-1"},
        {json::dump(Json::array({"X", Json::array({as_array})})), "X", 1, std::nullopt},
    };
    for (const auto& c : good) {
        // Routing the same path again replaces its reply, so each round gets its own body.
        cloud().route("POST", "/station-agent/sync", CloudReply::text(200, c.body));
        auto r = run(sync(env(), "st-1", "K"));
        ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().chain_text();
        EXPECT_EQ(r->company_name, c.company) << c.body;
        ASSERT_EQ(r->commands.size(), c.commands) << c.body;
        if (c.commands) EXPECT_EQ(r->commands[0].adapter_id, c.adapter) << c.body;
    }

    Json company_string = command_json();
    // A number in quotes is not converted.
    company_string["company_id"] = "7";
    Json version256 = command_json();
    // Version 2 passes above, but 256 and -1 lie outside 0 to 255 and are refused, not wrapped;
    // cut to eight bits, 256 would turn into 0.
    version256["envelope"]["version"] = 256;
    Json version_negative = command_json();
    version_negative["envelope"]["version"] = -1;
    Json float_branch = command_json();
    // Refused, not rounded to a whole branch id.
    float_branch["branch_id"] = 1.5;
    Json no_envelope = command_json();
    no_envelope.erase("envelope");
    // One bad command spoils the answer even when a good one comes before it, as in the version256
    // entry. The last entry is the array form with one element too many.
    const std::string bad[] = {
        "",
        "{}",
        "{\"commands\":{}}",
        "{\"commands\":[]} x",
        "{\"commands\":[],\"commands\":[]}",
        "{\"company_name\":5,\"commands\":[]}",
        json::dump(Json{{"commands", {company_string}}}),
        json::dump(Json{{"commands", {command_json(), version256}}}),
        json::dump(Json{{"commands", {version_negative}}}),
        json::dump(Json{{"commands", {float_branch}}}),
        json::dump(Json{{"commands", {no_envelope}}}),
        "[null,[],1]",
    };
    for (const auto& body : bad) {
        cloud().route("POST", "/station-agent/sync", CloudReply::text(200, body));
        auto r = run(sync(env(), "st-1", "K"));
        ASSERT_FALSE(r.has_value()) << body;
        // The message is the same for every kind of bad body, so a caller cannot tell from it
        // which field was wrong.
        EXPECT_EQ(r.error().message(), "error decoding response body") << body;
    }
}

TEST_F(StationAgentTest, ClaimPostsWithoutBodyToTheEncodedCommandPath) {
    Json answer = {{"command", command_json()}};
    cloud().route("POST", std::string("/station-agent/commands/") + kCommandId + "/claim",
                  CloudReply::json(200, answer));
    auto r = run(claim(env(), "st-1", kCommandId));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(r->command_id, kCommandId);

    // The slashes and the space are encoded, so "a/../b c" stays a single segment and the dots
    // between the slashes do not climb the path. The answer still names kCommandId; only the path
    // matters here.
    cloud().route("POST", "/station-agent/commands/a%2F..%2Fb%20c/claim", CloudReply::json(200, answer));
    auto odd = run(claim(env(), "st-1", "a/../b c"));
    EXPECT_TRUE(odd.has_value()) << odd.error().chain_text();

    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A claim has no body, so it sends Content-Length: 0 and no Content-Type.
    EXPECT_EQ(reqs[0].raw, std::string("POST /station-agent/commands/") + kCommandId +
                               "/claim HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud().port()) +
                               "\r\nAccept: */*\r\nx-station-id: st-1\r\nx-station-key: station-key\r\n"
                               "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(reqs[1].path, "/station-agent/commands/a%2F..%2Fb%20c/claim");
}

TEST_F(StationAgentTest, CommandIdsThatAreNotOneSegmentAreRefused) {
    // Encoding cannot help with these. Dots are not escaped, and a segment of one or two dots is a
    // step within the path, while an empty id leaves no segment at all. They are refused before a
    // request is made.
    for (std::string id : {"", ".", ".."}) {
        auto c = run(claim(env(), "st-1", id));
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().message(), "invalid path parameter");
        auto d = run(complete(env(), "st-1", id, "succeeded", std::nullopt, std::nullopt, std::nullopt));
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().message(), "invalid path parameter");
    }
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(StationAgentTest, CompleteAlwaysSendsFourSortedKeysAndIgnoresTheAnswer) {
    const std::string path = std::string("/station-agent/commands/") + kCommandId + "/complete";
    // Success depends on the status alone: the 204 has no body and the 200 has one that is not
    // JSON, yet both completions succeed.
    cloud().route("POST", path, std::vector<CloudReply>{CloudReply::text(204), CloudReply::text(200, "not json")});
    auto none = run(complete(env(), "st-1", kCommandId, "cancelled", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(none.has_value()) << none.error().chain_text();
    Json details = {{"stage", "transport"}, {"code", "connection_refused"}, {"certainty", "not_sent"}};
    // The keys are given out of order at both levels, z before a and y before b, and must arrive
    // sorted at each.
    auto full = run(complete(env(), "st-1", kCommandId, "failed", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}},
                             std::string("connection_refused"), details));
    EXPECT_TRUE(full.has_value()) << full.error().chain_text();

    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Absent values are sent as null, not left out, so the cloud finds the same four keys whatever
    // the outcome.
    EXPECT_EQ(reqs[0].body, "{\"diagnostic\":null,\"error\":null,\"result\":null,\"status\":\"cancelled\"}");
    EXPECT_EQ(reqs[1].body,
              "{\"diagnostic\":{\"certainty\":\"not_sent\",\"code\":\"connection_refused\",\"stage\":\"transport\"},"
              "\"error\":\"connection_refused\",\"result\":{\"a\":{\"b\":3,\"y\":2},\"z\":1},\"status\":\"failed\"}");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].header("x-station-key"), "station-key");
}

TEST_F(StationAgentTest, RejectionsNameTheirOperation) {
    cloud().route("POST", "/station-agent/sync", CloudReply::json(500, {{"error", "sync_down"}}));
    cloud().route("POST", std::string("/station-agent/commands/") + kCommandId + "/claim", CloudReply::text(404));
    cloud().route("POST", std::string("/station-agent/commands/") + kCommandId + "/complete",
                  CloudReply::json(409, {{"error", "already_completed"}}));
    auto s = run(sync(env(), "st-1", "K"));
    auto c = run(claim(env(), "st-1", kCommandId));
    auto d = run(complete(env(), "st-1", kCommandId, "succeeded", std::nullopt, std::nullopt, std::nullopt));
    // All three must have failed before their errors are read below.
    ASSERT_FALSE(s || c || d);
    // Each call puts its own name in front: station_sync, command_claim, command_completion. The
    // claim's 404 has no body to give a code, so it shows http_error.
    EXPECT_EQ(s.error().message(), "station_sync rejected (500 Internal Server Error: sync_down)");
    EXPECT_EQ(c.error().message(), "command_claim rejected (404 Not Found: http_error)");
    EXPECT_EQ(d.error().message(), "command_completion rejected (409 Conflict: already_completed)");
}

TEST_F(StationAgentTest, RedirectIsARejectionAndIsNotFollowed) {
    CloudReply moved = CloudReply::text(307);
    moved.headers = {{"Location", "/station-agent/sync2"}};
    cloud().route("POST", "/station-agent/sync", moved);
    // This target would answer with a valid, empty command list. If the redirect were followed,
    // sync would succeed and the log would hold two requests.
    cloud().route("POST", "/station-agent/sync2", CloudReply::json(200, {{"commands", Json::array()}}));
    auto s = run(sync(env(), "st-1", "K"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "station_sync rejected (307 Temporary Redirect: http_error)");
    EXPECT_EQ(cloud().requests().size(), 1u);
}

TEST_F(StationAgentTest, NothingIsSentWithoutAUsableStationKeyOrId) {
    auto s = run(sync(env(), "st-unknown", "K"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "secure store read failed");
    // A store that fails gives the same message as a key that is not there; the store's own text
    // does not show in it.
    store_->fail_with("keychain locked");
    auto c = run(claim(env(), "st-1", kCommandId));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "secure store read failed");
    // Lifts the failure so that the keys for the next two cases can be stored.
    store_->fail_with(std::nullopt);
    // A key is stored under this id so that the lookup succeeds and the header check is what
    // refuses it. Sent as it is, the line break would end the header and start a new one.
    set_key("station:st\r\nx", "k");
    auto injected = run(sync(env(), "st\r\nx", "K"));
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().message(), "invalid value for header `x-station-id`");
    // The same check guards the key. The message names the header but does not repeat the value.
    set_key("station:st-2", "key\nwith-newline");
    auto bad_key = run(sync(env(), "st-2", "K"));
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().message(), "invalid value for header `x-station-key`");
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(StationAgentTest, TransportFailuresComeBackUnchanged) {
    // The compiled-in roots alone do not know the local cloud's CA.
    overrides_.reset();
    cloud().route("POST", "/station-agent/sync", CloudReply::json(200, {{"commands", Json::array()}}));
    auto untrusted = run(sync(env(), "st-1", "K"));
    ASSERT_FALSE(untrusted.has_value());
    // The typed payload survives the trip through sync, so a caller can tell a certificate failure
    // from a timeout without reading the text.
    ASSERT_NE(untrusted.error().payload<curl::TransferError>(), nullptr);
    EXPECT_TRUE(untrusted.error().payload<curl::TransferError>()->peer_verification_failed());
    // Verification fails during the TLS handshake, before the request with the station key is
    // written.
    EXPECT_TRUE(cloud().requests().empty());

    CloudReply hang;
    hang.hang = true;
    cloud().route("POST", "/station-agent/sync", hang);
    // Brings back the local CA that the reset above removed; without it this call would fail on
    // the certificate again and not reach the 300 ms limit.
    override_client({testing::local_cloud().ca_pem(), std::nullopt, std::chrono::milliseconds(300)});
    auto slow = run(sync(env(), "st-1", "K"));
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().payload<curl::TransferError>()->timed_out()) << slow.error().message();
    // Only the start is compared, as the rest of the text comes from the transfer itself.
    EXPECT_TRUE(slow.error().message().starts_with("error sending request: ")) << slow.error().message();
}

// Commands claimed and completed while the cloud closes connections idle
// longer than X; the station's limit for a POST on a kept connection is
// 3 s. Each command waits `gap` between its claim and its completion. Time
// runs five times faster than in life.
TEST_F(StationAgentTest, EveryCompletionArrivesOnceWhenTheCloudClosesIdleConnections) {
    constexpr double kSpeed = 5;
    // The station's own idle limit shrinks by the same factor as the cloud's, from 3 s to 600 ms.
    // Scaling only one of them would change which side gives up the connection first.
    override_client({testing::local_cloud().ca_pem(), std::nullopt, std::nullopt,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kPostReuseIdle / kSpeed), std::nullopt});
    struct Case {
        double idle_close;  // X, in seconds of life
        // Whether the close reaches the station before its next request. If it does not, only the
        // station's own limit keeps that request off a dying connection.
        bool seen;
        std::vector<double> gaps;  // in seconds of life
    };
    // With X at 1 s and a gap of 2 s the station is within its 3 s limit, and the close it has
    // seen makes it reconnect. With X at 5 s and a gap of 4 s the connection is still open, but
    // the station leaves it because 4 is over 3.
    const Case cases[] = {
        // Under the limit: the close reaches the station before its next
        // request, which then takes a new connection.
        {1, true, {0, 2, 4}},
        // Over it, and the close crosses the request: the worst case.
        {5, false, {0, 4, 6}},
        {30, false, {0, 4, 31}},
    };
    // Runs on across the cases, so each id and path is used once and the counts below belong to a
    // single round.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("idle close after " + std::to_string(c.idle_close) + " s, " + (c.seen ? "seen" : "unseen"));
        cloud().clear();
        cloud().idle_close(c.idle_close / kSpeed, c.seen);
        for (double gap : c.gaps) {
            const std::string id = "command-" + std::to_string(++n);
            const std::string path = "/station-agent/commands/" + id;
            cloud().route("POST", path + "/claim", CloudReply::json(200, {{"command", command_json(id)}}));
            cloud().route("POST", path + "/complete", CloudReply::text(204));
            auto claimed = run(claim(env(), "st-1", id));
            ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
            // A real sleep, since the connections age in real time. The gaps add up to 51 s of
            // life, a little over 10 s here.
            std::this_thread::sleep_for(std::chrono::duration<double>(gap / kSpeed));
            auto done = run(complete(env(), "st-1", id, "succeeded", Json::object(), std::nullopt, std::nullopt));
            EXPECT_TRUE(done.has_value()) << "gap " << gap << " s: " << done.error().message();
            // Only a completion right after its claim goes on the claim's
            // connection.
            auto claims = requests_to(path + "/claim");
            auto completions = requests_to(path + "/complete");
            ASSERT_EQ(claims.size(), 1u);
            // Exactly one: the completion was neither lost with a closing connection nor sent a
            // second time.
            ASSERT_EQ(completions.size(), 1u) << "gap " << gap << " s";
            // Checks both directions: without a gap the connection must be reused, and with one it
            // must be a different connection.
            EXPECT_EQ(completions[0].connection == claims[0].connection, gap == 0) << "gap " << gap << " s";
        }
        EXPECT_EQ(cloud().idle_drops(), 0);
    }
}

}  // namespace
}  // namespace zelmorant::cloud
