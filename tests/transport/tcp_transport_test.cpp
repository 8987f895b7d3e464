/*
 * Exercises TcpTransport over real loopback sockets, with peers that read, refuse, hang, stall or
 * reset. The fixture's write() builds a transport and runs its task to the end on the fixture's
 * Runtime. Two tests call detail::connect_first directly to control the list of addresses.
 * Failures before the connection is up are Connect errors; later ones are Write errors with a byte
 * count. Time-outs run on the real clock, so payload sizes and pauses must stay well clear of
 * socket buffers and deadlines.
 */
#include "transport/tcp_transport.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "support/loopback_printer.hpp"

namespace zelmorant::transport {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::LoopbackPrinter;

// The fixed seed makes the bytes repeatable, and a lost or swapped stretch shows up in a
// comparison, which a constant fill would hide. The same seed with a smaller n gives a prefix of
// the longer result, so a second payload needs another seed to differ from its start.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

class TcpTransportTest : public ::testing::Test {
protected:
    TransportStatus write(const std::string& endpoint, const std::vector<std::uint8_t>& bytes,
                          std::chrono::steady_clock::duration timeout = 5s) {
        TcpTransport transport{endpoint, timeout};
        return rt.block_on(transport.write(bytes));
    }
    runtime::Runtime rt;
};

TEST_F(TcpTransportTest, DeliversEveryByteAndCloses) {
    LoopbackPrinter printer;
    const auto small = random_bytes(256);
    const auto large = random_bytes(8 << 20, 11);
    ASSERT_TRUE(write(printer.endpoint(), small));
    // The printer may see connections end in any order: wait for the first.
    printer.wait_for_connections(1);
    // The task owns what it needs of the transport, which may go first.
    auto task = std::make_unique<TcpTransport>(printer.endpoint(), 5s)->write(large);
    ASSERT_TRUE(rt.block_on(std::move(task)));
    const auto received = printer.wait_for_connections(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], small);
    EXPECT_EQ(received[1], large);
}

