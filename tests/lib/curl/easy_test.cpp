/*
 * Drives the HTTPS client handle, its pool, the embedded root certificates and the URL escaping
 * against servers on the loopback interface, and checks what those servers received as well as
 * what the client returned. One HTTPS server is shared by the fixture's tests: a test sets routes
 * on it, performs requests through a handle that trusts the server's own CA, then reads back the
 * recorded requests and the ids of the connections they came on. Because that server outlives a
 * single test, its routes and records are cleared before each one. The proxy test adds a small TCP
 * listener on its own thread and environment variables that last for one scope.
 */
#include <gtest/gtest.h>

#include "support/loopback_printer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/curl/easy.hpp"
#include "lib/curl/pool.hpp"
#include "lib/curl/root_certificates.hpp"
#include "support/https_cloud.hpp"

namespace zelmorant::curl {
namespace {

using namespace std::chrono_literals;
using testing::CloudReply;
using testing::HttpsCloud;

// Fixture around one shared HTTPS server. The helpers are static and read `cloud_`, so they work
// only between the suite's set-up and tear-down.
class EasyTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so a test that needs a different certificate starts a server
    // of its own instead of changing this one.
    static void SetUpTestSuite() { cloud_ = new HttpsCloud(); }
    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }
    // Without this, requests recorded by an earlier test would enter the exact counts, such as
    // `reqs.size() == 1`, that the tests assert.
    void SetUp() override { cloud_->clear(); }

    // Parses a PEM bundle into a certificate store. A parse failure is recorded with EXPECT and
    // gives a null store, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    static std::shared_ptr<const openssl::CertificateStore> roots(std::string_view pem) {
        auto store = openssl::CertificateStore::from_pem(pem);
        EXPECT_TRUE(store.has_value()) << store.error().message();
        return store.value_or(nullptr);
    }
    // Settings that differ from the defaults only in trusting the test server's CA; tests change
    // single limits on top of them.
    static Settings trusting_cloud() {
        Settings s;
        s.trusted_roots = roots(cloud_->ca_pem());
        return s;
    }
    // The default argument is evaluated at each call, not once, so `cloud_` is already set when a
    // test body calls `easy()`.
    static Easy easy(const Settings& s = trusting_cloud()) {
        auto e = Easy::create(s);
        EXPECT_TRUE(e.has_value());
        return std::move(*e);
    }
    // The Host line as it stands in a raw request. The port belongs in it because it is not the
    // default one for https.
    static std::string host() { return "Host: 127.0.0.1:" + std::to_string(cloud_->port()) + "\r\n"; }
    // The libcurl result code carried by an error. CURLcode values are not negative, so -1 for an
    // error without a `TransferError` payload cannot match a real code.
    static int curl_code(const Error& e) {
        auto p = e.payload<TransferError>();
        return p ? p->code : -1;
    }

    static HttpsCloud* cloud_;
};
// Defined outside the class because a non-inline static member needs one definition.
HttpsCloud* EasyTest::cloud_ = nullptr;

