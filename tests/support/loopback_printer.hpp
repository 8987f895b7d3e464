#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelmorant::testing {

// A receipt printer on 127.0.0.1 for tests: accepts raw TCP connections and,
// depending on its mode, records what arrives.
//   ReadAll:    reads each connection to its end and records its bytes.
//   NeverRead:  accepts and holds connections without reading (a stalled
//               printer); drain() reads them afterwards.
//   ResetAfter: reads `reset_after` bytes, then resets the connection.
// A TCP socket bound to 127.0.0.1 on a free port and listening with
// `backlog`; `receive_buffer` > 0 sets SO_RCVBUF first. Throws on failure.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog, int receive_buffer = 0);

class LoopbackPrinter {
public:
    enum class Mode { ReadAll, NeverRead, ResetAfter };
    struct Options {
        Mode mode = Mode::ReadAll;
        std::size_t reset_after = 0;
        // SO_RCVBUF for accepted connections; 0 keeps the system default.
        int receive_buffer = 0;
    };

    LoopbackPrinter() : LoopbackPrinter(Options{}) {}
    explicit LoopbackPrinter(Options options);
    ~LoopbackPrinter();
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string endpoint() const;

    // Waits until `count` connections have ended and returns the bytes of
    // every ended connection, in the order they ended. Throws on time-out.
    std::vector<std::vector<std::uint8_t>> wait_for_connections(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Connections accepted so far.
    std::size_t accepted() const;

    // NeverRead: reads every held connection to its end (the writer must
    // have closed it) and returns the byte counts, in accept order.
    std::vector<std::size_t> drain(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void accept_loop();
    void serve(int fd);
    bool wait_readable(int fd, int timeout_ms) const;

    Options options_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> servers_;
    std::vector<int> held_;
    std::vector<std::vector<std::uint8_t>> ended_;
    std::size_t accepted_ = 0;
};

// A loopback TCP port that refuses connections: bound, never listening.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }
    std::string endpoint() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zelmorant::testing
