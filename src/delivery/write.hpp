#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "db/database.hpp"
#include "transport/printer_transport.hpp"
#include "transport/transport_error.hpp"

namespace zelmorant::delivery {

using TransportPtr = std::unique_ptr<transport::PrinterTransport>;

// Time limit of a network printer's connect phase and of each write call.
inline constexpr std::chrono::seconds kNetworkTimeout{5};

// How write_once reaches a printer, one member per connection word. Each
// transport is built for one write and dropped after it. The defaults are
// the station's own transports (station_transports()).
struct Transports {
    // "wifi": raw TCP to the endpoint with the given time limit.
    std::function<TransportPtr(std::string endpoint, std::chrono::steady_clock::duration timeout)> tcp;
    // "usb": the CUPS queue the endpoint names.
    std::function<transport::TransportResult<TransportPtr>(std::string_view endpoint)> usb;
    // "usb": the queue check made before every USB write: the queue name and
    // the stored device URI validated, then the spooler asked on the blocking
    // pool; a worker that fails gives Connect {"usb", "usb_worker_failed"}.
    std::function<runtime::Task<transport::TransportStatus>(std::string queue, std::optional<std::string> usb_uri)>
        verify_usb_queue;
    // "bluetooth": the route the endpoint names.
    std::function<transport::TransportResult<TransportPtr>(std::string_view endpoint)> bluetooth;
};

// TCP, USB through CUPS and Bluetooth, as the station prints.
Transports station_transports();

// Connect, or Write/Flush with no byte handed over: nothing reached the printer.
bool is_not_sent(const transport::TransportError& error);

// One write through the printer's transport, chosen by its connection word
// compared exactly: "wifi", "usb" (queue check first), "bluetooth"; any other
// word fails with Connect {"bluetooth", "unsupported_printer_transport"}
// without any I/O.
runtime::Task<transport::TransportStatus> write_once(db::PrinterRow printer, std::vector<std::uint8_t> bytes,
                                                     Transports transports);

// Runs `operation` (a callable giving a Task of a write result); when it sent
// nothing, runs it once more at once and returns that second result.
template <class Operation>
runtime::Task<transport::TransportStatus> retry_not_sent(Operation operation) {
    auto first = co_await operation();
    if (first || !is_not_sent(first.error())) co_return first;
    auto second = co_await operation();
    co_return second;
}

// write_once with the one-retry rule: at most two writes of the same bytes.
runtime::Task<transport::TransportStatus> write_with_one_retry(db::PrinterRow printer, std::vector<std::uint8_t> bytes,
                                                               Transports transports);

}  // namespace zelmorant::delivery
