#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/gio/connection.hpp"
#include "lib/gio/main_context.hpp"
#include "transport/bluetooth/ble/central.hpp"
#include "transport/bluetooth/ble/session.hpp"

namespace zelmorant::transport::bluetooth::ble {

// The central over BlueZ's D-Bus API on the system bus, for one operation:
// its own private bus connection, delivering to `context` (the worker's
// thread-default context). Peripherals are named by their device address.
//
// State: the first adapter (by object path); no bus: Other; no BlueZ or no
// adapter: Unsupported; Powered false: PoweredOff.
// Scan: SetDiscoveryFilter (the service UUIDs, LE) and StartDiscovery; a
// device counts as sighted when it appears, or advertises (RSSI and the like
// change), and one of its UUIDs is a printer service.
// Connect: Device1.Connect unless the link is already up; services once
// ServicesResolved; GattService1 / GattCharacteristic1 under the device, in
// object-path (handle) order; WriteValue with type "request" (with response)
// or "command" (without). The link is dropped at the end only when the
// station made it and no other operation of the station uses it.
class BluezCentral final : public Central {
public:
    explicit BluezCentral(gio::MainContext& context);
    ~BluezCentral() override;

    void start(CentralDelegate& delegate) override;
    void stop() override;
    std::optional<std::string> retrieve(std::string_view id) override;
    void scan(const std::vector<std::string>& services) override;
    void stop_scan() override;
    void connect(const std::string& id) override;
    void cancel_connection(const std::string& id) override;
    void discover_services(const std::string& id) override;
    void discover_characteristics(const std::string& id, const GattService& service) override;
    std::size_t maximum_write_length(const std::string& id, const GattCharacteristic& characteristic,
                                     WriteType type) override;
    void write(const std::string& id, const GattCharacteristic& characteristic, std::vector<std::uint8_t> value,
               WriteType type) override;

private:
    struct Device {
        std::string adapter;
        std::string address;
        std::optional<std::string> name;
        std::vector<std::string> uuids;
        bool connected = false;
        bool services_resolved = false;
        bool rssi = false;
    };
    struct Use {
        std::string path;
        bool connecting = false;
        bool connected = false;
    };

    void report_state();
    void set_state(CentralState state);
    void post(std::function<void(CentralDelegate&)> fn);
    void load_objects(const gio::Variant& objects);
    void interfaces_added(const gio::Variant& parameters);
    void interfaces_removed(const gio::Variant& parameters);
    void properties_changed(const std::string& path, const gio::Variant& parameters);
    void update_device(const std::string& path, const gio::Variant& properties, bool* advertised);
    void consider_sighting(const std::string& path);
    void link_up(const std::string& path);
    void link_down(const std::string& path);
    void list_services(const std::string& id, const std::string& path);
    std::optional<std::string> path_for(std::string_view id) const;

    gio::MainContext& context_;
    std::unique_ptr<gio::Connection> bus_;
    CentralDelegate* delegate_ = nullptr;
    CentralState state_ = CentralState::Unknown;
    bool state_reported_ = false;
    std::string adapter_path_;
    std::map<std::string, Device> devices_;
    std::map<std::string, Use> uses_;
    std::set<std::string> waiting_services_;
    std::map<std::string, std::uint16_t> mtus_;
    bool scanning_ = false;
    bool discovery_started_ = false;
};

std::shared_ptr<SessionFactory> make_bluez_session_factory();

// True for six pairs of hexadecimal digits joined by ":".
bool is_device_address(std::string_view text);

}  // namespace zelmorant::transport::bluetooth::ble
