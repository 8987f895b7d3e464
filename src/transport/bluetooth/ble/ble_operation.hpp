#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transport/bluetooth/ble/central.hpp"
#include "transport/bluetooth/ble/operation_loop.hpp"

namespace zelmorant::transport::bluetooth::ble {

// What the delegate hands to the waiting worker.
struct Event {
    enum class Kind { Discovered, Done, Failed };
    Kind kind = Kind::Done;
    std::string id;                   // Discovered
    std::string name;                 // Discovered: the display name
    std::string code;                 // Failed
    std::uint64_t bytes_written = 0;  // Failed
};

// The state machine of one Low Energy operation: a write when a target is
// given, a discovery otherwise. Driven by the central's events on the
// operation's loop; it queues Events for the worker.
class BleOperation final : public CentralDelegate {
public:
    BleOperation(Central& central, OperationLoop& loop, std::optional<std::string> target,
                 std::vector<std::uint8_t> payload);
    ~BleOperation() override;

    std::optional<Event> next_event();
    bool has_event() const { return !events_.empty(); }
    // End offset of the last chunk handed to the stack.
    std::uint64_t progress() const { return progress_; }
    std::size_t payload_size() const { return payload_.size(); }
    // The peripheral retrieved or sighted whose identifier is the target.
    std::optional<std::string> target_peripheral() const;
    // Ends the operation: no event or step changes anything afterwards.
    void finish();

    void state_changed(CentralState state) override;
    void discovered(const std::string& id, const std::optional<std::string>& name) override;
    void connected(const std::string& id) override;
    void connect_failed(const std::string& id) override;
    void disconnected(const std::string& id) override;
    void services_discovered(const std::string& id, const std::optional<std::vector<GattService>>& services) override;
    void characteristics_discovered(const std::string& id, const GattService& service,
                                    const std::optional<std::vector<GattCharacteristic>>& characteristics) override;
    void write_completed(const std::string& id, bool ok) override;

private:
    void locate();
    void write_next(const std::string& id);
    void schedule_write_next();
    void send_done();
    void send_failure(std::string_view code);

    Central& central_;
    OperationLoop& loop_;
    std::optional<std::string> target_;
    std::vector<std::uint8_t> payload_;
    std::optional<WriteType> write_type_;
    std::optional<std::string> service_;
    std::vector<std::string> peripherals_;
    std::set<std::string> seen_;
    std::uint64_t progress_ = 0;
    std::size_t offset_ = 0;
    std::size_t chunk_size_ = 20;
    std::optional<GattCharacteristic> characteristic_;
    bool write_scheduled_ = false;
    bool write_pending_ = false;
    bool finished_ = false;
    // Shared with scheduled steps, which may outlive the operation.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::deque<Event> events_;
};

}  // namespace zelmorant::transport::bluetooth::ble
