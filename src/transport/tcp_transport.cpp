#include "transport/tcp_transport.hpp"

#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/close_on_exec.hpp"
#include "transport/io_code.hpp"

namespace zelmorant::transport {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Cancels the socket's pending operation when the deadline passes. Each
// guarded call gets its own state, so a late expiry of an earlier call can
// never cancel a later one. The socket's completion tells what really
// happened; `fired` only says why it was aborted.
class DeadlineGuard {
public:
    DeadlineGuard(tcp::socket& socket, Clock::time_point deadline)
        : state_(std::make_shared<State>()), timer_(socket.get_executor(), deadline) {
        timer_.async_wait([state = state_, &socket](const std::error_code& ec) {
            if (ec || !state->active) return;
            state->fired = true;
            std::error_code ignored;
            socket.cancel(ignored);
        });
    }
    // NOLINTNEXTLINE(bugprone-exception-escape): asio's cancel of a timer sets no error, so it never throws
    ~DeadlineGuard() {
        state_->active = false;
        timer_.cancel();
    }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;
    bool fired() const { return state_->fired; }

private:
    struct State {
        bool active = true;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

TransportError connect_error(std::string code) {
    return TransportError::connect(kWifi, std::move(code));
}

// A numeric socket address: IPv4 "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> numeric_address(std::string_view host, std::uint16_t port) {
    std::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto addr = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (!ec) return tcp::endpoint(addr, port);
        return std::nullopt;
    }
    auto addr = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) return tcp::endpoint(addr, port);
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The system resolver; runs on a blocking worker. nullopt: lookup failed.
std::optional<std::vector<tcp::endpoint>> lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
    std::vector<tcp::endpoint> out;
    for (auto* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.push_back(ep);
    }
    return out;
}

runtime::Task<TransportStatus> connect_phase(tcp::socket& socket, std::string endpoint, Clock::time_point deadline) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) co_return fail(connect_error("connection_failed"));
    const std::string host = endpoint.substr(0, colon);
    const std::string port_text = endpoint.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) co_return fail(connect_error("connection_failed"));

    std::vector<tcp::endpoint> addresses;
    if (auto numeric = numeric_address(host, *port)) {
        addresses.push_back(*numeric);
    } else {
        const auto now = Clock::now();
        if (deadline <= now) co_return fail(connect_error("timeout"));
        // Named, not a temporary: GCC 12 destroys a prvalue argument of a
        // coroutine twice inside a co_await expression.
        auto resolve = [host, port_text] { return lookup(host, port_text); };
        auto found = co_await runtime::spawn_blocking_for(deadline - now, std::move(resolve));
        if (!found) co_return fail(connect_error("timeout"));
        if (!*found) co_return fail(connect_error("connection_failed"));
        addresses = std::move(**found);
    }
    co_return co_await detail::connect_first(socket, std::move(addresses), deadline);
}

runtime::Task<TransportStatus> write_loop(tcp::socket& socket, Bytes bytes, Clock::duration timeout) {
    std::uint64_t count = 0;
    while (count < bytes.size()) {
        DeadlineGuard guard(socket, detail::deadline_after(timeout));
        auto [ec, n] =
            co_await socket.async_write_some(asio::buffer(bytes.data() + count, bytes.size() - count), kAwait);
        count += n;
        if (!ec && n > 0) continue;
        if (!ec) co_return fail(TransportError::write(kWifi, count, "connection_lost"));
        if (guard.fired() && ec == asio::error::operation_aborted)
            co_return fail(TransportError::write(kWifi, count, "timeout"));
        co_return fail(TransportError::write(kWifi, count, io_code(ec, "write_failed")));
    }
    co_return TransportStatus{};
}

runtime::Task<TransportStatus> tcp_write_on_strand(std::string endpoint, Clock::duration timeout, Bytes bytes) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto connected = co_await connect_phase(socket, std::move(endpoint), detail::deadline_after(timeout));
    if (!connected) co_return connected;
    auto written = co_await write_loop(socket, bytes, timeout);
    // Plain close: no half-close, no lingering for the printer.
    std::error_code ignored;
    socket.close(ignored);
    co_return written;
}

runtime::Task<TransportStatus> tcp_write(std::string endpoint, Clock::duration timeout, Bytes bytes) {
    // The socket, its deadline timers and the coroutine share one strand, so
    // a deadline handler never races the socket's own completions.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, tcp_write_on_strand(std::move(endpoint), timeout, bytes),
                                      asio::use_awaitable);
}

}  // namespace

namespace detail {

Clock::time_point deadline_after(Clock::duration timeout) {
    const auto now = Clock::now();
    if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + timeout;
}

runtime::Task<TransportStatus> connect_first(tcp::socket& socket, std::vector<tcp::endpoint> addresses,
                                             Clock::time_point deadline) {
    // No address at all is an invalid-input failure: "connection_failed".
    std::string code = "connection_failed";
    for (const auto& address : addresses) {
        std::error_code ec;
        socket.close(ec);
        socket.open(address.protocol(), ec);
        if (!ec && !set_close_on_exec(socket.native_handle())) ec = std::error_code(errno, std::system_category());
        if (ec) {
            code = io_code(ec, "connection_failed");
            continue;
        }
        DeadlineGuard guard(socket, deadline);
        auto [connect_ec] = co_await socket.async_connect(address, kAwait);
        if (!connect_ec) co_return TransportStatus{};
        if (guard.fired()) co_return fail(connect_error("timeout"));
        code = io_code(connect_ec, "connection_failed");
    }
    std::error_code ignored;
    socket.close(ignored);
    co_return fail(connect_error(std::move(code)));
}

}  // namespace detail

runtime::Task<TransportStatus> TcpTransport::write(Bytes bytes) {
    // Not a coroutine itself: the task owns copies of the fields.
    return tcp_write(endpoint, timeout, bytes);
}

}  // namespace zelmorant::transport
