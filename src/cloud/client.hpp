#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "lib/curl/easy.hpp"

namespace zelmorant::cloud {

// Every cloud request: 5 s to connect (TCP and TLS), 10 s in total.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kTotalTimeout{10000};
// A POST reuses a kept connection only when it was used within the last
// 3 s. The sync loop's 2 s pause stays within it, so its passes keep their
// connection, and it lies 2 s under the shortest keep-alive of common
// servers (5 s), far more than a close and a request take to cross.
inline constexpr std::chrono::milliseconds kPostReuseIdle{3000};
// The longest response body read: 128 MiB. A document's images are bounded
// by pixels, not bytes; the largest invoice printed near those bounds (a
// 16384 x 3051 logo) is 43.5 MB, so one answer holds about three.
inline constexpr std::size_t kMaxResponseBody = std::size_t{128} << 20;

using Response = curl::Response;

namespace detail {
struct ClientState;
}

// One request being built. A header value that cannot be sent (control
// characters) makes send() fail before anything goes out.
class RequestBuilder {
public:
    RequestBuilder& header(std::string name, std::string value);
    // Compact JSON body with "Content-Type: application/json". A Json object
    // comes out with sorted keys, an OrderedJson in its insertion order.
    RequestBuilder& json(const json::Json& body);
    RequestBuilder& json(const json::OrderedJson& body);

    // Runs the request on the blocking pool. Fails with the transfer error
    // when no response arrived; any status is a response.
    runtime::Task<Result<Response>> send() const;

    const curl::Request& request() const { return request_; }

private:
    friend class Client;
    RequestBuilder(std::shared_ptr<detail::ClientState> state, curl::Method method, std::string url);

    std::shared_ptr<detail::ClientState> state_;
    curl::Request request_;
    std::optional<Error> error_;
};

// An HTTPS client. Its requests run on the process's shared handles, whose
// connections stay open between calls; every request still has the fixed
// time-outs, roots, TLS rules and limits of client_settings(). Copies are
// the same client.
class Client {
public:
    RequestBuilder get(std::string url) const;
    RequestBuilder post(std::string url) const;

private:
    friend Result<Client> client();
    explicit Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ClientState> state_;
};

// A new client with the fixed time-outs and the compiled-in roots (parsed
// once per process). Fails only on an internal fault: "valid cloud HTTP
// client configuration".
Result<Client> client();

// The handles the shared pool keeps between calls, each with its open
// connection (at most kIdleHandles in client.cpp).
std::size_t kept_handles();

// The settings client() uses (tests check the real constants).
curl::Settings client_settings();

// A POST to base_url + path with "x-station-id" and "x-station-key" (read
// from the key store entry "station:" + station id on every call); the
// key-store error when the key cannot be read, and then nothing is sent.
runtime::Task<Result<RequestBuilder>> authenticated(Client client, std::string base_url, std::string station_id,
                                                    std::string path);

// A path parameter as one path segment: percent-encoded (a UUID passes
// unchanged); empty, "." and ".." are refused.
Result<std::string> path_segment(std::string_view value);

inline bool is_success(const Response& r) {
    return r.status >= 200 && r.status <= 299;
}

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "{operation} rejected ({status} {reason}: {code})", the code from the
// body's "error" string through safe_code, else "http_error".
Error http_error(const Response& response, std::string_view operation);

// The text when it is 1 to 80 ASCII letters, digits, "_", ".", ":" or "-";
// otherwise "http_error".
std::string safe_code(std::string_view text);

// Lower-case hex SHA-256 of the text's bytes.
std::string hash(std::string_view text);

// 32 random bytes as unpadded base64url (43 characters).
std::string secret();

// The body as JSON; failure: "error decoding response body" over the
// parser's message.
Result<json::Json> read_json(const Response& response);

// The body read with `reader` (json::Json -> Result<T>); failure: "error
// decoding response body" over the reader's message.
template <class Reader>
auto decode(const Response& response, Reader reader) -> decltype(reader(std::declval<const json::Json&>())) {
    auto value = read_json(response);
    if (!value) return fail(value.error());
    auto record = reader(*value);
    if (!record) return fail(std::move(record.error()).context("error decoding response body"));
    return record;
}

}  // namespace zelmorant::cloud
