/*
 * Supplies the callables through which write_once reaches real printers. Each factory builds a new
 * transport per call and gives its ownership to the caller. The USB and Bluetooth factories can
 * refuse an endpoint before any write, while the TCP one has no error result to return.
 */
#include <utility>

#include "delivery/write.hpp"
#include "transport/bluetooth/bluetooth_transport.hpp"
#include "transport/tcp_transport.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::delivery {

Transports station_transports() {
    Transports t;
    t.tcp = [](std::string endpoint, std::chrono::steady_clock::duration timeout) -> TransportPtr {
        return std::make_unique<transport::TcpTransport>(std::move(endpoint), timeout);
    };
    t.usb = [](std::string_view endpoint) -> transport::TransportResult<TransportPtr> {
        auto usb = transport::usb::UsbTransport::from_endpoint(endpoint);
        if (!usb) return transport::fail(std::move(usb.error()));
        // The transport is moved out of the result onto the heap, so it outlives this call.
        return std::make_unique<transport::usb::UsbTransport>(std::move(*usb));
    };
    // This check is a task of its own, which write_once awaits between building the USB transport
    // and writing to it.
    t.verify_usb_queue = transport::usb::verify_queue;
    t.bluetooth = [](std::string_view endpoint) -> transport::TransportResult<TransportPtr> {
        auto bluetooth = transport::bluetooth::BluetoothTransport::from_endpoint(endpoint);
        if (!bluetooth) return transport::fail(std::move(bluetooth.error()));
        return std::make_unique<transport::bluetooth::BluetoothTransport>(std::move(*bluetooth));
    };
    return t;
}

}  // namespace zelmorant::delivery
