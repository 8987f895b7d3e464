/*
 * Exercises the cloud HTTP client from its plain helpers up to real HTTPS exchanges. The first
 * tests feed literal strings and responses to the code filter, the error builder, the hash and
 * secret functions and the path encoder, and need no routes. The fixture tests register replies on
 * a local cloud, run a request to its end and then read back what the cloud recorded, including
 * which connection carried it. Routes, and the station key where a request is authenticated, have
 * to be in place before the send.
 */
#include <gtest/gtest.h>

#include <set>

#include "cloud/client.hpp"
#include "common/reporting.hpp"
#include "lib/curl/root_certificates.hpp"
#include "lib/openssl/certificate_store.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::cloud {
namespace {

using testing::CloudReply;

// Acceptance is all or nothing: one character outside the permitted set replaces the whole text
// with http_error, so " padded" is not trimmed and the two UTF-8 bytes of ñ are not escaped.
TEST(SafeCodeTest, AcceptsOnlyShortPlainCodes) {
    // The longest code that passes. With 80 characters the text comes back unchanged, with 81 it
    // becomes http_error instead of being cut to length.
    const std::string eighty(80, 'a');
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"rate_limited", "rate_limited"},
        {"Mixed.Case:09-_x", "Mixed.Case:09-_x"},
        {eighty, eighty},
        {std::string(81, 'a'), "http_error"},
        {"", "http_error"},
        {"has blank", "http_error"},
        {" padded", "http_error"},
        {"ni\xc3\xb1o", "http_error"},
        {"slash/no", "http_error"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_code(c.text), c.expected) << c.text;
}

// The body contributes a code only when it is a JSON object with a single error member holding a
// string that safe_code keeps. A repeated error key gives the fallback, not the first or last
// value, and other members such as detail stay out of the message. A status without a standard
// phrase, here 499, still yields a complete message.
TEST(HttpErrorTest, MessageCarriesOperationStandardPhraseAndCode) {
    struct Case {
        long status;
        std::string body;
        std::string expected;
    } cases[] = {
        {404, "", "command_claim rejected (404 Not Found: http_error)"},
        {500, "not json", "command_claim rejected (500 Internal Server Error: http_error)"},
        {400, "[\"error\"]", "command_claim rejected (400 Bad Request: http_error)"},
        {400, "{\"error\":5}", "command_claim rejected (400 Bad Request: http_error)"},
        {400, "{\"error\":null}", "command_claim rejected (400 Bad Request: http_error)"},
        {400, "{\"error\":{\"code\":\"x\"}}", "command_claim rejected (400 Bad Request: http_error)"},
        {400, "{\"error\":\"a b\"}", "command_claim rejected (400 Bad Request: http_error)"},
        {400, "{\"error\":\"\"}", "command_claim rejected (400 Bad Request: http_error)"},
        {400, "{\"error\":\"x\",\"error\":\"y\"}", "command_claim rejected (400 Bad Request: http_error)"},
        {429, "{\"error\":\"Rate_Limited.1\",\"detail\":\"later\"}",
         "command_claim rejected (429 Too Many Requests: Rate_Limited.1)"},
        {418, "{}", "command_claim rejected (418 I'm a teapot: http_error)"},
        {499, "{}", "command_claim rejected (499 <unknown status code>: http_error)"},
        {302, "", "command_claim rejected (302 Found: http_error)"},
    };
    for (const auto& c : cases) {
        Error e = http_error(Response{c.status, c.body}, "command_claim");
        EXPECT_EQ(e.message(), c.expected) << c.body;
        // A single entry means that a body which failed to parse leaves no underlying cause in the
        // error.
        EXPECT_EQ(e.chain().size(), 1u);
        // The parentheses hold the status too, so the shared reduction never
        // takes them for a code.
        EXPECT_EQ(sanitized_error_code(e.message()), "operation_failed");
    }
}

TEST(HashAndSecretTest, Forms) {
    // The well-known SHA-256 digests of empty input and of "abc" in lower-case hex. Empty input is
    // hashed like any other, not refused.
    EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string s = secret();
        // 32 bytes take 43 characters in unpadded base64url: 256 bits at 6 bits per character,
        // rounded up. The alphabet check below also rules out "=", "+" and "/".
        ASSERT_EQ(s.size(), 43u);
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(s);
    }
    // The set drops duplicates, so a size of 20 shows that no two of the 20 calls returned the
    // same secret.
    EXPECT_EQ(seen.size(), 20u);
}

