#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmorant::transport::bluetooth::ble {

// The Bluetooth stack's state as the central sees it.
enum class CentralState {
    Unknown,       // not yet determined: wait
    Resetting,     // changing: wait
    Unsupported,   // no Bluetooth stack or adapter
    Unauthorized,  // not allowed to use it
    PoweredOff,
    PoweredOn,
    Other,  // anything else (the stack's connection was lost)
};

enum class WriteType { WithResponse, WithoutResponse };

struct GattService {
    std::string uuid;
    std::string handle;  // opaque to the logic
    friend bool operator==(const GattService&, const GattService&) = default;
};

struct GattCharacteristic {
    std::string uuid;
    std::string handle;                   // opaque to the logic
    bool write = false;                   // write with response allowed
    bool write_without_response = false;  // write without response allowed
    friend bool operator==(const GattCharacteristic&, const GattCharacteristic&) = default;
};

// Receives the central's events. Every event is delivered from the
// operation's loop (OperationLoop::wait), never from inside a Central call.
class CentralDelegate {
public:
    virtual ~CentralDelegate() = default;
    virtual void state_changed(CentralState state) = 0;
    // A peripheral offering a printer service was seen (each time it is seen).
    virtual void discovered(const std::string& id, const std::optional<std::string>& name) = 0;
    virtual void connected(const std::string& id) = 0;
    virtual void connect_failed(const std::string& id) = 0;
    virtual void disconnected(const std::string& id) = 0;
    // nullopt: the discovery failed.
    virtual void services_discovered(const std::string& id,
                                     const std::optional<std::vector<GattService>>& services) = 0;
    virtual void characteristics_discovered(const std::string& id, const GattService& service,
                                            const std::optional<std::vector<GattCharacteristic>>& characteristics) = 0;
    // The answer to a write of either type: whether the stack took it.
    virtual void write_completed(const std::string& id, bool ok) = 0;
};

// A Bluetooth Low Energy central for one operation. Peripherals are named by
// their identifier text.
class Central {
public:
    virtual ~Central() = default;
    // Starts reporting to `delegate`; the first state follows.
    virtual void start(CentralDelegate& delegate) = 0;
    // Stops reporting: no event reaches the delegate afterwards.
    virtual void stop() = 0;
    // A peripheral the stack already knows, by identifier (case-insensitive);
    // nullopt when the text is no identifier or nothing is known.
    virtual std::optional<std::string> retrieve(std::string_view id) = 0;
    // Scans for peripherals that offer one of `services` (short UUIDs).
    virtual void scan(const std::vector<std::string>& services) = 0;
    virtual void stop_scan() = 0;
    virtual void connect(const std::string& id) = 0;
    // Ends this operation's use of the peripheral's link.
    virtual void cancel_connection(const std::string& id) = 0;
    // Lists the services once the peripheral's services are known.
    virtual void discover_services(const std::string& id) = 0;
    virtual void discover_characteristics(const std::string& id, const GattService& service) = 0;
    virtual std::size_t maximum_write_length(const std::string& id, const GattCharacteristic& characteristic,
                                             WriteType type) = 0;
    virtual void write(const std::string& id, const GattCharacteristic& characteristic, std::vector<std::uint8_t> value,
                       WriteType type) = 0;
};

}  // namespace zelmorant::transport::bluetooth::ble