TEST_F(TcpTransportTest, EmptyStreamConnectsAndCloses) {
    LoopbackPrinter printer;
    ASSERT_TRUE(write(printer.endpoint(), {}));
    const auto received = printer.wait_for_connections(1);
    EXPECT_TRUE(received[0].empty());

    // With nothing to send, a refused connection still has to be reported: success on an empty
    // stream means that the printer was reached.
    ClosedPort closed;
    const auto r = write(closed.endpoint(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::connect("wifi", "connection_refused"));
}

TEST_F(TcpTransportTest, MalformedEndpointsFailAtTheWrite) {
    // 65536 is one past the largest port, and +80 and 80x are texts a lenient number parser would
    // take. The constructor accepts them all; the error appears only as the result of write().
    for (const char* endpoint :
         {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:+80", "127.0.0.1:80x", "[::1]:99999", ""}) {
        SCOPED_TRACE(endpoint);
        const auto r = write(endpoint, random_bytes(10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TransportError::connect("wifi", "connection_failed"));
    }
}

TEST_F(TcpTransportTest, ResolvesHostNames) {
    LoopbackPrinter printer;
    const auto bytes = random_bytes(1000);
    ASSERT_TRUE(write("localhost:" + std::to_string(printer.port()), bytes));
    EXPECT_EQ(printer.wait_for_connections(1)[0], bytes);
}

TEST_F(TcpTransportTest, TriesEveryAddressInOrder) {
    ClosedPort first, second;
    LoopbackPrinter printer;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    const std::vector<asio::ip::tcp::endpoint> addresses = {
        {loopback, first.port()}, {loopback, second.port()}, {loopback, printer.port()}};
    const auto connect = [&](std::vector<asio::ip::tcp::endpoint> list) {
        // The lambda captures nothing: the list comes in as a parameter, which is moved into the
        // coroutine frame and so lives as long as the task.
        return rt.block_on([](std::vector<asio::ip::tcp::endpoint> list) -> runtime::Task<TransportStatus> {
            asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
            co_return co_await detail::connect_first(socket, std::move(list), detail::deadline_after(5s));
        }(std::move(list)));
    };
    // Success here needs both refusals to be passed over and the same socket to be usable again
    // after each.
    EXPECT_TRUE(connect(addresses));
    // The client's connect can complete before the printer's accept runs:
    // wait for the connection to end before counting.
    EXPECT_EQ(printer.wait_for_connections(1).size(), 1u);
    EXPECT_EQ(printer.accepted(), 1u);
    // All refused: the last attempt's error; nothing at all: connection_failed.
    EXPECT_EQ(connect({addresses[0], addresses[1]}).error().code, "connection_refused");
    EXPECT_EQ(connect({}).error(), TransportError::connect("wifi", "connection_failed"));
}

// A listener whose accept queue is full: further connection attempts hang.
class FullBacklog {
public:
    FullBacklog() {
        auto listener = zelmorant::testing::listen_on_loopback(0);
        fd_ = listener.fd;
        port_ = listener.port;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        // The kernel completes this handshake without an accept(), and this class never calls
        // accept(), so the connection keeps its place in the queue until the destructor.
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~FullBacklog() {
        close(filler_);
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1, filler_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(TcpTransportTest, ConnectPhaseHasOneDeadline) {
    FullBacklog hanging;
    const auto r = write("127.0.0.1:" + std::to_string(hanging.port()), random_bytes(10), 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::connect("wifi", "timeout"));

    // The deadline covers all addresses: the refusing one after the hanging
    // one is never reached.
    ClosedPort closed;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    const auto status = rt.block_on([](std::vector<asio::ip::tcp::endpoint> list) -> runtime::Task<TransportStatus> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_return co_await detail::connect_first(socket, std::move(list), detail::deadline_after(200ms));
    }({{loopback, hanging.port()}, {loopback, closed.port()}}));
    ASSERT_FALSE(status);
    // A fresh deadline for each address would have moved on after 200 ms and ended in
    // connection_refused.
    EXPECT_EQ(status.error().code, "timeout");
    // A time-out too large to add to the clock never fires.
    EXPECT_EQ(detail::deadline_after(std::chrono::steady_clock::duration::max()),
              std::chrono::steady_clock::time_point::max());
}

TEST_F(TcpTransportTest, StalledPrinterTimesOutWithTheExactCount) {
    LoopbackPrinter printer({.mode = LoopbackPrinter::Mode::NeverRead, .receive_buffer = 4096});
    // 64 MiB is far beyond what the socket buffers hold, so the write must stall part way.
    const auto bytes = random_bytes(64 << 20);
    const auto r = write(printer.endpoint(), bytes, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransportError::Kind::Write);
    EXPECT_EQ(r.error().code, "timeout");
    EXPECT_GT(r.error().bytes_written, 0u);
    EXPECT_LT(r.error().bytes_written, bytes.size());
    // Everything the socket accepted reaches the printer once it reads.
    EXPECT_EQ(printer.drain(), std::vector<std::size_t>{r.error().bytes_written});
}

TEST_F(TcpTransportTest, ResetMidStreamIsAConnectionLoss) {
    const std::size_t k = 100000;
    LoopbackPrinter printer({.mode = LoopbackPrinter::Mode::ResetAfter, .reset_after = k, .receive_buffer = 4096});
    const auto bytes = random_bytes(64 << 20);
    const auto r = write(printer.endpoint(), bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransportError::Kind::Write);
    EXPECT_EQ(r.error().code, "connection_lost");
    // The count is of bytes the local socket took. Some of them may still have been in buffers at
    // the reset, so it can exceed the k bytes the printer read.
    EXPECT_GE(r.error().bytes_written, k);
    EXPECT_LT(r.error().bytes_written, bytes.size());
    const auto received = printer.wait_for_connections(1);
    EXPECT_EQ(received[0], std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + k));
}

TEST_F(TcpTransportTest, EachWriteCallGetsItsOwnDeadline) {
    // The printer reads 4 MiB bursts with pauses between them: the whole
    // write takes longer than the time-out, no single call comes near it.
    const auto listener = zelmorant::testing::listen_on_loopback(1);
    const int fd = listener.fd;
    // Far more than the socket buffers hold (a few MiB), so the write cannot
    // end before the last pause.
    const auto bytes = random_bytes(64 << 20);
    std::size_t total = 0;
    std::thread reader([&] {
        int c = accept(fd, nullptr, nullptr);
        std::vector<std::uint8_t> buf(1 << 20);
        for (int burst = 0;; ++burst) {
            // Five pauses of 250 ms come to 1.25 s, above the 1 s time-out, while each alone is a
            // quarter of it. The last one starts after 16 MiB, with 48 MiB still to come, so the
            // writer has to wait it out.
            if (burst < 5) std::this_thread::sleep_for(250ms);
            // After five bursts, 20 MiB in all, the limit becomes SIZE_MAX and the rest is read
            // without pauses until recv() returns 0 or an error.
            const std::size_t until = burst < 5 ? total + (4 << 20) : SIZE_MAX;
            ssize_t n = 1;
            while (total < until && (n = recv(c, buf.data(), std::min(buf.size(), until - total), 0)) > 0)
                total += static_cast<std::size_t>(n);
            // n is still positive when a burst simply reached its limit, so only the end of the
            // stream or an error leaves the loop.
            if (n <= 0) break;
        }
        close(c);
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = write("127.0.0.1:" + std::to_string(listener.port), bytes, 1s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT, since an early return would destroy a joinable thread and end the
    // process. The join also makes the reader's plain writes to total visible here.
    reader.join();
    close(fd);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(total, bytes.size());
    EXPECT_GT(elapsed, 1s);
}

}  // namespace
}  // namespace zelmorant::transport
