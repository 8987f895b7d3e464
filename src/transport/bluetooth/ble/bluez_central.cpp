/*
 * Runs one operation against BlueZ by keeping a local copy of its device objects and turning D-Bus
 * replies and signals into delegate calls. start() subscribes, loads the existing objects and
 * reports the adapter state; after that, signals keep devices_ current and drive sightings, link
 * changes and service discovery. uses_ records the links this operation has asked for, and each
 * entry is paired with one hold in LinkRegistry until cancel_connection() or stop() gives it up.
 * Answers known at once are posted to the loop, while those from BlueZ come from reply and signal
 * handlers. The order is start, connect, services, characteristics, write, since each step needs
 * what the one before it stored.
 */
#include "transport/bluetooth/ble/bluez_central.hpp"

#include <algorithm>

#include "lib/gio/gio_error.hpp"
#include "transport/bluetooth/ble/bluetooth_device.hpp"
#include "transport/bluetooth/ble/gatt.hpp"
#include "transport/bluetooth/ble/glib_loop.hpp"
#include "transport/bluetooth/ble/link_registry.hpp"

namespace zelmorant::transport::bluetooth::ble {

namespace {

constexpr std::string_view kBluez = "org.bluez";
constexpr std::string_view kAdapterIface = "org.bluez.Adapter1";
constexpr std::string_view kDeviceIface = "org.bluez.Device1";
constexpr std::string_view kServiceIface = "org.bluez.GattService1";
constexpr std::string_view kCharacteristicIface = "org.bluez.GattCharacteristic1";
constexpr std::string_view kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";
constexpr std::string_view kManagedObjectsType = "(a{oa{sa{sv}}})";

// Bounds of the calls made while the worker waits on them.
constexpr int kQueryTimeoutMs = 5000;
// Limits StopDiscovery and Disconnect, which block the caller. stop() issues them one after
// another, so its longest wait grows with the number of links to drop.
constexpr int kCleanupTimeoutMs = 3000;

// ATT's default MTU, when BlueZ does not tell.
constexpr std::uint16_t kDefaultMtu = 23;
// What a write with response may carry (BlueZ uses a long write beyond the MTU).
constexpr std::size_t kMaximumAttributeLength = 512;

// The properties whose change means that the device is advertising.
bool is_advertisement_property(std::string_view name) {
    // UUIDs counts as well because a device may first appear without its services; the change that
    // brings them is then the one that passes the service check in consider_sighting().
    return name == "RSSI" || name == "TxPower" || name == "ManufacturerData" || name == "ServiceData" ||
           name == "UUIDs" || name == "AdvertisingData" || name == "AdvertisingFlags";
}

// True for strict descendants only. "/org/bluez/hci0/dev_1" is under "/org/bluez/hci0", but
// "/org/bluez/hci01" is not, because the character after the prefix must be a slash. An empty
// parent, meaning no adapter, matches nothing.
bool under(const std::string& path, const std::string& parent) {
    return !parent.empty() && path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Each entry of a{oa{sa{sv}}}: object path, interfaces with their properties.
template <class F>
void for_each_object(const gio::Variant& objects, F&& fn) {
    // A whole GetManagedObjects reply is a tuple around the dictionary, so its first child is
    // taken; a bare dictionary is walked as it is.
    const gio::Variant dict = objects.is("(a{oa{sa{sv}}})") ? objects.child(0) : objects;
    for (std::size_t i = 0; i < dict.size(); ++i) {
        const gio::Variant entry = dict.child(i);
        auto path = entry.child(0).as_string();
        if (path) fn(*path, entry.child(1));
    }
}

}  // namespace

bool is_device_address(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Offsets 2, 5, 8, 11 and 14 must hold colons, and the other twelve a hexadecimal digit of
        // either case.
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

BluezCentral::BluezCentral(gio::MainContext& context) : context_(context) {}

BluezCentral::~BluezCentral() {
    // Must come before the bus is closed: StopDiscovery and Disconnect are still sent over it.
    stop();
    if (bus_) bus_->close();
}

// Calls the delegate from the loop instead of from inside the call it is making. delegate_ is read
// when the step runs, so a step still queued when stop() clears it does nothing.
void BluezCentral::post(std::function<void(CentralDelegate&)> fn) {
    context_.schedule(std::chrono::milliseconds(0), [this, fn = std::move(fn)] {
        if (delegate_) fn(*delegate_);
    });
}

void BluezCentral::report_state() {
    // The state as it is when the report runs: a change seen meanwhile is
    // not delivered twice, nor overtaken by an older value.
    post([this](CentralDelegate& d) {
        // From here on set_state() tells the delegate directly. Before this point it only stores
        // the value: if PoweredOff was loaded and Powered turns true before this step runs, the
        // delegate hears PoweredOn once.
        state_reported_ = true;
        d.state_changed(state_);
    });
}

void BluezCentral::set_state(CentralState state) {
    // Repeated signals with an unchanged value are dropped here, so the delegate hears of
    // transitions only.
    if (state == state_) return;
    state_ = state;
    if (state_reported_ && delegate_) delegate_->state_changed(state);
}

void BluezCentral::start(CentralDelegate& delegate) {
    delegate_ = &delegate;
    auto bus = gio::Connection::open(gio::Bus::System);
    if (!bus) {
        state_ = CentralState::Other;
        report_state();
        return;
    }
    bus_ = std::move(*bus);
    bus_->on_closed([this] { set_state(CentralState::Other); });
    // The subscriptions precede GetManagedObjects so that an object appearing in between is not
    // lost. One that shows up both in the reply and in a signal just updates the same devices_
    // entry.
    bus_->subscribe({std::string(kBluez), std::string(kObjectManager), "InterfacesAdded", "/", ""},
                    [this](const gio::Signal& s) { interfaces_added(s.parameters); });
    bus_->subscribe({std::string(kBluez), std::string(kObjectManager), "InterfacesRemoved", "/", ""},
                    [this](const gio::Signal& s) { interfaces_removed(s.parameters); });
    bus_->subscribe({std::string(kBluez), std::string(kProperties), "PropertiesChanged", "", ""},
                    [this](const gio::Signal& s) { properties_changed(s.path, s.parameters); });
    bus_->subscribe({"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                     std::string(kBluez)},
                    [this](const gio::Signal& s) {
                        // The third argument is the new owner of the name, which is empty when
                        // BlueZ leaves the bus. Clearing adapter_path_ lets interfaces_added()
                        // adopt an adapter if BlueZ comes back.
                        auto owner = s.parameters.child(2).as_string();
                        if (owner && owner->empty()) {
                            adapter_path_.clear();
                            set_state(CentralState::Unsupported);
                        }
                    });

    auto objects =
        bus_->call_sync(kBluez, "/", kObjectManager, "GetManagedObjects", {}, kManagedObjectsType, kQueryTimeoutMs);
    if (!objects) {
        // BlueZ is not running (or not answering): no Bluetooth here.
        state_ = CentralState::Unsupported;
        report_state();
        return;
    }
    load_objects(*objects);
    report_state();
}

// Sets state_ directly instead of through set_state(), because start() posts the first report
// right afterwards.
void BluezCentral::load_objects(const gio::Variant& objects) {
    std::map<std::string, bool> adapters;
    for_each_object(objects, [&](const std::string& path, const gio::Variant& interfaces) {
        if (auto adapter = interfaces.lookup(kAdapterIface)) {
            auto powered = adapter->lookup("Powered");
            adapters[path] = powered && powered->as_bool().value_or(false);
        }
        // No advertised flag is passed: properties in the snapshot are stored values and do not
        // prove that the device is advertising now. Devices of other adapters are stored too and
        // filtered out on use.
        if (auto device = interfaces.lookup(kDeviceIface)) update_device(path, *device, nullptr);
    });
    if (adapters.empty()) {
        state_ = CentralState::Unsupported;
        return;
    }
    // The map orders by path, so the choice does not depend on the order of the reply. With hci0
    // off and hci1 on, hci0 is taken and the state is PoweredOff.
    adapter_path_ = adapters.begin()->first;
    state_ = adapters.begin()->second ? CentralState::PoweredOn : CentralState::PoweredOff;
}

// Merges the given properties into the entry, creating it if needed; those not mentioned keep
// their values, as a change signal carries only a part. advertised may be null and is only ever
// set to true, so the caller must initialise it to false.
void BluezCentral::update_device(const std::string& path, const gio::Variant& properties, bool* advertised) {
    Device& device = devices_[path];
    for (std::size_t i = 0; i < properties.size(); ++i) {
        const gio::Variant entry = properties.child(i);
        const auto key = entry.child(0).as_string();
        if (!key) continue;
        const gio::Variant value = entry.child(1).unboxed();
        if (*key == "Address") {
            if (auto v = value.as_string()) device.address = *v;
        } else if (*key == "Name") {
            device.name = value.as_string();
        } else if (*key == "Adapter") {
            if (auto v = value.as_string()) device.adapter = *v;
        } else if (*key == "UUIDs") {
            device.uuids = value.as_strings().value_or(std::vector<std::string>{});
        } else if (*key == "Connected") {
            device.connected = value.as_bool().value_or(false);
        } else if (*key == "ServicesResolved") {
            device.services_resolved = value.as_bool().value_or(false);
        } else if (*key == "RSSI") {
            // Only the presence of a signal strength matters, not its value. The flag is cleared
            // in properties_changed() when BlueZ invalidates the property.
            device.rssi = true;
        }
        if (advertised && is_advertisement_property(*key)) *advertised = true;
    }
}

void BluezCentral::interfaces_added(const gio::Variant& parameters) {
    const auto path = parameters.child(0).as_string();
    if (!path) return;
    const gio::Variant interfaces = parameters.child(1);
    // An adapter is adopted only while none is held; a second one plugged in later does not
    // displace the first.
    if (auto adapter = interfaces.lookup(kAdapterIface); adapter && adapter_path_.empty()) {
        adapter_path_ = *path;
        auto powered = adapter->lookup("Powered");
        set_state(powered && powered->as_bool().value_or(false) ? CentralState::PoweredOn : CentralState::PoweredOff);
    }
    if (auto device = interfaces.lookup(kDeviceIface)) {
        update_device(*path, *device, nullptr);
        // Appearing during a scan counts as a sighting, whichever properties came with it.
        if (scanning_) consider_sighting(*path);
    }
}

void BluezCentral::interfaces_removed(const gio::Variant& parameters) {
    const auto path = parameters.child(0).as_string();
    const auto interfaces = parameters.child(1).as_strings();
    if (!path || !interfaces) return;
    for (const auto& iface : *interfaces) {
        if (iface == kAdapterIface && *path == adapter_path_) {
            adapter_path_.clear();
            set_state(CentralState::Unsupported);
        } else if (iface == kDeviceIface && devices_.count(*path)) {
            // A removed object sends no further Connected change, so uses with a live link learn
            // of the loss here.
            link_down(*path);
            devices_.erase(*path);
        }
    }
}

// The parameters are the interface name, the changed properties and the names of those invalidated
// without a new value. Devices not yet in devices_ are ignored, not created.
void BluezCentral::properties_changed(const std::string& path, const gio::Variant& parameters) {
    const auto iface = parameters.child(0).as_string();
    if (!iface) return;
    const gio::Variant changed = parameters.child(1);
    if (*iface == kAdapterIface && path == adapter_path_) {
        if (auto powered = changed.lookup("Powered"))
            set_state(powered->as_bool().value_or(false) ? CentralState::PoweredOn : CentralState::PoweredOff);
        return;
    }
    if (*iface != kDeviceIface) return;
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    // Read before update_device() overwrites it, so that a rise from false to true can be told
    // from a repeated true.
    const bool was_connected = it->second.connected;
    bool advertised = false;
    update_device(path, changed, &advertised);
    if (auto invalidated = parameters.child(2).as_strings())
        for (const auto& name : *invalidated)
            if (name == "RSSI") it->second.rssi = false;
    // This reference and the iterator stay valid through the calls below only because none of them
    // erases from devices_; keep it that way when adding steps.
    const Device& device = it->second;
    if (changed.lookup("Connected")) {
        if (device.connected && !was_connected) link_up(path);
        // Needs no check of the earlier value: link_down() skips uses that are not connected, so a
        // repeated false reports nothing.
        if (!device.connected) link_down(path);
    }
    // Completes a discover_services() that had to wait. The path is removed first, so a later
    // signal does not list the services again. If the same signal also took the link down,
    // link_down() has reset services_resolved and nothing is listed.
    if (device.services_resolved && waiting_services_.count(path)) {
        waiting_services_.erase(path);
        for (const auto& [id, use] : uses_)
            if (use.path == path && use.connected) list_services(id, path);
    }
    if (scanning_ && advertised) consider_sighting(path);
}

// Reports a device of the held adapter that offers a printer service. Nothing is remembered here,
// so each further change of signal strength reports the same device again, and the delegate must
// cope with repeats.
void BluezCentral::consider_sighting(const std::string& path) {
    auto it = devices_.find(path);
    if (it == devices_.end() || !delegate_) return;
    const Device& device = it->second;
    // Either the Adapter property or the object path may tie the device to the adapter, so an
    // entry whose Adapter has not been received still matches by its path.
    if (device.address.empty() || !(device.adapter == adapter_path_ || under(path, adapter_path_))) return;
    if (!std::any_of(device.uuids.begin(), device.uuids.end(),
                     [](const std::string& u) { return is_printer_service(u); }))
        return;
    delegate_->discovered(device.address, device.name);
}

// Maps an address in any letter case to an object path. The adapter check matters because a device
// known to two adapters has an object under each.
std::optional<std::string> BluezCentral::path_for(std::string_view id) const {
    for (const auto& [path, device] : devices_)
        if ((device.adapter == adapter_path_ || under(path, adapter_path_)) &&
            equal_ignoring_ascii_case(device.address, id))
            return path;
    return std::nullopt;
}

// Finds only devices BlueZ already knows and starts no scan. The result carries BlueZ's spelling,
// so "aa:bb:cc:dd:ee:ff" may come back in capitals. uses_ compares ids exactly, so one spelling
// has to be kept from connect() to cancel_connection().
std::optional<std::string> BluezCentral::retrieve(std::string_view id) {
    if (!is_device_address(id)) return std::nullopt;
    auto path = path_for(id);
    if (!path) return std::nullopt;
    return devices_[*path].address;
}

void BluezCentral::scan(const std::vector<std::string>& services) {
    if (!bus_ || adapter_path_.empty()) return;
    scanning_ = true;
    std::vector<std::string> uuids;
    uuids.reserve(services.size());
    for (const auto& s : services) uuids.push_back(uuid_full(s));
    const auto filter = gio::Variant::tuple({gio::Variant::dictionary(
        {{"UUIDs", gio::Variant::strings(uuids)}, {"Transport", gio::Variant::string("le")}})});
    // Copied because adapter_path_ may be cleared or replaced before the replies arrive.
    const std::string adapter = adapter_path_;
    bus_->call(kBluez, adapter, kAdapterIface, "SetDiscoveryFilter", filter, "()", gio::Connection::kDefaultTimeout,
               [this, adapter](const Result<gio::Variant>&) {
                   // stop_scan() may have run while the filter was being set; discovery is then
                   // not started at all. A failed filter does not end the scan, as
                   // consider_sighting() checks the services itself.
                   if (!scanning_) return;
                   bus_->call(kBluez, adapter, kAdapterIface, "StartDiscovery", {}, "()",
                              gio::Connection::kDefaultTimeout, [this, adapter](const Result<gio::Variant>& started) {
                                  if (!started) return;
                                  discovery_started_ = true;
                                  // If stop_scan() ran while StartDiscovery was pending, it found
                                  // discovery_started_ false and sent nothing. The stop is made up
                                  // for here, or BlueZ would keep scanning for this connection.
                                  if (!scanning_) stop_scan();
                              });
               });
    // Devices that are advertising already (found by a discovery under way),
    // reported from the loop like any other sighting.
    for (const auto& [path, device] : devices_)
        if (device.rssi)
            post([this, path = path](CentralDelegate&) {
                // The path is looked up again at this point, so a device removed in the meantime
                // is passed over.
                if (scanning_) consider_sighting(path);
            });
}

void BluezCentral::stop_scan() {
    // Cleared before anything else, so that replies still pending in scan() see that the scan is
    // over. Repeated calls send nothing more.
    scanning_ = false;
    if (!discovery_started_ || !bus_) return;
    discovery_started_ = false;
    (void)bus_->call_sync(kBluez, adapter_path_, kAdapterIface, "StopDiscovery", {}, "()", kCleanupTimeoutMs);
}

void BluezCentral::connect(const std::string& id) {
    auto path = path_for(id);
    if (!bus_ || !path) {
        post([id](CentralDelegate& d) { d.connect_failed(id); });
        return;
    }
    // One hold per id: a second connect() must not acquire again, because cancel_connection()
    // releases just once.
    if (!uses_.count(id)) {
        LinkRegistry::instance().acquire(*path);
        uses_[id] = Use{*path};
    }
    Use& use = uses_[id];
    // Another operation may have taken the link down or up just now.
    auto fresh =
        bus_->call_sync(kBluez, *path, kProperties, "Get",
                        gio::Variant::tuple({gio::Variant::string(kDeviceIface), gio::Variant::string("Connected")}),
                        "(v)", kQueryTimeoutMs);
    // If the query fails, the value kept from the signals stands.
    if (fresh) {
        auto connected = fresh->child(0).unboxed().as_bool();
        if (connected) devices_[*path].connected = *connected;
    }
    // A link that is already up is shared and not marked as made by the station.
    if (devices_[*path].connected) {
        use.connected = true;
        post([id](CentralDelegate& d) { d.connected(id); });
        return;
    }
    use.connecting = true;
    // Marked before Connect is sent, so that a cancel_connection() during the attempt already
    // finds the mark.
    LinkRegistry::instance().mark_made_by_station(*path);
    const std::string device_path = *path;
    // Connect has no time limit of its own. An attempt ends with BlueZ's answer, with a Connected
    // signal or with cancel_connection().
    bus_->call(kBluez, device_path, kDeviceIface, "Connect", {}, "()", gio::Connection::kNoTimeout,
               [this, id, device_path](Result<gio::Variant> reply) {
                   auto it = uses_.find(id);
                   // The use is gone after a cancel, and no longer connecting if the Connected
                   // signal came before this reply. Either way the answer is stale, and passing it
                   // on would report the outcome twice.
                   if (it == uses_.end() || !it->second.connecting) return;
                   if (reply) return link_up(device_path);
                   const auto* err = gio::gio_error(reply.error());
                   if (err && err->is("org.bluez.Error.AlreadyConnected")) return link_up(device_path);
                   // Another client's connection attempt: its outcome arrives as Connected.
                   if (err && err->is("org.bluez.Error.InProgress")) return;
                   // Only the attempt ends; the use and its hold in the registry remain until
                   // cancel_connection() or stop().
                   it->second.connecting = false;
                   if (delegate_) delegate_->connect_failed(id);
               });
}

// Reached from the Connect reply and from the Connected signal, in either order. The first clears
// connecting, so the second finds nothing to report. Every use waiting on this path is served.
void BluezCentral::link_up(const std::string& path) {
    devices_[path].connected = true;
    for (auto& [id, use] : uses_) {
        if (use.path != path || !use.connecting) continue;
        use.connecting = false;
        use.connected = true;
        if (delegate_) delegate_->connected(id);
    }
}

void BluezCentral::link_down(const std::string& path) {
    auto it = devices_.find(path);
    if (it != devices_.end()) {
        it->second.connected = false;
        // Resolved services belong to the link that was lost; after a reconnect,
        // discover_services() has to wait for ServicesResolved again.
        it->second.services_resolved = false;
    }
    for (auto& [id, use] : uses_) {
        // A use still connecting is left alone, since its outcome comes from the Connect reply or
        // a later signal.
        if (use.path != path || !use.connected) continue;
        use.connected = false;
        if (delegate_) delegate_->disconnected(id);
    }
}

void BluezCentral::cancel_connection(const std::string& id) {
    auto it = uses_.find(id);
    if (it == uses_.end()) return;
    // Copied because erasing the entry destroys the original. The use goes before Disconnect is
    // sent, so the Connected change that follows finds none and the delegate is not told of a loss
    // it asked for.
    const std::string path = it->second.path;
    uses_.erase(it);
    waiting_services_.erase(path);
    // The callback holds the actual Disconnect; whether the link is dropped is for the registry to
    // decide, since other operations may share it.
    LinkRegistry::instance().release(path, [this, &path] {
        if (bus_) (void)bus_->call_sync(kBluez, path, kDeviceIface, "Disconnect", {}, "()", kCleanupTimeoutMs);
    });
}

void BluezCentral::discover_services(const std::string& id) {
    auto it = uses_.find(id);
    if (it == uses_.end()) {
        post([id](CentralDelegate& d) { d.services_discovered(id, std::nullopt); });
        return;
    }
    const std::string path = it->second.path;
    // On a link that was already up, the services may have been resolved long ago and no further
    // signal would come, so they are listed at once.
    if (devices_[path].services_resolved) {
        list_services(id, path);
        return;
    }
    // No time limit is set here: the answer comes when properties_changed() sees ServicesResolved.
    waiting_services_.insert(path);
}

// Filters all of BlueZ's objects down to the services of one device. An empty list means the
// device has none, while nullopt means the query failed.
void BluezCentral::list_services(const std::string& id, const std::string& path) {
    bus_->call(kBluez, "/", kObjectManager, "GetManagedObjects", {}, kManagedObjectsType,
               gio::Connection::kDefaultTimeout, [this, id, path](Result<gio::Variant> objects) {
                   if (!delegate_) return;
                   if (!objects) return delegate_->services_discovered(id, std::nullopt);
                   std::map<std::string, GattService> services;  // by path: handle order
                   for_each_object(*objects, [&](const std::string& p, const gio::Variant& interfaces) {
                       auto service = interfaces.lookup(kServiceIface);
                       if (!service) return;
                       auto device = service->lookup("Device");
                       auto uuid = service->lookup("UUID");
                       if (!device || device->as_string() != path || !uuid || !uuid->as_string()) return;
                       // The object path serves as the handle; discover_characteristics() matches
                       // it against each characteristic's Service property.
                       services[p] = GattService{*uuid->as_string(), p};
                   });
                   std::vector<GattService> list;
                   list.reserve(services.size());
                   for (auto& [p, s] : services) list.push_back(std::move(s));
                   delegate_->services_discovered(id, list);
               });
}

// Works like list_services(), one level down. It also fills mtus_, so it must have run before
// maximum_write_length() can give more than the default for a write without response.
void BluezCentral::discover_characteristics(const std::string& id, const GattService& service) {
    if (!bus_) {
        post([id, service](CentralDelegate& d) { d.characteristics_discovered(id, service, std::nullopt); });
        return;
    }
    bus_->call(kBluez, "/", kObjectManager, "GetManagedObjects", {}, kManagedObjectsType,
               gio::Connection::kDefaultTimeout, [this, id, service](Result<gio::Variant> objects) {
                   if (!delegate_) return;
                   if (!objects) return delegate_->characteristics_discovered(id, service, std::nullopt);
                   std::map<std::string, GattCharacteristic> found;
                   for_each_object(*objects, [&](const std::string& p, const gio::Variant& interfaces) {
                       auto characteristic = interfaces.lookup(kCharacteristicIface);
                       if (!characteristic) return;
                       auto owner = characteristic->lookup("Service");
                       auto uuid = characteristic->lookup("UUID");
                       if (!owner || owner->as_string() != service.handle || !uuid || !uuid->as_string()) return;
                       GattCharacteristic c{*uuid->as_string(), p, false, false};
                       // The two flags are independent: a characteristic may offer both ways of
                       // writing, one, or neither, in which case both stay false.
                       if (auto flags = characteristic->lookup("Flags")) {
                           for (const auto& flag : flags->as_strings().value_or(std::vector<std::string>{})) {
                               if (flag == "write") c.write = true;
                               if (flag == "write-without-response") c.write_without_response = true;
                           }
                       }
                       auto mtu = characteristic->lookup("MTU");
                       // Kept beside the characteristic, under its path, because
                       // maximum_write_length() looks it up by handle.
                       mtus_[p] = mtu && mtu->as_uint16() ? *mtu->as_uint16() : kDefaultMtu;
                       found[p] = std::move(c);
                   });
                   std::vector<GattCharacteristic> list;
                   list.reserve(found.size());
                   for (auto& [p, c] : found) list.push_back(std::move(c));
                   delegate_->characteristics_discovered(id, service, list);
               });
}

std::size_t BluezCentral::maximum_write_length(const std::string&, const GattCharacteristic& characteristic,
                                               WriteType type) {
    if (type == WriteType::WithResponse) return kMaximumAttributeLength;
    auto it = mtus_.find(characteristic.handle);
    const std::uint16_t mtu = it == mtus_.end() ? kDefaultMtu : it->second;
    // An ATT write spends three bytes on opcode and attribute handle: the default MTU of 23 leaves
    // 20 bytes, and 247 leaves 244. An MTU of 3 or less gives 0 instead of wrapping round.
    return mtu > 3 ? mtu - 3u : 0u;
}

// Sends the value whole, so the caller must keep it within maximum_write_length(). The completion
// names only the peripheral, not the chunk, so with two writes under way their results could not
// be told apart.
void BluezCentral::write(const std::string& id, const GattCharacteristic& characteristic,
                         std::vector<std::uint8_t> value, WriteType type) {
    if (!bus_) {
        post([id](CentralDelegate& d) { d.write_completed(id, false); });
        return;
    }
    const auto options = gio::Variant::dictionary(
        {{"type", gio::Variant::string(type == WriteType::WithResponse ? "request" : "command")}});
    bus_->call(kBluez, characteristic.handle, kCharacteristicIface, "WriteValue",
               gio::Variant::tuple({gio::Variant::bytes(value), options}), "()", gio::Connection::kDefaultTimeout,
               [this, id](const Result<gio::Variant>& reply) {
                   // For a "command" a good reply means that BlueZ took the data, not that the
                   // printer received it, as such writes are not acknowledged over the air.
                   if (delegate_) delegate_->write_completed(id, reply.has_value());
               });
}

void BluezCentral::stop() {
    // The ids are copied first because cancel_connection() erases from uses_, which would break a
    // loop running over it.
    std::vector<std::string> ids;
    for (const auto& [id, use] : uses_) ids.push_back(id);
    for (const auto& id : ids) cancel_connection(id);
    stop_scan();
    // Cleared last; replies and posted steps that arrive later find no delegate and drop their
    // result. A second call, as from the destructor, finds nothing left to undo.
    delegate_ = nullptr;
}

namespace {

class BluezSession final : public Session {
public:
    BluezSession() : push_(context_), loop_(context_), central_(context_) {}
    OperationLoop& loop() override { return loop_; }
    Central& central() override { return central_; }

private:
    // Members are built in this order, whatever the initialiser list says: the context must exist
    // before the others refer to it, and be the thread's default before the central opens its bus.
    // Destruction runs in reverse, so the central stops while the context and loop still exist.
    gio::MainContext context_;
    gio::ThreadDefault push_;
    GlibLoop loop_;
    BluezCentral central_;
};

class BluezSessionFactory final : public SessionFactory {
public:
    // Each session gets its own context, loop and central, so operations share no bus connection
    // or device table.
    std::unique_ptr<Session> open_session() override { return std::make_unique<BluezSession>(); }
};

}  // namespace

std::shared_ptr<SessionFactory> make_bluez_session_factory() {
    return std::make_shared<BluezSessionFactory>();
}

}  // namespace zelmorant::transport::bluetooth::ble
