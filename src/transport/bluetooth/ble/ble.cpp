/*
 * Runs Bluetooth LE writes and printer scans as blocking loops on a worker, behind two async entry
 * points. Each run opens a session, starts a BleOperation on the session's central and then waits
 * in slices, reading the events that the operation queues. A run ends on a final event or on its
 * deadline, and stops the central before the operation leaves scope. Errors come back as
 * TransportError values, and exceptions from the worker are logged and turned into one as well.
 */
#include "transport/bluetooth/ble/ble.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "transport/bluetooth/ble/ble_operation.hpp"
#include "transport/bluetooth/ble/codes.hpp"

namespace zelmorant::transport::bluetooth::ble {

using std::chrono::milliseconds;

TransportError bluetooth_error(std::string_view code, std::uint64_t bytes_written) {
    if (bytes_written > 0) return TransportError::write(kBluetooth, bytes_written, std::string(code));
    return TransportError::connect(kBluetooth, std::string(code));
}

// Examples: 2000 bytes give 500, raised to 750 ms; 8000 bytes give 2000 ms; 20000 bytes give 5000,
// cut to 4000 ms.
milliseconds drain_duration(std::size_t payload_length) {
    if (payload_length == 0) return milliseconds(0);
    return milliseconds(std::clamp<std::size_t>(payload_length / 4, 750, 4000));
}

void wait_for_printer_drain(std::size_t payload_length) {
    std::this_thread::sleep_for(drain_duration(payload_length));
}

// Example: 1000 bytes make 50 chunks, so the budget is 20000 + 1000 + 750 = 21750 ms. Adding 19
// rounds a partial chunk up.
milliseconds extended_write_budget(std::size_t payload_length) {
    const std::size_t chunks = (payload_length + 19) / 20;
    return std::chrono::seconds(20) + milliseconds(chunks * 20) +
           milliseconds(std::clamp<std::size_t>(payload_length / 4, 750, 4000));
}

TransportStatus run_write(Session& session, std::string_view address, std::vector<std::uint8_t> payload) {
    OperationLoop& loop = session.loop();
    Central& central = session.central();
    const std::size_t length = payload.size();
    BleOperation op(central, loop, std::string(address), std::move(payload));
    central.start(op);

    auto deadline = loop.now() + kWriteDeadline;
    bool extended = false;
    TransportStatus result;
    for (;;) {
        // The first deadline covers connecting and finding the characteristic. It is replaced
        // once, at the first progress seen, so later chunks cannot keep pushing it out.
        if (!extended && op.progress() > 0) {
            deadline = loop.now() + extended_write_budget(length);
            extended = true;
        }
        auto now = loop.now();
        if (now >= deadline) {
            result = fail(bluetooth_error(kTimeout, op.progress()));
            break;
        }
        // Progress alone queues no event, so the wait is cut into slices of at most kEventWait.
        // Without them the loop could sleep up to the first deadline and miss the moment to extend
        // it.
        loop.wait(std::min<OperationLoop::Clock::duration>(deadline - now, kEventWait),
                  [&op] { return op.has_event(); });
        if (auto event = op.next_event()) {
            if (event->kind == Event::Kind::Done) {
                // The printer prints while the link is still open.
                if (length > 0) loop.sleep(drain_duration(length));
                result = {};
                break;
            }
            if (event->kind == Event::Kind::Failed) {
                result = fail(bluetooth_error(event->code, event->bytes_written));
                break;
            }
            continue;
        }
        // The queue was read before this check, so an event that arrived during the last wait wins
        // over the timeout.
        if (loop.now() >= deadline) {
            result = fail(bluetooth_error(kTimeout, op.progress()));
            break;
        }
    }

    // Success, failure and timeout all leave through here. The result is already fixed, so a
    // disconnect caused by the cancel cannot change it. finish() comes before stop() so that late
    // callbacks and timers find the operation closed.
    central.stop_scan();
    if (auto peripheral = op.target_peripheral()) central.cancel_connection(*peripheral);
    op.finish();
    central.stop();
    return result;
}

TransportResult<std::vector<BluetoothDevice>> run_discovery(Session& session) {
    OperationLoop& loop = session.loop();
    Central& central = session.central();
    // Without a target the operation reports the peripherals it sees and connects to none.
    BleOperation op(central, loop, std::nullopt, {});
    central.start(op);

    std::vector<BluetoothDevice> devices;
    const auto deadline = loop.now() + kDiscoveryWindow;
    bool leave = false;
    // Running out of time is a normal end here: the devices found so far are the result, possibly
    // none.
    while (!leave && loop.now() < deadline) {
        loop.wait(std::min<OperationLoop::Clock::duration>(deadline - loop.now(), kEventWait),
                  [&op] { return op.has_event(); });
        while (auto event = op.next_event()) {
            if (event->kind == Event::Kind::Discovered) {
                devices.push_back(BluetoothDevice{event->id, event->name, "ble", std::nullopt, false});
            } else if (event->kind == Event::Kind::Done) {
                leave = true;
                break;
            } else {
                // A failure discards the devices already collected. It is a connect error in all
                // cases, as a scan writes no bytes.
                central.stop_scan();
                central.stop();
                return fail(TransportError::connect(kBluetooth, event->code));
            }
        }
    }
    central.stop_scan();
    central.stop();
    sort_and_collapse(devices);
    return devices;
}

namespace {

std::mutex factory_mutex;
// The reference leads to shared state, so callers must hold factory_mutex for as long as they use
// it.
std::shared_ptr<SessionFactory>& installed_factory() {
    static std::shared_ptr<SessionFactory> factory;
    return factory;
}

}  // namespace

std::shared_ptr<SessionFactory> make_bluez_session_factory();

// Work already started keeps its own shared_ptr to the earlier factory. Installing a null pointer
// makes the next session_factory() call build the BlueZ one.
void install_session_factory(std::shared_ptr<SessionFactory> factory) {
    std::lock_guard lock(factory_mutex);
    installed_factory() = std::move(factory);
}

std::shared_ptr<SessionFactory> session_factory() {
    std::lock_guard lock(factory_mutex);
    auto& factory = installed_factory();
    if (!factory) factory = make_bluez_session_factory();
    return factory;
}

runtime::Task<TransportStatus> write_ble(std::string address, Bytes bytes) {
    std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
    auto factory = session_factory();
    try {
        co_return co_await runtime::spawn_blocking(
            [factory, address = std::move(address), payload = std::move(payload)]() mutable -> TransportStatus {
                // The session is created and destroyed inside the worker, and run_write only
                // borrows it.
                auto session = factory->open_session();
                return run_write(*session, address, std::move(payload));
            });
    } catch (...) {
        // run_write returns its own failures as a status, so this handler sees only exceptions,
        // for example one thrown while the session is opened.
        log::warn_caught("zelmorant_station_lib::transport::bluetooth", "bluetooth worker failed", kWriteFailed);
    }
    co_return fail(TransportError::connect(kBluetooth, std::string(kWriteFailed)));
}

runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover_ble() {
    auto factory = session_factory();
    try {
        co_return co_await runtime::spawn_blocking([factory]() -> TransportResult<std::vector<BluetoothDevice>> {
            auto session = factory->open_session();
            return run_discovery(*session);
        });
    } catch (...) {
        log::warn_caught("zelmorant_station_lib::transport::bluetooth", "bluetooth worker failed", kScanFailed);
    }
    co_return fail(TransportError::connect(kBluetooth, std::string(kScanFailed)));
}

}  // namespace zelmorant::transport::bluetooth::ble