// Escaping the slashes keeps "a/../b" a single segment, so its inner dots cannot act as a step to
// the parent. Dots themselves are not escaped, which is why "." and ".." have to be refused, while
// "..." has no special meaning in a path and passes.
TEST(PathSegmentTest, EncodesOneSegmentAndRefusesDotSegments) {
    EXPECT_EQ(path_segment("5f0c9a52-1b7e-4c55-8f0d-2a9e3c4b6d71").value(), "5f0c9a52-1b7e-4c55-8f0d-2a9e3c4b6d71");
    EXPECT_EQ(path_segment("a/../b").value(), "a%2F..%2Fb");
    EXPECT_EQ(path_segment("?x=1#f").value(), "%3Fx%3D1%23f");
    EXPECT_EQ(path_segment("...").value(), "...");
    for (std::string bad : {"", ".", ".."}) {
        auto r = path_segment(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "invalid path parameter");
    }
}

TEST(ClientSettingsTest, RealConstantsAndCompiledInRoots) {
    auto s = client_settings();
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(s.total_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.post_reuse_idle, std::chrono::seconds(3));
    // 128 shifted left by 20 is 134217728 bytes, the figure that the over-long answer test expects
    // in its error message.
    EXPECT_EQ(s.max_body, std::size_t{128} << 20);
    // Every compiled-in root, parsed once: each client gets the same store.
    auto pem = curl::root_certificates();
    std::size_t certificates = 0;
    // Counts the PEM headers. The search resumes one character after the last hit, since starting
    // at the hit itself would find the same header forever.
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++certificates;
    ASSERT_NE(s.trusted_roots, nullptr);
    EXPECT_EQ(s.trusted_roots->size(), certificates);
    // Compares pointers, not contents: a second call has to hand out the same store object.
    EXPECT_EQ(client_settings().trusted_roots, s.trusted_roots);
    {
        // The extra CA is added to the compiled-in roots and does not replace them, hence one
        // certificate more. The total time-out is left unset and so keeps its 10 seconds. The
        // override ends with this block.
        test_seam::ScopedClientOverrides o(
            {testing::local_cloud().ca_pem(), std::chrono::milliseconds(7), std::nullopt});
        auto t = client_settings();
        ASSERT_NE(t.trusted_roots, nullptr);
        EXPECT_EQ(t.trusted_roots->size(), certificates + 1);
        EXPECT_EQ(client_settings().trusted_roots, t.trusted_roots);
        EXPECT_EQ(t.connect_timeout, std::chrono::milliseconds(7));
        EXPECT_EQ(t.total_timeout, std::chrono::seconds(10));
    }
    // Once the override is gone the original store object returns, not an equal one parsed again.
    EXPECT_EQ(client_settings().trusted_roots, s.trusted_roots);
}

class ClientTest : public testing::CloudStationFixture {};

// The parameters are values, so the coroutine owns them while it is suspended. If the request
// cannot be built, its error is returned before anything is sent.
runtime::Task<Result<Response>> send_authenticated(Client http, std::string base_url, std::string station_id,
                                                   std::string path) {
    auto request = co_await authenticated(std::move(http), std::move(base_url), std::move(station_id), std::move(path));
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await request->send();
}

