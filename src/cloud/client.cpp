/*
 * Builds and runs the HTTP requests to the cloud, and turns their answers into JSON or short error
 * texts. client() reads the current settings and takes the process's shared pool, making a new one
 * when the settings differ. The pool travels inside a ClientState from client to builder to the
 * running transfer, so it lives as long as its last user. Building a request cannot fail: a
 * refused header is remembered and comes out of send(), which hands a copy of the request to a
 * blocking worker. The three mutexes here are never held together, so they have no order to keep.
 */
#include "cloud/client.hpp"

#include <cstdlib>
#include <mutex>

#include "cloud/test_seam.hpp"
#include "common/encoding.hpp"
#include "credentials/credentials.hpp"
#include "lib/curl/pool.hpp"
#include "lib/curl/root_certificates.hpp"
#include "lib/openssl/certificate_store.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/random/random_bytes.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::cloud {

namespace detail {
// Holds a strong reference to the pool: when client() puts another pool in the shared slot,
// clients made earlier go on with theirs until they are dropped.
struct ClientState {
    std::shared_ptr<curl::Pool> pool;
};
}  // namespace detail

namespace {

// Made on first use, so the overrides work even from static initialisers elsewhere. The reference
// from overrides_slot() is to be used only while this mutex is held.
std::mutex& overrides_mutex() {
    static std::mutex m;
    return m;
}
std::optional<test_seam::ClientOverrides>& overrides_slot() {
    static std::optional<test_seam::ClientOverrides> o;
    return o;
}

// Handles kept open between calls: enough for the concurrent calls of a
// sync pass with many printers.
constexpr std::size_t kIdleHandles = 16;

// The compiled-in roots, plus test roots when set, parsed once per process
// (and once per set of test roots); nullptr when they do not parse.
std::shared_ptr<const openssl::CertificateStore> trusted_roots(const std::string& extra) {
    // Held during the parse as well, so concurrent first callers wait for one parse instead of
    // each doing their own.
    static std::mutex mutex;
    static std::string cached_extra;
    // `compiled` serves calls without test roots; `cached` holds only the last set of test roots,
    // so alternating between two sets parses on each switch.
    static std::shared_ptr<const openssl::CertificateStore> compiled, cached;
    std::lock_guard lock(mutex);
    if (extra.empty()) {
        // A failed parse leaves the pointer null, and the next call tries again.
        if (!compiled) compiled = openssl::CertificateStore::from_pem(curl::root_certificates()).value_or(nullptr);
        return compiled;
    }
    if (!cached || cached_extra != extra) {
        // The line break keeps the END line of the last built-in certificate and the BEGIN line of
        // the first extra one apart when the former lacks its own.
        std::string pem = std::string(curl::root_certificates()) + "\n" + extra;
        cached = openssl::CertificateStore::from_pem(pem).value_or(nullptr);
        cached_extra = extra;
    }
    return cached;
}

// The roots compare by pointer, not by content; this works because trusted_roots() returns the
// same store for repeated calls with the same text. A setting that client_settings() can vary must
// be compared here, or client() would keep a pool with the old value.
bool same_settings(const curl::Settings& a, const curl::Settings& b) {
    return a.connect_timeout == b.connect_timeout && a.total_timeout == b.total_timeout &&
           a.post_reuse_idle == b.post_reuse_idle && a.max_body == b.max_body && a.trusted_roots == b.trusted_roots;
}

}  // namespace

// Replaces all overrides at once; nullopt brings the constants back. The change shows at the next
// client_settings() call, while existing clients keep the pool they hold.
void test_seam::set_client_overrides(std::optional<ClientOverrides> overrides) {
    std::lock_guard lock(overrides_mutex());
    overrides_slot() = std::move(overrides);
}

