/*
 * Sends one job's bytes to a printer and repeats the attempt once if the first one sent nothing.
 * write_with_one_retry keeps the data for both attempts, retry_not_sent decides on the second, and
 * write_once picks the transport and passes it to write_through. Failures come back as a
 * TransportStatus, whose kind and byte count drive the retry.
 */
#include "delivery/write.hpp"

#include <utility>

namespace zelmorant::delivery {

using transport::TransportError;
using transport::TransportStatus;

// A Connect error counts as not sent whatever its byte count. A Write error after 120 bytes does
// not, because repeating it could print the beginning twice.
bool is_not_sent(const TransportError& error) {
    return error.kind == TransportError::Kind::Connect || error.bytes_written == 0;
}

namespace {

// Takes both arguments by value so that the coroutine frame keeps the transport and the byte
// buffer alive until the write has finished.
runtime::Task<TransportStatus> write_through(TransportPtr transport, std::vector<std::uint8_t> bytes) {
    auto writing = transport->write(transport::Bytes(bytes.data(), bytes.size()));
    auto result = co_await std::move(writing);
    co_return result;
}

}  // namespace

runtime::Task<TransportStatus> write_once(db::PrinterRow printer, std::vector<std::uint8_t> bytes,
                                          Transports transports) {
    if (printer.connection == transport::kWifi) {
        auto tcp = transports.tcp(printer.endpoint, kNetworkTimeout);
        auto writing = write_through(std::move(tcp), std::move(bytes));
        co_return co_await std::move(writing);
    }
    if (printer.connection == transport::kUsb) {
        auto usb = transports.usb(printer.endpoint);
        if (!usb) co_return transport::fail(std::move(usb.error()));
        // If the check fails, the transport built above is dropped without a write.
        auto checking = transports.verify_usb_queue(printer.endpoint, printer.usb_uri);
        auto checked = co_await std::move(checking);
        if (!checked) co_return transport::fail(std::move(checked.error()));
        auto writing = write_through(std::move(*usb), std::move(bytes));
        co_return co_await std::move(writing);
    }
    if (printer.connection == transport::kBluetooth) {
        auto bluetooth = transports.bluetooth(printer.endpoint);
        if (!bluetooth) co_return transport::fail(std::move(bluetooth.error()));
        auto writing = write_through(std::move(*bluetooth), std::move(bytes));
        co_return co_await std::move(writing);
    }
    // Being a Connect error, this passes is_not_sent, so write_with_one_retry comes here a second
    // time before it reports the failure.
    co_return transport::fail(TransportError::connect(transport::kBluetooth, "unsupported_printer_transport"));
}

// write_once gives its bytes away, so each attempt gets fresh copies of the arguments, and the
// originals stay in this frame for a second one.
runtime::Task<TransportStatus> write_with_one_retry(db::PrinterRow printer, std::vector<std::uint8_t> bytes,
                                                    Transports transports) {
    // The callable lives in retry_not_sent's frame, which this frame outlives.
    auto again = [&printer, &bytes, &transports] { return write_once(printer, bytes, transports); };
    auto writing = retry_not_sent(std::move(again));
    co_return co_await std::move(writing);
}

}  // namespace zelmorant::delivery
