#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "transport/printer_transport.hpp"

namespace zelmorant::transport {

// Raw TCP to a network printer: one connection per write, the whole stream
// handed to the socket, then closed. `timeout` bounds the connect phase
// (lookup and every address together) and, afresh, each single write call.
// Failures are Connect or Write with transport "wifi", never Flush.
class TcpTransport final : public PrinterTransport {
public:
    std::string endpoint;  // as format_endpoint writes it; resolved at every write
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);

    TcpTransport() = default;
    TcpTransport(std::string endpoint, std::chrono::steady_clock::duration timeout)
        : endpoint(std::move(endpoint)), timeout(timeout) {}

    runtime::Task<TransportStatus> write(Bytes bytes) override;
};

namespace detail {

// The connect phase after the lookup: tries `addresses` in order before
// `deadline`; the first connection that succeeds is kept in `socket`.
runtime::Task<TransportStatus> connect_first(asio::ip::tcp::socket& socket,
                                             std::vector<asio::ip::tcp::endpoint> addresses,
                                             std::chrono::steady_clock::time_point deadline);

// now + timeout, or the far future when that cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration timeout);

}  // namespace detail
}  // namespace zelmorant::transport
