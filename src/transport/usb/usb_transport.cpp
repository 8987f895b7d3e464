#include "transport/usb/usb_transport.hpp"

#include "common/text.hpp"
#include "transport/usb/names.hpp"

namespace zelmorant::transport::usb {
namespace {

// The validation in front of every tool call; nullopt when the texts pass.
std::optional<TransportError> invalid_input(std::string_view queue, const std::optional<std::string>& uri) {
    if (!validate_queue_name(queue)) return TransportError::connect(kUsb, "usb_invalid_queue");
    if (uri && !validate_usb_uri(*uri)) return TransportError::connect(kUsb, "usb_invalid_uri");
    return std::nullopt;
}

runtime::Task<TransportStatus> write_queue(std::string queue, std::vector<std::uint8_t> bytes) {
    co_return co_await platform::write(std::move(queue), std::move(bytes));
}

}  // namespace

TransportResult<UsbTransport> UsbTransport::from_endpoint(std::string_view endpoint) {
    const auto trimmed = text::trim(endpoint);
    if (!validate_queue_name(trimmed)) return fail(TransportError::connect(kUsb, "usb_invalid_queue"));
    return UsbTransport(std::string(trimmed));
}

runtime::Task<TransportStatus> UsbTransport::write(Bytes bytes) {
    // Not a coroutine itself: the task owns its copies from this moment.
    return write_queue(queue, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

runtime::Task<TransportStatus> verify_queue(std::string queue, std::optional<std::string> uri) {
    if (auto error = invalid_input(queue, uri)) co_return fail(*error);
    co_return co_await platform::verify(std::move(queue), std::move(uri));
}

runtime::Task<TransportResult<PreparedUsbQueue>> prepare_queue(std::string queue, std::optional<std::string> uri) {
    if (auto error = invalid_input(queue, uri)) co_return fail(*error);
    co_return co_await platform::prepare(std::move(queue), std::move(uri));
}

runtime::Task<TransportStatus> remove_queue(std::string queue) {
    if (auto error = invalid_input(queue, std::nullopt)) co_return fail(*error);
    co_return co_await platform::remove(std::move(queue));
}

}  // namespace zelmorant::transport::usb
