#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/printer_transport.hpp"
#include "transport/usb/platform.hpp"

namespace zelmorant::transport::usb {

// A USB printer through its CUPS queue: one write is one lpr job. It does not
// check the queue; a caller that wants that calls verify_queue first.
class UsbTransport final : public PrinterTransport {
public:
    std::string queue;  // a valid queue name, trimmed

    UsbTransport() = default;
    explicit UsbTransport(std::string queue) : queue(std::move(queue)) {}

    // The printer's stored endpoint, trimmed; Connect {"usb", "usb_invalid_queue"}
    // unless it is a valid queue name.
    static TransportResult<UsbTransport> from_endpoint(std::string_view endpoint);

    // Copies the queue name and the bytes to a blocking worker.
    runtime::Task<TransportStatus> write(Bytes bytes) override;
};

// Validate the name (and URI), then run the blocking operation on a worker.
runtime::Task<TransportStatus> verify_queue(std::string queue, std::optional<std::string> uri);
runtime::Task<TransportResult<PreparedUsbQueue>> prepare_queue(std::string queue, std::optional<std::string> uri);
runtime::Task<TransportStatus> remove_queue(std::string queue);

}  // namespace zelmorant::transport::usb