curl::Settings client_settings() {
    curl::Settings settings;
    settings.connect_timeout = kConnectTimeout;
    settings.total_timeout = kTotalTimeout;
    settings.post_reuse_idle = kPostReuseIdle;
    settings.max_body = kMaxResponseBody;
    // Copied out under the lock, so that the certificates are parsed after the lock is released.
    std::string extra;
    {
        std::lock_guard lock(overrides_mutex());
        // Each override that is set replaces its own constant; the others stay. With only
        // total_timeout set to 200 ms, connecting still has 5000 ms of its own.
        if (const auto& o = overrides_slot()) {
            extra = o->extra_roots;
            if (o->connect_timeout) settings.connect_timeout = *o->connect_timeout;
            if (o->total_timeout) settings.total_timeout = *o->total_timeout;
            if (o->post_reuse_idle) settings.post_reuse_idle = *o->post_reuse_idle;
            if (o->max_body) settings.max_body = *o->max_body;
        }
    }
    settings.trusted_roots = trusted_roots(extra);
    return settings;
}

namespace {

// Every client of the same settings shares one pool of handles, so a call
// reuses the connection and TLS session an earlier call left open.
struct SharedPool {
    std::mutex mutex;
    std::shared_ptr<curl::Pool> pool;
};

SharedPool& shared_pool() {
    static SharedPool p;
    return p;
}

}  // namespace

std::size_t kept_handles() {
    SharedPool& p = shared_pool();
    std::lock_guard lock(p.mutex);
    // Zero until the first successful client() call has made a pool.
    return p.pool ? p.pool->idle_count() : 0;
}

Result<Client> client() {
    // Read before the pool's lock is taken, since this may parse certificates and takes locks of
    // its own.
    curl::Settings settings = client_settings();
    SharedPool& p = shared_pool();
    std::lock_guard lock(p.mutex);
    std::shared_ptr<curl::Pool>& shared = p.pool;
    // The first call finds no pool and makes one; later calls with equal settings share it. One
    // changed time-out is enough for a new pool, whose connections start afresh.
    if (!shared || !same_settings(shared->settings(), settings)) {
        auto pool = curl::Pool::create(std::move(settings), kIdleHandles);
        // Returns before `shared` is assigned, so a failure leaves the previous pool in place for
        // the next call to compare with.
        if (!pool) return fail(std::move(pool.error()).context("valid cloud HTTP client configuration"));
        shared = std::move(*pool);
    }
    return Client(std::make_shared<detail::ClientState>(detail::ClientState{shared}));
}

// Takes its own share of the state, so a builder stays usable after the client that made it is
// gone.
RequestBuilder::RequestBuilder(std::shared_ptr<detail::ClientState> state, curl::Method method, std::string url)
    : state_(std::move(state)) {
    request_.method = method;
    request_.url = std::move(url);
}

RequestBuilder Client::get(std::string url) const {
    return RequestBuilder(state_, curl::Method::Get, std::move(url));
}
RequestBuilder Client::post(std::string url) const {
    return RequestBuilder(state_, curl::Method::Post, std::move(url));
}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
    // Checked before the strings are moved away. Only the first error is kept, and the chain goes
    // on because this returns the builder, not a result; send() then reports that error.
    if (auto ok = curl::check_header(name, value); !ok && !error_) error_ = ok.error();
    request_.headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

RequestBuilder& RequestBuilder::json(const json::Json& body) {
    // Serialized at once: later changes to `body` have no effect, and a second json() call
    // replaces the first body.
    request_.json_body = json::dump(body);
    return *this;
}

RequestBuilder& RequestBuilder::json(const json::OrderedJson& body) {
    request_.json_body = json::dump(body);
    return *this;
}

namespace {

// Owns copies of everything: the task may outlive the builder that made it.
runtime::Task<Result<Response>> perform_request(std::shared_ptr<detail::ClientState> state, curl::Request request,
                                                std::optional<Error> refused) {
    // A refused header ends the task here, before a worker or a handle is taken.
    if (refused) co_return fail(std::move(*refused));
    // Named, never temporaries inside the co_await expression.
    auto job = [state = std::move(state), request = std::move(request)]() -> Result<Response> {
        // Blocks for the whole transfer, so it must run on a worker. The lambda owns the state and
        // with it the pool, which therefore outlives the transfer.
        return state->pool->perform(request);
    };
    auto transfer = runtime::spawn_blocking(std::move(job));
    co_return co_await std::move(transfer);
}

}  // namespace