TEST_F(EasyTest, RequestsCarryOnlyTheirOwnHeadersOverHttp11) {
    cloud_->route("GET", "/a/b", CloudReply::text(200, "hello"));
    cloud_->route("POST", "/p", CloudReply::text(201, "made"));
    Easy e = easy();

    auto get = e.perform({Method::Get, cloud_->url() + "/a/b", {{"x-adapter-id", "A"}, {"x-adapter-key", "K"}}, {}});
    ASSERT_TRUE(get.has_value()) << get.error().message();
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "hello");

    // A POST with a body: the JSON content type, the length, no Expect.
    auto post =
        e.perform({Method::Post, cloud_->url() + "/p", {{"x-a", "1"}, {"x-empty", ""}}, std::string("{\"a\":1}")});
    ASSERT_TRUE(post.has_value()) << post.error().message();
    EXPECT_EQ(post->status, 201);
    EXPECT_EQ(post->body, "made");

    // A POST without a body: no content type at all.
    auto bare = e.perform({Method::Post, cloud_->url() + "/p", {{"x-a", "1"}}, std::nullopt});
    ASSERT_TRUE(bare.has_value()) << bare.error().message();

    auto reqs = cloud_->requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The whole request is compared byte for byte, so an additional header, such as a User-Agent,
    // or a changed order fails the test.
    EXPECT_EQ(reqs[0].raw,
              "GET /a/b HTTP/1.1\r\n" + host() + "Accept: */*\r\nx-adapter-id: A\r\nx-adapter-key: K\r\n\r\n");
    // libcurl reads a custom header with nothing after its colon as an order to drop that header,
    // so `x-empty:` on the wire shows that an empty value is still sent. The body {"a":1} is 7
    // bytes long, hence the Content-Length.
    EXPECT_EQ(reqs[1].raw, "POST /p HTTP/1.1\r\n" + host() +
                               "Accept: */*\r\nx-a: 1\r\nx-empty:\r\nContent-Type: application/json\r\n"
                               "Content-Length: 7\r\n\r\n{\"a\":1}");
    // Without a body the request still declares length 0, so the server knows that none follows.
    EXPECT_EQ(reqs[2].raw, "POST /p HTTP/1.1\r\n" + host() + "Accept: */*\r\nx-a: 1\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(EasyTest, LargeBodyIsSentWithoutExpectContinue) {
    cloud_->route("POST", "/big", CloudReply::text(200));
    // A JSON string of 2 MiB plus its two quotes, 2097154 bytes. libcurl adds `Expect:
    // 100-continue` to large POST bodies by itself, which a short body would not bring out.
    std::string body = "\"" + std::string(2 << 20, 'x') + "\"";
    auto r = easy().perform({Method::Post, cloud_->url() + "/big", {}, body});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto reqs = cloud_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].header("Expect").has_value());
    EXPECT_EQ(reqs[0].body, body);
}

