/*
 * Runs the steps by which a station gets its credentials, against a local cloud whose replies each
 * test sets by route. The flow under test is begin, which stores two secrets and posts their
 * hashes, then wait_for_authorization, which polls with the provisioning secret, then me, which
 * identifies the station by its key. These steps are joined by the credential store, so tests of
 * the later ones put the secret there by hand instead of running begin first. Waits take their
 * time from a FakeClock, which lets minutes of polling pass at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/client.hpp"
#include "cloud/provisioning.hpp"
#include "cloud/test_seam.hpp"
#include "common/runtime.hpp"
#include "credentials/credentials.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::cloud {
namespace {

using testing::CloudReply;

constexpr const char* kStationId = "0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
constexpr const char* kStartPath = "/station-provisioning/start";

// A monotonic clock that only moves when the wait sleeps.
struct FakeClock {
    time::Instant now{};
    // How far a sleep moves the clock, whatever duration was asked for. The default equals the
    // poll interval, so fake time runs true; the limit tests set larger steps to get near the
    // limit in few polls.
    std::chrono::steady_clock::duration step = kAuthorizationPollInterval;
    // The durations the wait asked for, in order; an empty list means that it ended without a
    // second poll.
    std::vector<std::chrono::steady_clock::duration> sleeps;
};

// Advances the clock by its step, not by d, and finishes without suspending. The task holds a bare
// pointer, so the clock must outlive it.
runtime::Task<void> fake_sleep(FakeClock* clock, std::chrono::steady_clock::duration d) {
    clock->sleeps.push_back(d);
    clock->now += clock->step;
    co_return;
}

// Both functions hold the clock by reference: a change to its step after this call still takes
// effect, and the clock must outlive the wait.
PollTiming timing_of(FakeClock& clock) {
    return PollTiming{[&clock] { return clock.now; },
                      [&clock](std::chrono::steady_clock::duration d) { return fake_sleep(&clock, d); }};
}

class ProvisioningTest : public testing::CloudStationFixture {
protected:
    ProvisioningTest() : env_{cloud().url(), "https://app.example.test"} {}

    // Without a company id the key is left out altogether. That differs from a null one, which
    // WaitEndings has to build by hand.
    static CloudReply status(const std::string& text, std::optional<std::int64_t> empresa = std::nullopt) {
        json::Json body{{"status", text}};
        if (empresa) body["empresa"] = *empresa;
        return CloudReply::json(200, body);
    }
    // Takes the id already percent-encoded, so a test spells out the path it expects instead of
    // encoding it in code.
    static std::string status_path(const std::string& encoded_id) {
        return "/station-provisioning/" + encoded_id + "/status";
    }

    config::Environment env_;
};

TEST_F(ProvisioningTest, BeginCreatesSecretsAndSendsTheirHashes) {
    // Replies listed for one route are given out in order, one per request: the first begin gets
    // the 200, the second the 201. Both count as success, and the extra key is ignored.
    cloud().route("POST", kStartPath,
                  {CloudReply::json(200, {{"request_id", "req-1"}, {"extra", true}}),
                   CloudReply::json(201, {{"request_id", "req-2"}})});
    auto first = run(begin(env_, kStationId, std::string(kStationName)));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "req-1");

    auto station_key = credentials::get_blocking(station_key_account(kStationId));
    auto provisioning_secret = credentials::get_blocking(provisioning_account(kStationId));
    ASSERT_TRUE(station_key);
    ASSERT_TRUE(provisioning_secret);
    EXPECT_EQ(station_key->size(), 43u);
    EXPECT_EQ(provisioning_secret->size(), 43u);
    // The two secrets must be separate values, because the provisioning one is deleted once the
    // station is authorised while the station key stays in use.
    EXPECT_NE(*station_key, *provisioning_secret);

    // Written out as text so that the field order is checked along with the values. The hashes are
    // computed from what the store holds, which ties the secrets kept to the ones announced.
    const std::string expected_body = std::string(R"({"station_id":")") + kStationId +
                                      R"(","nombre":"Zelmorant Station","plataforma":"macos","credential_hash":")" +
                                      hash(*station_key) + R"(","provisioning_secret_hash":")" +
                                      hash(*provisioning_secret) + R"("})";
    auto sent = requests_to(kStartPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, expected_body);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // The start request carries none of the identifying headers; the station makes itself known by
    // its id and the hashes in the body.
    for (const char* h : {"x-station-id", "x-station-key", "x-provisioning-secret"})
        EXPECT_FALSE(sent[0].header(h)) << h;
    // Searches the whole body, so a plain secret would be found in any field.
    EXPECT_EQ(sent[0].body.find(*station_key), std::string::npos);
    EXPECT_EQ(sent[0].body.find(*provisioning_secret), std::string::npos);

    // Again: the same secrets and hashes, a new request.
    auto second = run(begin(env_, kStationId, std::string(kStationName)));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "req-2");
    EXPECT_EQ(*credentials::get_blocking(station_key_account(kStationId)), *station_key);
    EXPECT_EQ(*credentials::get_blocking(provisioning_account(kStationId)), *provisioning_secret);
    sent = requests_to(kStartPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, expected_body);
    // Still one entry per account: the second begin reused the stored secrets and added nothing.
    EXPECT_EQ(store_->size(), 2u);
}

// A rejection's message is built from the operation, the status and the "error" code in the body.
// The 429 carries rate_limited and shows it, while the 500 has no body and falls back to
// http_error. A 200 without a string request_id is a decoding error instead.
TEST_F(ProvisioningTest, BeginFailures) {
    struct Case {
        std::string name;
        CloudReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"rate limited", CloudReply::json(429, {{"error", "rate_limited"}}),
         "provisioning_start rejected (429 Too Many Requests: rate_limited)"},
        {"server error", CloudReply{500, "", {}, 0, false},
         "provisioning_start rejected (500 Internal Server Error: http_error)"},
        {"no request id", CloudReply::json(200, {{"id", "x"}}), "error decoding response body"},
        {"request id not a string", CloudReply::json(200, {{"request_id", 7}}), "error decoding response body"},
        {"empty body", CloudReply{200, "", {}, 0, false}, "error decoding response body"},
    };
    for (const auto& c : cases) {
        cloud().clear();
        cloud().route("POST", kStartPath, c.reply);
        auto r = run(begin(env_, kStationId, std::string(kStationName)));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }

    // The cloud cannot be reached.
    config::Environment unreachable{"https://127.0.0.1:1", env_.web_base_url};
    auto r = run(begin(unreachable, kStationId, std::string(kStationName)));
    ASSERT_FALSE(r);
    // No reply came, so there is no status to show and the message is only the name of the step.
    EXPECT_EQ(r.error().message(), "start provisioning");
}

TEST_F(ProvisioningTest, BeginKeyStoreFailureSendsNothing) {
    cloud().route("POST", kStartPath, CloudReply::json(200, {{"request_id", "req-1"}}));
    // The route above would answer, so an empty request log shows that begin stops at the store.
    // Hashes sent for secrets that were not kept would be of no use to the station later.
    store_->fail_with("keyring locked");
    auto r = run(begin(env_, kStationId, std::string(kStationName)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "keyring locked");
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(ProvisioningTest, WaitPollsUntilAuthorized) {
    ASSERT_TRUE(credentials::set_blocking(provisioning_account(kStationId), "prov-secret"));
    // An id from the cloud that is not a plain path segment.
    const std::string id = "r 1/../x?y";
    // The space becomes %20, each slash %2F and the question mark %3F, while the dots stay.
    // Unencoded, the slashes would add path segments and the question mark would start a query.
    const std::string path = status_path("r%201%2F..%2Fx%3Fy");
    // Pending, a 500, an unknown status and a redirect all leave the wait polling. The company id
    // 5 sent with waiting_for_admin is not taken, since an id counts only with "authorized"; the
    // result is 77.
    cloud().route("GET", path,
                  {status("pending"), CloudReply{500, "", {}, 0, false}, status("waiting_for_admin", 5),
                   CloudReply{302, "", {{"Location", "/elsewhere"}}, 0, false}, status("authorized", 77)});
    FakeClock clock;
    auto r = run(wait_for_authorization(env_, kStationId, id, timing_of(clock)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 77);

    auto polls = cloud().requests();
    ASSERT_EQ(polls.size(), 5u);
    for (const auto& p : polls) {
        EXPECT_EQ(p.method, "GET");
        // The same path on every poll also shows that the redirect to /elsewhere was not followed.
        EXPECT_EQ(p.path, path);
        EXPECT_EQ(p.header("x-provisioning-secret"), "prov-secret");
        EXPECT_TRUE(p.body.empty());
    }
    // Five polls have four sleeps between them: the first poll goes out at once, and nothing is
    // slept after the answer that ends the wait.
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::steady_clock::duration>(4, std::chrono::seconds(2)));
    // The secret is gone once authorised.
    EXPECT_FALSE(*credentials::get_optional_blocking(provisioning_account(kStationId)));
}

// Answers that end the wait with an error. A 4xx is final, unlike the 500 that is polled through
// above, and so is a 200 that cannot be decoded.
TEST_F(ProvisioningTest, WaitEndings) {
    struct Case {
        std::string name;
        std::vector<CloudReply> replies;
        std::string message;
        // Deletion goes with the status "authorized", even if the company is then missing. An id
        // of the wrong type fails earlier, in decoding, so there the secret stays.
        bool secret_deleted;
        std::size_t polls;
    };
    const std::vector<Case> cases = {
        {"denied", {status("pending"), status("denied")}, "authorization unavailable", false, 2},
        {"expired", {status("expired", 3)}, "authorization unavailable", false, 1},
        {"authorized without company", {status("authorized")}, "authorized company missing", true, 1},
        {"authorized with null company",
         {CloudReply::json(200, {{"status", "authorized"}, {"empresa", nullptr}})},
         "authorized company missing",
         true,
         1},
        {"not found",
         {status("pending"), CloudReply{404, "", {}, 0, false}},
         "provisioning_status rejected (404 Not Found: http_error)",
         false,
         2},
        {"forbidden with a code",
         {CloudReply::json(403, {{"error", "secret_mismatch"}})},
         "provisioning_status rejected (403 Forbidden: secret_mismatch)",
         false,
         1},
        {"unreadable answer", {CloudReply::json(200, {{"status", 1}})}, "error decoding response body", false, 1},
        {"company id not an integer",
         {CloudReply::json(200, {{"status", "authorized"}, {"empresa", "7"}})},
         "error decoding response body",
         false,
         1},
    };
    for (const auto& c : cases) {
        cloud().clear();
        // Stored anew for each case, because the authorised ones delete it.
        ASSERT_TRUE(credentials::set_blocking(provisioning_account(kStationId), "prov-secret"));
        cloud().route("GET", status_path("req-9"), c.replies);
        FakeClock clock;
        auto r = run(wait_for_authorization(env_, kStationId, "req-9", timing_of(clock)));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(cloud().requests().size(), c.polls) << c.name;
        EXPECT_EQ(!*credentials::get_optional_blocking(provisioning_account(kStationId)), c.secret_deleted) << c.name;
    }
}

TEST_F(ProvisioningTest, WaitNeverPollsAtOrAfterTheLimit) {
    ASSERT_TRUE(credentials::set_blocking(provisioning_account(kStationId), "prov-secret"));
    cloud().route("GET", status_path("req-9"), status("pending"));

    // Polls at 0 s and 598 s; at 600 s the wait ends without a third.
    FakeClock clock;
    clock.step = std::chrono::seconds(598);
    auto timing = timing_of(clock);
    int sleeps = 0;
    // One fixed step cannot make two different jumps, so this sleep sets the step before each
    // advance: 0 to 598 s, then 598 to 600 s.
    timing.sleep = [&clock, &sleeps](std::chrono::steady_clock::duration d) {
        clock.step = ++sleeps == 1 ? std::chrono::seconds(598) : std::chrono::seconds(2);
        return fake_sleep(&clock, d);
    };
    auto r = run(wait_for_authorization(env_, kStationId, "req-9", timing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "authorization expired");
    EXPECT_EQ(cloud().requests().size(), 2u);

    // Just before the limit a poll still goes out.
    cloud().clear();
    cloud().route("GET", status_path("req-9"), status("pending"));
    FakeClock near;
    // Polls go out at 0 s and 599 s; the next sleep ends at 1198 s, past the limit, so there are
    // again two.
    near.step = std::chrono::seconds(599);
    r = run(wait_for_authorization(env_, kStationId, "req-9", timing_of(near)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "authorization expired");
    EXPECT_EQ(cloud().requests().size(), 2u);
}

// The secret is read before the first poll, so its absence ends the wait with no request made.
TEST_F(ProvisioningTest, WaitWithoutSecretSendsNothing) {
    FakeClock clock;
    auto r = run(wait_for_authorization(env_, kStationId, "req-9", timing_of(clock)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "secure store read failed");
    EXPECT_TRUE(cloud().requests().empty());
}

// A cloud that cannot be reached ends the wait on the first poll, whereas a 500 would be polled
// again. The secret stays in the store.
TEST_F(ProvisioningTest, WaitTransportFailureEndsIt) {
    ASSERT_TRUE(credentials::set_blocking(provisioning_account(kStationId), "prov-secret"));
    config::Environment unreachable{"https://127.0.0.1:1", env_.web_base_url};
    FakeClock clock;
    auto r = run(wait_for_authorization(unreachable, kStationId, "req-9", timing_of(clock)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_TRUE(*credentials::get_optional_blocking(provisioning_account(kStationId)));
}

TEST_F(ProvisioningTest, Me) {
    ASSERT_TRUE(credentials::set_blocking(station_key_account(kStationId), "station-secret"));
    // Four replies for four calls of me: the first is read below, the other three by the loop,
    // whose expected messages must keep this order.
    cloud().route("GET", "/station-agent/me",
                  {CloudReply::json(200, {{"empresa", {{"nombre", "  Café Ñandú  "}, {"id", 4}}}, {"x", 1}}),
                   CloudReply::json(200, {{"empresa", nullptr}}), CloudReply::json(200, {{"nombre", "x"}}),
                   CloudReply::json(401, {{"error", "station_unknown"}})});
    auto me1 = run(me(env_, kStationId));
    ASSERT_TRUE(me1) << me1.error().message();
    // The name comes back with its outer spaces, untrimmed.
    EXPECT_EQ(me1->empresa.nombre, "  Café Ñandú  ");
    auto sent = cloud().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("x-station-id"), kStationId);
    EXPECT_EQ(sent[0].header("x-station-key"), "station-secret");

    for (const char* expected : {"error decoding response body", "error decoding response body",
                                 "station_identity rejected (401 Unauthorized: station_unknown)"}) {
        auto r = run(me(env_, kStationId));
        ASSERT_FALSE(r) << expected;
        EXPECT_EQ(r.error().message(), expected);
    }

    // Without a station key nothing is sent.
    cloud().clear();
    ASSERT_TRUE(credentials::delete_blocking(station_key_account(kStationId)));
    auto r = run(me(env_, kStationId));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "secure store read failed");
    EXPECT_TRUE(cloud().requests().empty());
}

TEST(AuthorizationUrl, RequestIdIsOneQueryValue) {
    config::Environment env{"https://api.example.test", "https://app.example.test"};
    EXPECT_EQ(authorization_url(env, "3f2c9a1e-0000-4000-8000-00000000abcd"),
              "https://app.example.test/station/authorize?request_id=3f2c9a1e-0000-4000-8000-00000000abcd");
    // Reserved characters are escaped so that the id cannot add a parameter or a fragment: &
    // becomes %26 and # becomes %23. A space is %20, not a plus sign, and é is escaped as its two
    // UTF-8 bytes.
    EXPECT_EQ(authorization_url(env, "a&b=c #d/é"),
              "https://app.example.test/station/authorize?request_id=a%26b%3Dc%20%23d%2F%C3%A9");
}

// The fields come out in the order shown, which is not alphabetical, so to_json must keep the
// order in which they are added.
TEST(StartRequest, FieldOrder) {
    StartRequest r{"s", "n", "macos", "h1", "h2"};
    EXPECT_EQ(
        json::dump(r.to_json()),
        R"({"station_id":"s","nombre":"n","plataforma":"macos","credential_hash":"h1","provisioning_secret_hash":"h2"})");
}

}  // namespace
}  // namespace zelmorant::cloud
