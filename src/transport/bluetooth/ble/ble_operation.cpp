/*
 * Carries out one printer write, or one scan, as a state machine driven by the central's
 * callbacks. With a target, power-on leads to locating, connecting, service and characteristic
 * discovery and then paced chunk writes; without one, new peripherals are queued as Discovered
 * events. The run loop pulls the results through next_event. The first Done or Failed sets
 * finished_, after which further steps and final events are dropped.
 */
#include "transport/bluetooth/ble/ble_operation.hpp"

#include <algorithm>

#include "transport/bluetooth/ble/ble.hpp"
#include "transport/bluetooth/ble/bluetooth_device.hpp"
#include "transport/bluetooth/ble/codes.hpp"
#include "transport/bluetooth/ble/gatt.hpp"

namespace zelmorant::transport::bluetooth::ble {

BleOperation::BleOperation(Central& central, OperationLoop& loop, std::optional<std::string> target,
                           std::vector<std::uint8_t> payload)
    : central_(central), loop_(loop), target_(std::move(target)), payload_(std::move(payload)) {}

// Scheduled steps hold their own copy of alive_, so a timer that fires after destruction sees
// false and does not touch the object.
BleOperation::~BleOperation() {
    *alive_ = false;
}

std::optional<Event> BleOperation::next_event() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Returns the id as the central spelled it, not as the caller did: a target "aa:01" matches a seen
// "AA:01" and yields the latter. It is empty until the target has been seen, so a run that timed
// out earlier has nothing to disconnect.
std::optional<std::string> BleOperation::target_peripheral() const {
    if (!target_) return std::nullopt;
    for (const auto& id : peripherals_)
        if (equal_ignoring_ascii_case(id, *target_)) return id;
    return std::nullopt;
}

// Two flags are needed: finished_ stops the callbacks that would start new work, and alive_ stops
// a chunk step already scheduled. No event is queued.
void BleOperation::finish() {
    finished_ = true;
    *alive_ = false;
}

void BleOperation::state_changed(CentralState state) {
    switch (state) {
        case CentralState::Unsupported:
        case CentralState::Unauthorized:
        case CentralState::PoweredOff:
            send_failure(kDisabled);
            break;
        // These states neither start nor fail the operation. It waits for the next state change,
        // and the caller's deadline limits that wait.
        case CentralState::Unknown:
        case CentralState::Resetting:
            break;
        case CentralState::PoweredOn:
            locate();
            break;
        case CentralState::Other:
            send_failure(kUnavailable);
            break;
    }
}

void BleOperation::locate() {
    if (finished_) return;
    if (target_) {
        // A peripheral the central already knows is connected without a scan. It must still be
        // recorded in peripherals_, because target_peripheral() looks there for the later chunk
        // steps and the final disconnect.
        if (auto known = central_.retrieve(*target_)) {
            seen_.insert(*known);
            peripherals_.push_back(*known);
            central_.connect(*known);
            return;
        }
    }
    std::vector<std::string> services(kPrinterServices.begin(), kPrinterServices.end());
    central_.scan(services);
}

void BleOperation::discovered(const std::string& id, const std::optional<std::string>& name) {
    // Repeated sightings are dropped, so a device is reported once, with the name from its first
    // sighting.
    if (finished_ || seen_.count(id)) return;
    seen_.insert(id);
    peripherals_.push_back(id);
    if (!target_) {
        Event e;
        e.kind = Event::Kind::Discovered;
        e.id = id;
        e.name = display_name(name);
        events_.push_back(std::move(e));
        return;
    }
    if (equal_ignoring_ascii_case(id, *target_)) {
        // The scan is ended before connecting, as the wanted peripheral has been found.
        central_.stop_scan();
        central_.connect(id);
    }
}

void BleOperation::connected(const std::string& id) {
    if (finished_) return;
    central_.discover_services(id);
}

void BleOperation::connect_failed(const std::string&) {
    send_failure(kConnectFailed);
}

// Once Done has been queued a disconnect is ignored, so closing the link after a good write does
// not turn into a failure.
void BleOperation::disconnected(const std::string&) {
    send_failure(kConnectionLost);
}

// The first printer service in the list is used and the rest are not tried. Its short UUID is kept
// so that the characteristics reply can be matched to it.
void BleOperation::services_discovered(const std::string& id, const std::optional<std::vector<GattService>>& services) {
    if (!services) return send_failure(kServiceUnavailable);
    for (const auto& service : *services) {
        if (is_printer_service(service.uuid)) {
            if (finished_) return;
            service_ = uuid_short(service.uuid);
            central_.discover_characteristics(id, service);
            return;
        }
    }
    send_failure(kServiceUnavailable);
}

void BleOperation::characteristics_discovered(const std::string& id, const GattService& service,
                                              const std::optional<std::vector<GattCharacteristic>>& characteristics) {
    if (!characteristics) return send_failure(kCharacteristicUnavailable);
    // A reply for some other service is ignored, not treated as a failure.
    if (!service_ || uuid_short(service.uuid) != *service_) return;
    const auto found = std::find_if(characteristics->begin(), characteristics->end(),
                                    [](const GattCharacteristic& c) { return is_write_characteristic(c.uuid); });
    if (found == characteristics->end()) return send_failure(kCharacteristicUnavailable);
    if (finished_) return;
    WriteType type;
    // A confirmed write is preferred when the characteristic offers both kinds.
    if (found->write)
        type = WriteType::WithResponse;
    else if (found->write_without_response)
        type = WriteType::WithoutResponse;
    else
        return send_failure(kCharacteristicUnavailable);
    const std::size_t maximum = central_.maximum_write_length(id, *found, type);
    const std::size_t limit = packet_limit(*service_);
    write_type_ = type;
    // The smaller bound wins: a maximum of 100 with a limit of 150 gives 100-byte chunks. A
    // reported maximum of 0 becomes 1, since a zero chunk size would leave offset_ in place and
    // the write would not advance.
    chunk_size_ = maximum == 0 ? 1 : std::min(maximum, limit);
    characteristic_ = *found;
    write_next(id);
}

// At most one chunk is in flight and one step is scheduled. An empty payload reaches Done on the
// first call, with nothing sent. Example: 45 bytes in chunks of 20 end at 20, 40 and 45.
void BleOperation::write_next(const std::string& id) {
    if (finished_ || write_scheduled_ || write_pending_) return;
    if (!write_type_) return send_failure(kCharacteristicUnavailable);
    if (offset_ >= payload_.size()) return send_done();
    const std::size_t end = std::min(offset_ + chunk_size_, payload_.size());
    std::vector<std::uint8_t> chunk(payload_.begin() + static_cast<std::ptrdiff_t>(offset_),
                                    payload_.begin() + static_cast<std::ptrdiff_t>(end));
    // The position moves when a chunk is handed over, not when it is confirmed. If the second
    // 20-byte chunk fails, the failure reports 40 bytes.
    offset_ = end;
    progress_ = end;
    if (!characteristic_) return send_failure(kCharacteristicUnavailable);
    // Set before the call, because a completion delivered from within write() would otherwise be
    // dropped by write_completed.
    write_pending_ = true;
    central_.write(id, *characteristic_, std::move(chunk), *write_type_);
}

void BleOperation::write_completed(const std::string&, bool ok) {
    if (finished_ || !write_pending_) return;
    write_pending_ = false;
    if (!ok) return send_failure(kWriteFailed);
    // Without response the stack took the last chunk: done at once. With
    // response the next step (or Done) follows the confirmation by 20 ms.
    if (write_type_ == WriteType::WithoutResponse && offset_ >= payload_.size()) return send_done();
    schedule_write_next();
}

// Both write types are paced this way between chunks. With 45 bytes and confirmed writes, the step
// after the third chunk finds offset 45 and queues Done.
void BleOperation::schedule_write_next() {
    if (finished_ || write_scheduled_) return;
    write_scheduled_ = true;
    loop_.schedule(std::chrono::duration_cast<std::chrono::milliseconds>(kChunkPacing), [this, alive = alive_] {
        // This test must come first, since the object may be gone and the lines below use its
        // members.
        if (!*alive) return;
        // Cleared before write_next, which returns at once while the flag is set.
        write_scheduled_ = false;
        if (auto peripheral = target_peripheral()) write_next(*peripheral);
    });
}

void BleOperation::send_done() {
    if (finished_) return;
    finished_ = true;
    events_.push_back(Event{Event::Kind::Done, {}, {}, {}, 0});
}

// The event carries offset_, from which run_write chooses the error: 0 gives a connect error, a
// larger count a write error.
void BleOperation::send_failure(std::string_view code) {
    if (finished_) return;
    finished_ = true;
    events_.push_back(Event{Event::Kind::Failed, {}, {}, std::string(code), offset_});
}

}  // namespace zelmorant::transport::bluetooth::ble