// Copies the request and leaves the builder unchanged, so the same builder can be sent again as a
// separate request.
runtime::Task<Result<Response>> RequestBuilder::send() const {
    return perform_request(state_, request_, error_);
}

// The parameters are taken by value because the coroutine still needs them after it has waited for
// the key store.
runtime::Task<Result<RequestBuilder>> authenticated(Client client, std::string base_url, std::string station_id,
                                                    std::string path) {
    auto key = co_await credentials::get("station:" + station_id);
    if (!key) co_return fail(key.error());
    // Plain concatenation: no "/" is added between the two, so the path has to bring its own when
    // the base does not end in one.
    auto builder = client.post(base_url + path);
    builder.header("x-station-id", station_id).header("x-station-key", std::move(*key));
    co_return builder;
}

Result<std::string> path_segment(std::string_view value) {
    // Percent-encoding leaves dots as they are, and URL parsers resolve "." and ".." segments, so
    // such a value would move the request to another path. An empty value would drop the segment.
    // A "/" inside a value is no problem: "a/b" becomes "a%2Fb".
    if (value.empty() || value == "." || value == "..") return fail("invalid path parameter");
    return curl::escape(value);
}

// The views point at string literals, so they stay valid for the life of the process.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // Reached by any status without an entry above, such as 299 or 306.
        default:
            return "<unknown status code>";
    }
}

std::string safe_code(std::string_view text) {
    // The text comes from a response body and ends up in error messages, so its length is bounded
    // before its characters are looked at.
    if (text.empty() || text.size() > 80) return "http_error";
    for (char c : text) {
        // Explicit ASCII ranges, unlike isalnum, do not depend on the locale and are defined for
        // negative char values. "nonce_used" passes; "not found" fails on its space, and the whole
        // text is replaced rather than trimmed.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == ':' || c == '-';
        if (!ok) return "http_error";
    }
    return std::string(text);
}

Error http_error(const Response& response, std::string_view operation) {
    std::string code = "http_error";
    // A body that is not a JSON object, such as a proxy's HTML page, or whose "error" is not a
    // string keeps the default code. With operation "heartbeat", status 409 and
    // {"error":"nonce_used"} the result is "heartbeat rejected (409 Conflict: nonce_used)".
    if (auto body = json::parse(response.body); body && body->is_object()) {
        auto it = body->find("error");
        if (it != body->end() && it->is_string()) code = safe_code(it->get_ref<const std::string&>());
    }
    return Error(std::string(operation) + " rejected (" + std::to_string(response.status) + " " +
                 std::string(reason_phrase(response.status)) + ": " + code + ")");
}

std::string hash(std::string_view text) {
    auto digest = openssl::sha256(text);
    // The return type has no room for a failure, so the process ends rather than pass on a wrong
    // hash. A digest of 32 bytes gives 64 characters.
    if (!digest) std::abort();
    return encoding::hex_lower(*digest);
}

std::string secret() {
    // Ten groups of 3 bytes give 40 characters and the remaining 2 bytes give 3, hence 43 without
    // padding.
    std::uint8_t bytes[32];
    // OpenSSL's per-thread DRBG, seeded and reseeded from the system. A
    // failure here would leave no safe secret to return.
    if (!openssl::random_bytes(bytes)) std::abort();
    auto text = encoding::base64url_encode(bytes);
    // Wipes the raw bytes on the stack; the returned text is just as secret and is left to the
    // caller.
    openssl::cleanse(bytes, sizeof bytes);
    return text;
}

Result<json::Json> read_json(const Response& response) {
    auto value = json::parse(response.body);
    // The context is added here, which is why decode() passes this error on without adding it
    // again.
    if (!value) return fail(std::move(value.error()).context("error decoding response body"));
    return value;
}

}  // namespace zelmorant::cloud
