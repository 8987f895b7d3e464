/*
 * Routes writes, presence tests and discovery to the Low Energy or the classic code by the route's
 * kind. A write through write_with_fallback may take a second route, but only when the first error
 * counts as nothing sent. Discovery runs both sides together and hands their two results to
 * combine_discoveries, which settles on one list or one error.
 */
#include "transport/bluetooth/bluetooth_transport.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "common/log.hpp"
#include "transport/bluetooth/ble/ble.hpp"
#include "transport/bluetooth/ble/codes.hpp"
#include "transport/bluetooth/classic/classic.hpp"

namespace zelmorant::transport::bluetooth {

namespace {

TransportError connect_error(std::string_view code) {
    return TransportError::connect(kBluetooth, std::string(code));
}

runtime::Task<TransportStatus> write_classic(std::string address, std::vector<std::uint8_t> payload) {
    auto stack = classic::backend();
    try {
        // The job holds its own address, payload and share of the back end, so it does not depend
        // on the caller's buffer or on which back end is installed later.
        co_return co_await runtime::spawn_blocking([stack, address = std::move(address), payload = std::move(payload)] {
            return classic::write_sync(*stack, address, payload);
        });
    } catch (...) {
        log::warn_caught("zelmorant_station_lib::transport::bluetooth", "bluetooth worker failed", kRfcommWriteFailed);
    }
    co_return fail(connect_error(kRfcommWriteFailed));
}

// `bytes` is a view, so the caller must keep the data alive until the task ends.
runtime::Task<TransportStatus> write_route(BluetoothRoute route, Bytes bytes) {
    if (route.kind == "ble") co_return co_await ble::write_ble(route.address, bytes);
    if (route.kind == "classic")
        co_return co_await write_classic(route.address, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    co_return fail(connect_error(kUnsupportedTransport));
}

}  // namespace

TransportResult<BluetoothTransport> BluetoothTransport::from_endpoint(std::string_view endpoint) {
    auto route = BluetoothRoute::from_endpoint(endpoint);
    if (!route) return fail(std::move(route.error()));
    return BluetoothTransport(std::move(*route));
}

runtime::Task<TransportStatus> BluetoothTransport::write(Bytes bytes) {
    // The task owns a copy of the route: the transport may go first.
    return write_route(route, bytes);
}

runtime::Task<TransportStatus> test(BluetoothRoute route) {
    if (route.kind == "ble") co_return co_await ble::write_ble(route.address, {});
    if (route.kind == "classic") co_return co_await classic::test(route.address);
    co_return fail(connect_error(kUnsupportedTransport));
}

// A Connect error counts as nothing sent whatever its byte count; other kinds need a count of 0.
bool sent_nothing(const TransportError& error) {
    return error.kind == TransportError::Kind::Connect || error.bytes_written == 0;
}

runtime::Task<TransportResult<BluetoothRoute>> write_with_fallback(BluetoothRoute primary,
                                                                   std::optional<BluetoothRoute> fallback,
                                                                   Bytes bytes) {
    auto first = co_await write_route(primary, bytes);
    if (first) co_return primary;
    // After a partial write the first error is final, since sending the same bytes again would
    // print part of the job twice.
    if (!fallback || !sent_nothing(first.error())) co_return fail(std::move(first.error()));
    auto second = co_await write_route(*fallback, bytes);
    // When both routes fail, the caller sees the fallback's error and the first one is dropped.
    if (!second) co_return fail(std::move(second.error()));
    co_return *fallback;
}

runtime::Task<TransportStatus> pair(BluetoothRoute) {
    co_return fail(connect_error(kPairingUnavailable));
}

runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover_unpaired() {
    co_return fail(connect_error(kPairingUnavailable));
}

TransportResult<std::vector<BluetoothDevice>> combine_discoveries(
    TransportResult<std::vector<BluetoothDevice>> ble, TransportResult<std::vector<BluetoothDevice>> classic) {
    if (ble && classic) return merge_classic_and_ble(std::move(*classic), std::move(*ble));
    if (ble) {
        // An empty list beside a failed classic search would read as "no printers", so the classic
        // error is reported instead.
        if (ble->empty()) return fail(std::move(classic.error()));
        return merge_classic_and_ble({}, std::move(*ble));
    }
    if (classic && !classic->empty()) return merge_classic_and_ble(std::move(*classic), {});
    // The Low Energy side has failed here, and classic has failed too or found nothing.
    return fail(std::move(ble.error()));
}

runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover() {
    using namespace asio::experimental::awaitable_operators;
    // Waits for both. A failure returned as a result does not stop the other search; only an
    // exception would cancel it.
    auto [found_ble, found_classic] = co_await (ble::discover_ble() && classic::discover());
    co_return combine_discoveries(std::move(found_ble), std::move(found_classic));
}

}  // namespace zelmorant::transport::bluetooth
