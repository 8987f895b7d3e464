#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::testing {

// One scripted answer of the local cloud.
struct CloudReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    double delay_seconds = 0;  // wait before answering
    bool hang = false;         // never answer
    bool drop = false;         // close the connection instead of answering
    // Sends this many bytes of "x" in place of `body`.
    std::optional<std::size_t> body_size = std::nullopt;
    bool chunked = false;  // no Content-Length; the body in chunks

    static CloudReply text(int status, std::string body = {}) {
        CloudReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static CloudReply json(int status, const json::Json& body) {
        CloudReply r;
        r.status = status;
        r.body = json::dump(body);
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    }
};

// One request as the local cloud received it.
struct CloudRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string raw;            // the exact bytes of the request
    int connection = 0;         // the id of the TLS connection it came on
    std::size_t body_sent = 0;  // bytes of the answer's body that went out

    // The value of the first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// A local HTTPS server standing in for the cloud API: a Python http.server
// behind TLS with a certificate from a CA made for this instance by the
// openssl command line. Routes answer with scripted replies; every request
// is recorded.
class HttpsCloud {
public:
    enum class Certificate {
        Valid,      // names 127.0.0.1 and localhost
        WrongHost,  // names only wrong.example
    };

    explicit HttpsCloud(Certificate certificate = Certificate::Valid);
    ~HttpsCloud();
    HttpsCloud(const HttpsCloud&) = delete;
    HttpsCloud& operator=(const HttpsCloud&) = delete;

    // "https://127.0.0.1:<port>", no trailing slash.
    std::string url() const;
    std::uint16_t port() const { return port_; }
    // The PEM of the CA that issued the server's certificate.
    const std::string& ca_pem() const { return ca_pem_; }

    // Requests to method + path take the replies in turn; the last repeats.
    void route(const std::string& method, const std::string& path, std::vector<CloudReply> replies);
    void route(const std::string& method, const std::string& path, CloudReply reply) {
        route(method, path, std::vector<CloudReply>{std::move(reply)});
    }
    std::vector<CloudRequest> requests();
    // Every TLS connection accepted so far, in order.
    struct Connection {
        int id = 0;
        bool resumed = false;  // the handshake resumed an earlier session
    };
    std::vector<Connection> connections();
    // Closes every open connection, as a server's idle time-out does.
    void drop_connections();
    // Closes connections idle longer than `seconds` (nullopt: never). Seen:
    // at that time, as a server with a keep-alive time does. Unseen: the
    // client is not told, and its next request on the connection is dropped
    // unread (a close that crosses the request). clear() ends it.
    void idle_close(std::optional<double> seconds, bool seen);
    // Requests dropped by an unseen idle close since clear().
    int idle_drops();
    // Forgets routes and recorded requests.
    void clear();
    // A loopback port that accepts TCP connections and never answers.
    std::uint16_t silent_port();

private:
    json::Json call(const json::Json& command);
    void stop();

    TempDir dir_;
    int pid_ = -1;
    int to_child_ = -1;
    std::FILE* from_child_ = nullptr;
    std::uint16_t port_ = 0;
    std::string ca_pem_;
    std::mutex mutex_;
};

}  // namespace zelmorant::testing
