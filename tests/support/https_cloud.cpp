/*
 * Runs a Python HTTPS server as a child process and steers it over its standard input and output,
 * with one line of JSON each way per command. The constructor spawns the child, waits for its
 * READY line with the port, then loads the CA certificate from the shared temporary directory. The
 * control methods build a command and hand it to call(), which sends it and blocks for the answer
 * under mutex_. stop() asks the child to quit, and kills it if it does not.
 */
#include "support/https_cloud.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "common/encoding.hpp"

extern char** environ;

namespace zelmorant::testing {
namespace {

std::string lower(std::string_view s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string from_base64(const json::Json& v) {
    // Request bytes need not be valid UTF-8, which JSON strings require, so they cross the pipe as
    // base64.
    auto bytes = encoding::base64_decode(v.get<std::string>());
    if (!bytes) throw std::runtime_error("local cloud sent invalid base64");
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Both names are lowered, so "content-type" finds "Content-Type". A header sent with an empty
// value gives an empty string, and only an absent one gives nullopt.
std::optional<std::string> CloudRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

std::vector<std::string> CloudRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
}

HttpsCloud::HttpsCloud(Certificate certificate) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these four descriptors out of the child; the dup2 copies on 0 and 1 lose the
    // flag and stay open there. Otherwise the child would hold the write end of its own input and
    // never see it end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string script = std::string(ZELMORANT_TEST_SUPPORT_DIR) + "/https_cloud.py";
    std::string dir = dir_.path().string();
    std::string kind = certificate == Certificate::Valid ? "valid" : "wrong_host";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), dir.c_str(), kind.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here too: with out_pipe[1] still open in this process, fgets
    // would block forever if the child died.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error("cannot start the local cloud");
    }
    // The members are set before the handshake so that stop() can clean up if it fails.
    pid_ = pid;
    to_child_ = in_pipe[1];
    from_child_ = fdopen(out_pipe[0], "r");

    char line[256];
    unsigned port = 0;
    // Blocks until the child prints a line or exits. "READY 43121" gives port 43121; anything else
    // counts as a failed start.
    if (!std::fgets(line, sizeof line, from_child_) || std::sscanf(line, "READY %u", &port) != 1) {
        // No destructor runs for an object whose constructor throws, so the child and the pipes
        // are released here.
        stop();
        throw std::runtime_error("the local cloud did not start");
    }
    port_ = static_cast<std::uint16_t>(port);
    ca_pem_ = read_file(dir_.path() / "ca.pem");
}

HttpsCloud::~HttpsCloud() {
    stop();
}

// Each step tests its member and then resets it, so a second call does nothing.
void HttpsCloud::stop() {
    if (to_child_ >= 0) {
        static const char quit[] = "{\"op\":\"quit\"}\n";
        // The size leaves out the terminating null, which is not part of the JSON line.
        [[maybe_unused]] auto n = write(to_child_, quit, sizeof quit - 1);
        close(to_child_);
        to_child_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // WNOHANG returns 0 while the child still runs, so this polls every 5 ms. After 5 s the
        // child is killed, and the blocking waitpid reaps it so that no zombie stays.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (from_child_) {
        std::fclose(from_child_);
        from_child_ = nullptr;
    }
}

std::string HttpsCloud::url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

json::Json HttpsCloud::call(const json::Json& command) {
    // Answers carry no id and are matched to commands by order alone, so the lock covers both the
    // write and the read.
    std::lock_guard lock(mutex_);
    std::string line = command.dump() + "\n";
    std::size_t off = 0;
    // A write may take only part of a long line; off marks where the next one resumes.
    while (off < line.size()) {
        ssize_t n = write(to_child_, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("local cloud control channel closed");
        off += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[65536];
    // One fgets yields at most 65535 characters, so an answer of 150000 bytes arrives in three
    // pieces. Only the newline marks its end.
    while (std::fgets(buf, sizeof buf, from_child_)) {
        answer += buf;
        if (!answer.empty() && answer.back() == '\n') break;
    }
    if (answer.empty()) throw std::runtime_error("local cloud control channel closed");
    auto value = json::Json::parse(answer);
    if (value.contains("error")) throw std::runtime_error("local cloud: " + value["error"].get<std::string>());
    return value;
}

void HttpsCloud::route(const std::string& method, const std::string& path, std::vector<CloudReply> replies) {
    json::Json list = json::Json::array();
    for (const auto& r : replies) {
        json::Json headers = json::Json::array();
        // Pairs in an array, not an object, keep the order and allow a name to repeat, such as two
        // Set-Cookie headers.
        for (const auto& [k, v] : r.headers) headers.push_back({k, v});
        list.push_back({{"status", r.status},
                        {"body", r.body},
                        {"headers", headers},
                        {"delay", r.delay_seconds},
                        {"hang", r.hang},
                        {"drop", r.drop},
                        {"chunked", r.chunked}});
        // The key is sent only when a size was set, and goes into the reply just appended.
        if (r.body_size) list.back()["body_size"] = *r.body_size;
    }
    call({{"op", "route"}, {"method", method}, {"path", path}, {"replies", list}});
}

std::vector<CloudRequest> HttpsCloud::requests() {
    auto answer = call({{"op", "requests"}});
    std::vector<CloudRequest> out;
    for (const auto& r : answer["requests"]) {
        CloudRequest req;
        req.method = r["method"].get<std::string>();
        req.path = r["path"].get<std::string>();
        for (const auto& h : r["headers"]) req.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        req.body = from_base64(r["body"]);
        req.raw = from_base64(r["raw"]);
        req.connection = r["connection"].get<int>();
        req.body_sent = r["sent"].get<std::size_t>();
        out.push_back(std::move(req));
    }
    return out;
}

std::vector<HttpsCloud::Connection> HttpsCloud::connections() {
    auto answer = call({{"op", "connections"}});
    std::vector<Connection> out;
    for (const auto& c : answer["connections"]) out.push_back({c["id"].get<int>(), c["resumed"].get<bool>()});
    return out;
}

void HttpsCloud::drop_connections() {
    call({{"op", "drop_connections"}});
}

void HttpsCloud::idle_close(std::optional<double> seconds, bool seen) {
    json::Json command = {{"op", "idle_close"}, {"seen", seen}};
    // The key is present in either case: 1.5 is sent as a number, nullopt as null.
    command["seconds"] = seconds ? json::Json(*seconds) : json::Json(nullptr);
    call(command);
}

int HttpsCloud::idle_drops() {
    return call({{"op", "counts"}})["dropped"].get<int>();
}

void HttpsCloud::clear() {
    call({{"op", "clear"}});
}

std::uint16_t HttpsCloud::silent_port() {
    return static_cast<std::uint16_t>(call({{"op", "silent_port"}})["port"].get<int>());
}

}  // namespace zelmorant::testing