TEST_F(ClientTest, AuthenticatedAddsStationHeadersInOrder) {
    // The account name is "station:" followed by the station id, so it must match the "st-1"
    // passed to the request below.
    set_key("station:st-1", "station-secret");
    cloud().route("POST", "/station-agent/x", CloudReply::text(204));
    auto http = client();
    ASSERT_TRUE(http.has_value());
    auto response = run(send_authenticated(*http, env().api_base_url, "st-1", "/station-agent/x"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 204);
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The whole list is compared, so an added, missing or reordered header fails the test.
    // Content-Length is expected even though no body was set.
    EXPECT_EQ(reqs[0].header_names(),
              (std::vector<std::string>{"Host", "Accept", "x-station-id", "x-station-key", "Content-Length"}));
    EXPECT_EQ(reqs[0].header("x-station-id"), "st-1");
    EXPECT_EQ(reqs[0].header("x-station-key"), "station-secret");
}

TEST_F(ClientTest, MissingStationKeyBuildsNoRequest) {
    auto http = client();
    ASSERT_TRUE(http.has_value());
    auto response = run(send_authenticated(*http, env().api_base_url, "st-1", "/station-agent/x"));
    ASSERT_FALSE(response.has_value());
    // No key was stored for "st-1", and that absence surfaces as a failed read. The empty request
    // log then shows that the failure came before the send.
    EXPECT_EQ(response.error().message(), "secure store read failed");
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(ClientTest, OneClientServesSeveralRequests) {
    // A route given a list answers with its entries in turn, so the two bodies tell the first
    // answer from the second.
    cloud().route("GET", "/a", std::vector<CloudReply>{CloudReply::text(200, "1"), CloudReply::text(200, "2")});
    auto http = client();
    ASSERT_TRUE(http.has_value());
    auto first = run(http->get(env().api_base_url + "/a").send());
    auto second = run(http->get(env().api_base_url + "/a").send());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "1");
    EXPECT_EQ(second->body, "2");
}

// Each call builds its own client, as the endpoint operations do.
TEST_F(ClientTest, CallsReuseOneTlsConnection) {
    set_key("station:st-1", "station-secret");
    cloud().route("POST", "/station-agent/x", CloudReply::text(204));
    cloud().route("GET", "/g", CloudReply::text(200, "g"));
    auto call = [&](bool post) -> Result<Response> {
        // The client is local to the lambda and gone when it returns, so a connection that lives
        // on to the next call has to be held outside it.
        auto http = client();
        if (!http) return fail(http.error());
        if (!post) return run(http->get(env().api_base_url + "/g").send());
        return run(send_authenticated(*http, env().api_base_url, "st-1", "/station-agent/x"));
    };
    ASSERT_TRUE(call(true).has_value());
    // Taken after the first call, so the connection opened for it is already counted and the next
    // two calls must add none.
    const auto connections = cloud().connections().size();
    ASSERT_TRUE(call(false).has_value());
    ASSERT_TRUE(call(true).has_value());
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);
    EXPECT_EQ(reqs[2].connection, reqs[0].connection);
    EXPECT_EQ(cloud().connections().size(), connections);
}

TEST_F(ClientTest, AConnectionTheCloudClosedBetweenCallsIsReplaced) {
    cloud().route("GET", "/g", CloudReply::text(200, "g"));
    cloud().route("POST", "/p", CloudReply::text(200, "p"));
    auto http = client();
    ASSERT_TRUE(http.has_value());
    ASSERT_TRUE(run(http->get(env().api_base_url + "/g").send()).has_value());
    // The client is left with a connection that the other side has closed. The POST must travel on
    // a new one and succeed without the caller sending it again.
    cloud().drop_connections();
    auto post = run(client()->post(env().api_base_url + "/p").json(json::Json::object()).send());
    ASSERT_TRUE(post.has_value()) << post.error().message();
    EXPECT_EQ(post->body, "p");
    auto reqs = cloud().requests();
    // One GET and one POST: replacing the connection did not deliver the POST twice.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].connection, reqs[0].connection);
}

// The client's own limit: a body declared one byte past 128 MiB fails
// before it is read.
TEST_F(ClientTest, AnswerLongerThanTheLargestDocumentFailsUnread) {
    CloudReply huge = CloudReply::text(200);
    huge.body_size = kMaxResponseBody + 1;
    cloud().route("GET", "/huge", huge);
    auto http = client();
    ASSERT_TRUE(http.has_value());
    auto r = run(http->get(env().api_base_url + "/huge").send());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "error sending request: response body larger than 134217728 bytes");
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Some bytes may already have left the cloud when the client gives up, so the bound is an
    // eighth of the limit, 16 MiB, and not zero.
    EXPECT_LT(reqs[0].body_sent, kMaxResponseBody / 8);
}

TEST_F(ClientTest, DecodeNamesTheBodyAsUndecodable) {
    auto bad_json = read_json(Response{200, "{\"a\":1} trailing"});
    ASSERT_FALSE(bad_json.has_value());
    EXPECT_EQ(bad_json.error().message(), "error decoding response body");
    auto empty = read_json(Response{200, ""});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "error decoding response body");
    // Gets the value only after the body has parsed. The body 7 passes both stages; "x" in quotes
    // is valid JSON but is refused here.
    auto reader = [](const json::Json& v) -> Result<int> {
        if (!v.is_number_integer()) return fail("invalid type");
        return v.get<int>();
    };
    EXPECT_EQ(decode(Response{200, "7"}, reader).value(), 7);
    auto wrong = decode(Response{200, "\"x\""}, reader);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "error decoding response body");
    // The reader's own text stays in the chain as the cause, beneath the fixed message that a
    // parse failure gives as well.
    EXPECT_EQ(wrong.error().chain().front(), "invalid type");
}

}  // namespace
}  // namespace zelmorant::cloud