TEST_F(EasyTest, ControlCharactersInHeadersAreRefusedBeforeSending) {
    cloud_->route("GET", "/x", CloudReply::text(200));
    Easy e = easy();
    // The value with a NUL needs its explicit length 3; built from the literal alone, the string
    // would end at "a" and hold nothing to refuse. Tab and DEL are refused like the line breaks.
    for (std::string bad : {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                            std::string("a\tb"), std::string("a\x7f"), std::string("\x01")}) {
        auto r = e.perform({Method::Get, cloud_->url() + "/x", {{"x-station-id", bad}}, {}});
        ASSERT_FALSE(r.has_value());
        // The message names the header but does not repeat the refused value.
        EXPECT_EQ(r.error().message(), "invalid value for header `x-station-id`");
    }
    // Header names are checked as well: a space is not allowed in one.
    auto r = e.perform({Method::Get, cloud_->url() + "/x", {{"bad name", "v"}}, {}});
    EXPECT_FALSE(r.has_value());
    // The route exists, so a request that slipped through would have been answered and recorded
    // here.
    EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(EasyTest, RedirectIsReturnedNotFollowed) {
    CloudReply moved = CloudReply::text(302);
    moved.headers = {{"Location", "/elsewhere"}};
    cloud_->route("GET", "/old", moved);
    // The target is routed as well, so a client that followed the redirect would get 200
    // "followed" and leave a second request, not just an unknown path.
    cloud_->route("GET", "/elsewhere", CloudReply::text(200, "followed"));
    auto r = easy().perform({Method::Get, cloud_->url() + "/old", {}, {}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 302);
    auto reqs = cloud_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/old");
}

TEST_F(EasyTest, OnlyHttpsUrlsAreUsed) {
    // The port is that of the running server, so the failure does not come from a port where
    // nobody listens.
    auto r = easy().perform({Method::Get, "http://127.0.0.1:" + std::to_string(cloud_->port()) + "/x", {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("error sending request: ")) << r.error().message();
    EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(EasyTest, CompiledInRootsRefuseTheTestCa) {
    Settings production;
    production.trusted_roots = roots(root_certificates());
    auto r = easy(production).perform({Method::Get, cloud_->url() + "/x", {}, {}});
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().payload<TransferError>(), nullptr);
    // The kind of failure matters: a refused connection or a timeout would also give an error, but
    // would say nothing about the roots.
    EXPECT_TRUE(r.error().payload<TransferError>()->peer_verification_failed()) << r.error().message();
    // Verification belongs to the TLS handshake, which comes before any HTTP, so the server has no
    // request to record.
    EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(EasyTest, CertificateForAnotherHostIsRefused) {
    HttpsCloud wrong(HttpsCloud::Certificate::WrongHost);
    wrong.route("GET", "/x", CloudReply::text(200));
    Settings s;
    // The CA that signed this server's certificate is trusted, which leaves the host name as the
    // reason for the refusal.
    s.trusted_roots = roots(wrong.ca_pem());
    auto r = easy(s).perform({Method::Get, wrong.url() + "/x", {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().payload<TransferError>()->peer_verification_failed()) << r.error().message();
    EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(EasyTest, ServerThatNeverAnswersHitsTheTotalTimeout) {
    CloudReply hang;
    hang.hang = true;
    cloud_->route("GET", "/hang", hang);
    Settings s = trusting_cloud();
    // The handshake succeeds here, so the connect timeout is already over and this limit is the
    // one that ends the wait.
    s.total_timeout = 300ms;
    auto r = easy(s).perform({Method::Get, cloud_->url() + "/hang", {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().payload<TransferError>()->timed_out()) << r.error().message();
}

TEST_F(EasyTest, SilentPeerHitsTheConnectTimeoutDuringTheHandshake) {
    // TCP is accepted by the kernel; the TLS handshake never gets an answer.
    Settings s = trusting_cloud();
    s.connect_timeout = 300ms;
    // Far above the connect timeout, so that the elapsed time tells the two apart: about 300 ms if
    // the connect timeout covers the handshake, 60 s if only the total one does. The 30 s bound
    // below lies between them and leaves room for a slow machine.
    s.total_timeout = 60s;
    auto started = std::chrono::steady_clock::now();
    auto r = easy(s).perform({Method::Get, "https://127.0.0.1:" + std::to_string(cloud_->silent_port()) + "/", {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().payload<TransferError>()->timed_out()) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The ids of the connections the requests came on.
std::vector<int> connections_of(const std::vector<testing::CloudRequest>& requests) {
    std::vector<int> ids;
    for (const auto& r : requests) ids.push_back(r.connection);
    return ids;
}

TEST_F(EasyTest, OneHandleKeepsItsConnectionForTheNextRequest) {
    cloud_->route("GET", "/a", CloudReply::text(200, "a"));
    cloud_->route("POST", "/b", CloudReply::text(204));
    // The server is shared by the suite, so the test looks at how far the number of connections
    // grows, not at the number itself.
    const auto before = cloud_->connections().size();
    Easy e = easy();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(e.perform({Method::Get, cloud_->url() + "/a", {}, {}}).has_value());
        ASSERT_TRUE(e.perform({Method::Post, cloud_->url() + "/b", {}, std::string("{}")}).has_value());
    }
    auto ids = connections_of(cloud_->requests());
    ASSERT_EQ(ids.size(), 6u);
    // GETs and POSTs alternate, so all six ids being equal shows that a change of method does not
    // cost a new connection either.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), 6);
    EXPECT_EQ(cloud_->connections().size(), before + 1);
}

TEST_F(EasyTest, AConnectionTheServerClosedIsReplacedAndItsSessionResumed) {
    cloud_->route("GET", "/a", CloudReply::text(200, "a"));
    Easy e = easy();
    ASSERT_TRUE(e.perform({Method::Get, cloud_->url() + "/a", {}, {}}).has_value());
    // The client is idle at this point, so it finds the closed connection only when it makes the
    // next request.
    cloud_->drop_connections();
    auto again = e.perform({Method::Get, cloud_->url() + "/a", {}, {}});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->body, "a");
    auto reqs = cloud_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
    auto connections = cloud_->connections();
    // Ensures that the newest connection is the one that carried the second request before its
    // `resumed` flag is read.
    ASSERT_EQ(connections.back().id, reqs[1].connection);
    EXPECT_TRUE(connections.back().resumed);
}

// The race of keep-alive: the server closes a reused connection after the
// request went out, without answering. libcurl would send it again on a new
// connection; only a GET may be.
TEST_F(EasyTest, ARequestLostOnAReusedConnectionIsSentAgainOnlyWhenItIsAGet) {
    CloudReply drop;
    drop.drop = true;
    for (Method method : {Method::Get, Method::Post}) {
        const std::string name = method == Method::Get ? "GET" : "POST";
        SCOPED_TRACE(name);
        // Each method starts with empty records, so the indexes and counts below start from 0
        // again.
        cloud_->clear();
        cloud_->route(name, "/r",
                      std::vector<CloudReply>{CloudReply::text(200, "1"), drop, CloudReply::text(200, "3")});
        Easy e = easy();
        // Takes reply "1" and opens the connection that the next request reuses; the loss has to
        // happen on a reused connection.
        ASSERT_TRUE(e.perform({method, cloud_->url() + "/r", {}, {}}).has_value());
        auto lost = e.perform({method, cloud_->url() + "/r", {}, {}});
        auto reqs = cloud_->requests();
        if (method == Method::Get) {
            ASSERT_TRUE(lost.has_value()) << lost.error().message();
            // The lost attempt used up the `drop` reply, so the repeated GET gets the third one:
            // three requests from two calls.
            EXPECT_EQ(lost->body, "3");
            ASSERT_EQ(reqs.size(), 3u);
            EXPECT_EQ(reqs[1].connection, reqs[0].connection);
            EXPECT_NE(reqs[2].connection, reqs[1].connection);
        } else {
            ASSERT_FALSE(lost.has_value());
            EXPECT_EQ(lost.error().message(), "error sending request: Server returned nothing (no headers, no data)");
            EXPECT_EQ(curl_code(lost.error()), 52);  // CURLE_GOT_NOTHING
            // The POST reached the server once and was not repeated, so reply "3" is still waiting
            // for the next call.
            ASSERT_EQ(reqs.size(), 2u);
            // The next request gets a new connection.
            auto next = e.perform({method, cloud_->url() + "/r", {}, {}});
            ASSERT_TRUE(next.has_value()) << next.error().message();
            EXPECT_EQ(next->body, "3");
            EXPECT_EQ(cloud_->requests().size(), 3u);
        }
    }
}

TEST_F(EasyTest, PoolHandsEachConcurrentTransferItsOwnHandleAndKeepsThemForReuse) {
    CloudReply slow = CloudReply::text(200, "s");
    // Holds each reply back for 0.3 s so that the three transfers of a round overlap; quick
    // replies could let one thread reuse a handle another had just returned.
    slow.delay_seconds = 0.3;
    cloud_->route("GET", "/slow", slow);
    // The 2 is the number of idle handles the pool keeps, not a limit on transfers: three run at
    // once below.
    auto pool = Pool::create(trusting_cloud(), 2);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto all = [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                EXPECT_TRUE((*pool)->perform({Method::Get, cloud_->url() + "/slow", {}, {}}));
            });
        // Joining ends the round, so the first three recorded requests belong to the first call
        // and the last three to the second.
        for (auto& t : threads) t.join();
    };
    all();
    EXPECT_EQ((*pool)->idle_count(), 2u);  // the third handle was dropped
    all();
    auto ids = connections_of(cloud_->requests());
    ASSERT_EQ(ids.size(), 6u);
    // The second round reuses the two kept connections and opens one.
    std::set<int> first(ids.begin(), ids.begin() + 3), second(ids.begin() + 3, ids.end());
    std::vector<int> common;
    // `set_intersection` needs sorted ranges, which the two sets provide.
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(common));
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(second.size(), 3u);
    EXPECT_EQ(common.size(), 2u);
}

// The server forgets connections idle longer than 1 s without telling the
// client; POSTs may reuse a connection used within the last 200 ms.
TEST_F(EasyTest, APostReusesOnlyARecentlyUsedConnectionAGetAnyLiveOne) {
    cloud_->route("GET", "/g", CloudReply::text(200, "g"));
    cloud_->route("POST", "/p", CloudReply::text(200, "p"));
    cloud_->idle_close(1.0, false);
    Settings s = trusting_cloud();
    // Each 400 ms pause below lies between this limit and the server's 1 s, so it rules out reuse
    // for a POST but not for a GET.
    s.post_reuse_idle = 200ms;
    Easy e = easy(s);
    auto send = [&](Method method) {
        auto r = e.perform({method, cloud_->url() + (method == Method::Get ? "/g" : "/p"), {}, std::string("{}")});
        EXPECT_TRUE(r.has_value()) << r.error().message();
    };
    send(Method::Get);
    send(Method::Post);  // at once: the same connection
    std::this_thread::sleep_for(400ms);
    // This GET also restarts the idle time: after the second pause the connection has been idle
    // for 400 ms, not 800 ms.
    send(Method::Get);  // idle 400 ms: still the same connection
    std::this_thread::sleep_for(400ms);
    send(Method::Post);  // idle 400 ms: a new connection
    send(Method::Post);  // at once: that new one
    auto ids = connections_of(cloud_->requests());
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
    EXPECT_NE(ids[3], ids[0]);
    EXPECT_EQ(ids[4], ids[3]);
    EXPECT_EQ(cloud_->idle_drops(), 0);
}

// A body past the limit ends the transfer: a declared length at once, an
// undeclared one once its bytes pass the limit. A body of exactly the limit
// is read whole.
TEST_F(EasyTest, ResponseBodyPastTheLimitFailsWithoutBeingReadWhole) {
    constexpr std::size_t kLimit = 1 << 20;
    constexpr std::size_t kHuge = std::size_t{64} << 20;
    Settings s = trusting_cloud();
    s.max_body = kLimit;
    // One handle serves all the cases in turn, so the chunked body of exactly the limit is read
    // after a transfer that was cut off.
    Easy e = easy(s);
    for (bool chunked : {false, true}) {
        for (std::size_t size : {kLimit, kHuge}) {
            SCOPED_TRACE((chunked ? "chunked, " : "declared, ") + std::to_string(size));
            cloud_->clear();
            CloudReply reply = CloudReply::text(200);
            reply.body_size = size;
            reply.chunked = chunked;
            cloud_->route("GET", "/big", reply);
            auto r = e.perform({Method::Get, cloud_->url() + "/big", {}, {}});
            if (size == kLimit) {
                ASSERT_TRUE(r.has_value()) << r.error().message();
                // The limit is inclusive: 1048576 bytes pass, and the content is compared to show
                // that none are missing.
                EXPECT_EQ(r->body, std::string(kLimit, 'x'));
                continue;
            }
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "error sending request: response body larger than 1048576 bytes");
            ASSERT_NE(r.error().payload<TransferError>(), nullptr);
            EXPECT_TRUE(r.error().payload<TransferError>()->body_too_large());
            // The server could hand over only what the socket buffers held
            // when the station stopped reading.
            auto reqs = cloud_->requests();
            ASSERT_EQ(reqs.size(), 1u);
            // A quarter of 64 MiB is 16 MiB, ample for socket buffers yet far below the full body,
            // so a client that read everything and failed afterwards would not pass.
            EXPECT_LT(reqs[0].body_sent, kHuge / 4);
        }
    }
    // The handle goes on with a new connection.
    cloud_->route("GET", "/small", CloudReply::text(200, "ok"));
    auto next = e.perform({Method::Get, cloud_->url() + "/small", {}, {}});
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "ok");
}

TEST(RootCertificatesTest, AreTheMozillaSetThenTheBuildsExtraFile) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(ZELMORANT_MOZILLA_CA_DIR_FOR_TEST))
        if (entry.path().extension() == ".crt") files.push_back(entry.path().string());
    // A directory iterator gives no fixed order, while the embedded text is compared as one
    // string, so the files have to be in sorted order.
    std::sort(files.begin(), files.end());
    // Guards against a wrong or nearly empty directory, with which the comparison would prove
    // little.
    ASSERT_GT(files.size(), 100u);
    std::string expected;
    for (const auto& f : files) expected += testing::read_file(f) + "\n";
    if (std::string extra = ZELMORANT_EXTRA_CA_FILE_FOR_TEST; !extra.empty())
        expected += testing::read_file(extra) + "\n";
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes; EXPECT_EQ would print
    // both bundles in full.
    EXPECT_TRUE(root_certificates() == expected)
        << "embedded " << root_certificates().size() << " bytes, expected " << expected.size();
}

TEST(EscapeTest, EncodesAllButUnreservedCharacters) {
    EXPECT_EQ(escape("0b0e8a4c-3f57-4d3e-9a56-0f2b8c7d1e90"), "0b0e8a4c-3f57-4d3e-9a56-0f2b8c7d1e90");
    EXPECT_EQ(escape("A-z_0.9~"), "A-z_0.9~");
    // Dots are unreserved and stay, but the slash is encoded, so the value remains a single path
    // segment.
    EXPECT_EQ(escape("../x"), "..%2Fx");
    // The percent sign is encoded too, so text that already looks escaped comes back unchanged
    // when decoded.
    EXPECT_EQ(escape("a b?c#d%e"), "a%20b%3Fc%23d%25e");
    // Encoding works on bytes, not characters: the two UTF-8 bytes of one letter give two escapes,
    // with upper-case hex digits.
    EXPECT_EQ(escape("\xc3\xa9"), "%C3%A9");
}

// A plain TCP listener standing in for a proxy: records what arrives and
// refuses the tunnel.
class RefusingProxy {
public:
    // The descriptor and port are stored before the thread starts, since the thread reads `fd_`.
    // It holds `this`, so the object has to stay in place until the thread is joined.
    RefusingProxy() {
        auto listener = zelmorant::testing::listen_on_loopback(4);
        fd_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before any client has connected.
            if (c < 0) return;
            char buf[4096];
            // Reads until the blank line that ends a request head. The head may arrive in several
            // pieces, so the search covers all that has been collected; the loop also ends if the
            // client closes early.
            while (received_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
            static const char refuse[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            // One less than the array's size leaves out the literal's closing NUL.
            [[maybe_unused]] auto w = write(c, refuse, sizeof refuse - 1);
            close(c);
        });
    }
    ~RefusingProxy() {
        // Wakes a thread still blocked in `accept`; without it the join would not return when no
        // client came. The descriptor is closed only after the join, so the thread does not use a
        // closed one.
        shutdown(fd_, SHUT_RDWR);
        // After `wait()` the thread is already joined, and joining it again would throw.
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the one connection sent, once it has ended.
    const std::string& wait() {
        // The join is what makes `received_` readable without a lock. It blocks until one client
        // has connected and been served, and may be called once per object.
        thread_.join();
        return received_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

// Sets an environment variable for the life of the object. The environment belongs to the whole
// process, so no other thread should be reading it meanwhile. Only the pointer to the name is
// kept, so the name must outlive the object, as string literals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

TEST_F(EasyTest, ProxyVariablesAreHonouredAsLibcurlReadsThem) {
    cloud_->route("GET", "/x", CloudReply::text(200));
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(cloud_->port()) + " HTTP/1.1\r\n";
    // Each variable is tried alone: `env` is destroyed at the end of a pass, before its proxy, so
    // the next pass does not see it.
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        RefusingProxy proxy;
        ScopedEnv env(variable, proxy.url());
        auto r = easy().perform({Method::Get, cloud_->url() + "/x", {}, {}});
        EXPECT_FALSE(r.has_value()) << variable;
        // For an https URL the client asks the proxy for a tunnel, so the first line is a CONNECT
        // with the server's host and port, not the GET.
        EXPECT_TRUE(proxy.wait().starts_with(connect)) << variable;
    }
    EXPECT_TRUE(cloud_->requests().empty());
    {
        RefusingProxy proxy;
        ScopedEnv env("HTTPS_PROXY", proxy.url());
        // Matches the host in the URL, so the request goes straight to the server although a proxy
        // is set. The proxy gets no client and its destructor has to end the waiting thread.
        ScopedEnv bypass("NO_PROXY", "127.0.0.1");
        auto r = easy().perform({Method::Get, cloud_->url() + "/x", {}, {}});
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    {
        // "http_proxy" (libcurl reads it in lower case only) never applies to https.
        RefusingProxy proxy;
        ScopedEnv upper("HTTP_PROXY", proxy.url());
        ScopedEnv lower("http_proxy", proxy.url());
        auto r = easy().perform({Method::Get, cloud_->url() + "/x", {}, {}});
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    // One request from each of the two blocks above; the four refused tunnels added none.
    EXPECT_EQ(cloud_->requests().size(), 2u);
}

}  // namespace
}  // namespace zelmorant::curl
