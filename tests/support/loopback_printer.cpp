#include "support/loopback_printer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zelmorant::testing {
namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno("getsockname");
    // The port comes in network byte order: the bytes 0x1F 0x90 mean 8080.
    return ntohs(addr.sin_port);
}

int bind_loopback(int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    // Set before listen because accepted sockets inherit the size, and TCP settles its window
    // scale during the handshake.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Zeroing leaves sin_port at 0, which makes the kernel pick a free port; bound_port() then
    // asks which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw_errno("bind");
    }
    return fd;
}

std::string loopback_endpoint(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

LoopbackListener listen_on_loopback(int backlog, int receive_buffer) {
    int fd = bind_loopback(receive_buffer);
    if (listen(fd, backlog) != 0) {
        close(fd);
        throw_errno("listen");
    }
    // The caller owns the descriptor and has to close it.
    return {fd, bound_port(fd)};
}

LoopbackPrinter::LoopbackPrinter(Options options) : options_(options) {
    auto listener = listen_on_loopback(64, options_.receive_buffer);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw_errno("eventfd");
    // Started last, since the thread uses both descriptors at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackPrinter::~LoopbackPrinter() {
    // Nothing reads the eventfd, so this single write leaves it readable for every thread that
    // polls it. The acceptor is joined first, after which servers_ and held_ can no longer grow.
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> servers;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because serve() needs mutex_ to
        // finish and would otherwise deadlock with the join.
        servers.swap(servers_);
    }
    for (auto& t : servers) t.join();
    for (int fd : held_) close(fd);
    close(listen_fd_);
    close(stop_fd_);
}

std::string LoopbackPrinter::endpoint() const {
    return loopback_endpoint(port_);
}

// False means time-out, stop or a poll error, and stop wins even when fd has data too. A timeout
// of -1 waits without limit. A hang-up on fd returns true, so the following recv reports it.
bool LoopbackPrinter::wait_readable(int fd, int timeout_ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        int r = poll(fds, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        return (fds[1].revents & POLLIN) == 0;
    }
}

void LoopbackPrinter::accept_loop() {
    for (;;) {
        if (!wait_readable(listen_fd_, -1)) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A client may give up before it is accepted; that must not end the loop.
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Counted before serve() can start, so a connection found in ended_ is already included in
        // accepted().
        ++accepted_;
        if (options_.mode == Mode::NeverRead) {
            held_.push_back(fd);
        } else {
            servers_.emplace_back([this, fd] { serve(fd); });
        }
        cv_.notify_all();
    }
}

void LoopbackPrinter::serve(int fd) {
    std::vector<std::uint8_t> received;
    const bool reset = options_.mode == Mode::ResetAfter;
    std::uint8_t buffer[65536];
    for (;;) {
        std::size_t want = sizeof buffer;
        if (reset) {
            if (received.size() >= options_.reset_after) break;
            // Never reads past the limit: with reset_after 100000 and a first read of 65536 bytes,
            // the next asks for at most 34464.
            want = std::min(want, options_.reset_after - received.size());
        }
        if (!wait_readable(fd, -1)) break;
        ssize_t n = recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer's normal close and a negative value an error; the bytes received so far
        // are recorded either way.
        if (n <= 0) break;
        received.insert(received.end(), buffer, buffer + n);
    }
    if (reset) {
        linger hard{1, 0};  // close with a reset instead of a FIN
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // Closed before the bytes are published, so a test woken by ended_ knows that this side has
    // already closed.
    close(fd);
    std::lock_guard lock(mutex_);
    ended_.push_back(std::move(received));
    cv_.notify_all();
}

std::vector<std::vector<std::uint8_t>> LoopbackPrinter::wait_for_connections(std::size_t count,
                                                                             std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The count covers the printer's whole life: after waiting for 2 connections, a test that
    // opens one more must wait for 3.
    if (!cv_.wait_for(lock, limit, [&] { return ended_.size() >= count; }))
        throw std::runtime_error("loopback printer: expected connections did not end in time");
    return ended_;
}

std::size_t LoopbackPrinter::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<std::size_t> LoopbackPrinter::drain(std::chrono::milliseconds limit) {
    std::vector<int> fds;
    {
        std::lock_guard lock(mutex_);
        // Only the numbers are copied; the sockets stay in held_ and the destructor closes them.
        fds = held_;
    }
    // One deadline serves all connections: if the first takes 4 s of a 10 s limit, the rest share
    // 6 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::size_t> counts;
    std::uint8_t buffer[65536];
    for (int fd : fds) {
        std::size_t total = 0;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count())))
                throw std::runtime_error("loopback printer: connection did not end in time");
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        counts.push_back(total);
    }
    return counts;
}

// fd_ is declared before port_ and so initialised first, which bound_port() relies on. Holding the
// socket keeps the port from being given to another listener.
ClosedPort::ClosedPort() : fd_(bind_loopback(0)), port_(bound_port(fd_)) {}
ClosedPort::~ClosedPort() {
    close(fd_);
}
std::string ClosedPort::endpoint() const {
    return loopback_endpoint(port_);
}

}  // namespace zelmorant::testing
