#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "lib/openssl/certificate_store.hpp"

namespace zelmorant::curl {

class Share;

// What every transfer of one handle is bound to. HTTPS only, HTTP/1.1,
// TLS 1.2 or later, peer and host verified against `trusted_roots` alone,
// redirects never followed, no verbose output, no signals. Proxies come from
// the variables libcurl itself reads: "https_proxy"/"HTTPS_PROXY",
// "all_proxy"/"ALL_PROXY", "no_proxy"/"NO_PROXY"; libcurl reads "http_proxy"
// only in lower case, and neither form ever applies to an https URL.
struct Settings {
    std::chrono::milliseconds connect_timeout{5000};  // TCP connect and TLS handshake
    std::chrono::milliseconds total_timeout{10000};   // the whole transfer, body included
    // A POST goes out on the kept connection only when that was last used at
    // most this long ago, else on a new connection: a server may close an
    // idle connection while the request is on its way, and a POST is never
    // sent twice. A GET takes any live connection.
    std::chrono::milliseconds post_reuse_idle{3000};
    // The longest response body read; a longer one fails the transfer as
    // soon as its declared length or its bytes pass this.
    std::size_t max_body = std::size_t{128} << 20;
    // Parsed once and shared by every handle; required.
    std::shared_ptr<const openssl::CertificateStore> trusted_roots;
};

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent in this order; values with control characters are refused.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent with "Content-Type: application/json" when present. A POST without
    // it carries no body and no content type.
    std::optional<std::string> json_body;
};

struct Response {
    long status = 0;
    std::string body;  // read whole, at most Settings::max_body bytes
};

// Payload of a transfer failure: libcurl's result code.
struct TransferError {
    int code = 0;
    bool timed_out() const;
    bool peer_verification_failed() const;
    bool body_too_large() const;
};

// Checks a header name (a token) and value (no control characters) before
// anything is sent. The error text names the header, never its value.
Status check_header(std::string_view name, std::string_view value);

// Percent-encodes every byte except ALPHA, DIGIT, "-", ".", "_" and "~".
std::string escape(std::string_view text);

// One libcurl easy handle. perform() runs one blocking transfer; transfers
// of one handle must not overlap (perform serialises them). The handle keeps
// one connection open (HTTP/1.1 keep-alive) for its next transfer; one the
// peer closed meanwhile is replaced by a new connection, and so is one idle
// longer than Settings::post_reuse_idle when the next transfer is a POST.
//
// A request is sent at most once per perform(), except a GET: when a reused
// connection breaks before any answer arrives, libcurl sends a GET again on
// a new connection, while a POST fails ("Server returned nothing") and is
// never repeated, since the peer may have acted on it.
class Easy {
public:
    // With `share`, the handle's TLS sessions and name lookups are shared
    // with the other handles of that share.
    static Result<Easy> create(const Settings& settings, std::shared_ptr<Share> share = nullptr);

    Easy(Easy&&) noexcept;
    Easy& operator=(Easy&&) noexcept;
    ~Easy();

    Result<Response> perform(const Request& request);

private:
    struct State;
    explicit Easy(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zelmorant::curl
