/*
 * Finds a device's serial RFCOMM channel through its service records, then writes to it, tests it
 * or lists the paired devices that have one. The blocking functions take the back end as a
 * parameter and do the work; the coroutines at the end fetch the installed back end, run those
 * functions on a worker and turn an exception into a Connect error. Writing and testing share
 * open_channel, so both report the same errors up to the open.
 */
#include "transport/bluetooth/classic/classic.hpp"

#include <algorithm>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "transport/bluetooth/ble/ble.hpp"
#include "transport/bluetooth/ble/codes.hpp"

namespace zelmorant::transport::bluetooth::classic {

namespace {

TransportError connect_error(std::string_view code) {
    return TransportError::connect(kBluetooth, std::string(code));
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_serial_service(const SdpRecord& record) {
    if (record.serial_port) return true;
    if (!record.name) return false;
    const std::string name = ascii_lower(*record.name);
    return name.find("serial") != std::string::npos || name.find("spp") != std::string::npos ||
           name.find("printer") != std::string::npos;
}

SdpResult query_sdp(Backend& backend, std::string_view address) {
    using Outcome = SdpResult::Outcome;
    const SdpAnswer answer = backend.query_services(address, kSdpLimit);
    if (answer.status == SdpStatus::Failed) return {Outcome::Failed};
    if (answer.status == SdpStatus::TimedOut) return {Outcome::TimedOut};
    // Takes the first match in record order and passes over serial records without a channel: one
    // without, then one with channel 3, gives 3.
    for (const auto& record : answer.records)
        if (is_serial_service(record) && record.rfcomm_channel) return {Outcome::Found, *record.rfcomm_channel};
    return {Outcome::NoSerialService};
}

// The two quick refusals come before the service query, which may wait up to kSdpLimit. On success
// the pointer is never null, so callers use it unchecked.
TransportResult<std::unique_ptr<Channel>> open_channel(Backend& backend, std::string_view address) {
    if (!backend.bluetooth_is_enabled()) return fail(connect_error(kDisabled));
    if (!backend.has_device(address)) return fail(connect_error(kRfcommUnavailable));
    const SdpResult sdp = query_sdp(backend, address);
    switch (sdp.outcome) {
        case SdpResult::Outcome::Found:
            break;
        case SdpResult::Outcome::NoSerialService:
            return fail(connect_error(kRfcommUnavailable));
        case SdpResult::Outcome::Failed:
            return fail(connect_error(kConnectFailed));
        case SdpResult::Outcome::TimedOut:
            return fail(connect_error(kTimeout));
    }
    OpenResult opened = backend.open_rfcomm(address, sdp.channel);
    if (opened.status != OpenStatus::Opened) {
        if (opened.channel) opened.channel->close();
        return fail(connect_error(opened.status == OpenStatus::TimedOut ? kTimeout : kConnectFailed));
    }
    if (!opened.channel) return fail(connect_error(kRfcommUnavailable));
    // The move is needed: a member of a local is not moved implicitly, and a unique_ptr cannot be
    // copied.
    return std::move(opened.channel);
}

// An MTU of 0 must not give 0, or the loop in write_sync would never advance. An MTU of 672 stays
// 672; 4096 becomes 1024.
std::size_t chunk_size(std::uint16_t mtu) {
    return mtu == 0 ? 1 : std::min<std::size_t>(mtu, kMaximumChunk);
}

// With an MTU of 1024, 2500 bytes go out as 1024, 1024 and 452. If the second chunk fails after
// 100 bytes, the error reports 1124 written.
TransportStatus write_sync(Backend& backend, std::string_view address, Bytes bytes) {
    auto channel = open_channel(backend, address);
    if (!channel) return fail(std::move(channel.error()));
    const std::size_t chunk = chunk_size((*channel)->mtu());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t end = std::min(offset + chunk, bytes.size());
        const ChunkOutcome outcome = (*channel)->write(bytes.subspan(offset, end - offset));
        if (!outcome.ok) {
            (*channel)->close();
            // Bytes the system took, a partly taken chunk included.
            return fail(ble::bluetooth_error(kRfcommWriteFailed, offset + std::min(outcome.accepted, end - offset)));
        }
        offset = end;
    }
    // Comes before the close because bytes the system has accepted may still be on their way to
    // the printer. An empty payload has nothing to wait for.
    if (!bytes.empty()) backend.sleep_for(ble::drain_duration(bytes.size()));
    (*channel)->close();
    return {};
}

TransportStatus test_sync(Backend& backend, std::string_view address) {
    auto channel = open_channel(backend, address);
    if (!channel) return fail(std::move(channel.error()));
    (*channel)->close();
    return {};
}

// Queries the devices one after another, each for up to kSdpLimit, so three that do not answer can
// take 15 seconds.
TransportResult<std::vector<BluetoothDevice>> discover_sync(Backend& backend) {
    if (!backend.bluetooth_is_enabled()) return fail(connect_error(kDisabled));
    std::vector<BluetoothDevice> devices;
    for (const auto& paired : backend.paired_devices()) {
        if (!paired.address || text::trim(*paired.address).empty()) continue;
        // A failed or timed-out query leaves out that device and does not fail the whole
        // discovery.
        if (query_sdp(backend, *paired.address).outcome != SdpResult::Outcome::Found) continue;
        devices.push_back(
            BluetoothDevice{*paired.address, ble::display_name(paired.name), "classic", std::nullopt, false});
    }
    ble::sort_and_collapse(devices);
    return devices;
}

// Three endings are kept apart: an exception gives kConnectFailed, an empty optional means `limit`
// passed and gives kTimeout, and otherwise the test's own result is returned.
runtime::Task<TransportStatus> test(std::string address, std::chrono::milliseconds limit) {
    auto stack = backend();
    std::optional<TransportStatus> result;
    try {
        result = co_await runtime::spawn_blocking_for(
            limit, [stack, address = std::move(address)] { return test_sync(*stack, address); });
    } catch (...) {
        log::warn_caught("zelmorant_station_lib::transport::bluetooth", "bluetooth worker failed", kConnectFailed);
        co_return fail(connect_error(kConnectFailed));
    }
    if (!result) co_return fail(connect_error(kTimeout));
    co_return std::move(*result);
}

runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover() {
    auto stack = backend();
    try {
        co_return co_await runtime::spawn_blocking([stack] { return discover_sync(*stack); });
    } catch (...) {
        log::warn_caught("zelmorant_station_lib::transport::bluetooth", "bluetooth worker failed", kScanFailed);
    }
    co_return fail(connect_error(kScanFailed));
}

namespace {

std::mutex backend_mutex;
// Created on first use, so it is ready even if called during static initialisation. Access it only
// with backend_mutex held.
std::shared_ptr<Backend>& installed_backend() {
    static std::shared_ptr<Backend> installed;
    return installed;
}

}  // namespace

std::shared_ptr<Backend> make_linux_backend();

void install_backend(std::shared_ptr<Backend> b) {
    std::lock_guard lock(backend_mutex);
    installed_backend() = std::move(b);
}

// The default is built under the lock, so simultaneous first callers share one back end. Callers
// hold a shared_ptr, so a later install does not destroy the one they are using.
std::shared_ptr<Backend> backend() {
    std::lock_guard lock(backend_mutex);
    auto& b = installed_backend();
    if (!b) b = make_linux_backend();
    return b;
}

}  // namespace zelmorant::transport::bluetooth::classic
