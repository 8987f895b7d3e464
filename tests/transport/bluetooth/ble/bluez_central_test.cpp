// The Low Energy back end against a mocked BlueZ on a private bus (run
// through tests/transport/bluetooth/with-mock-bluez-bus).
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "transport/bluetooth/ble/ble.hpp"
#include "transport/bluetooth/fakes/mock_bluez.hpp"

namespace zelmorant::transport::bluetooth::ble {
namespace {

using testing::MockBluez;

// Drives write_ble and discover_ble against the mocked BlueZ and compares both their results and
// what the mock recorded. The fixture gives each case one adapter and no fake session factory; a
// case then registers devices, sets how they misbehave, runs the call on the runtime and reads
// writes and method counts back by object path. Cases that hold back service resolution must first
// wait for the link and then release the services, because the pending write waits for them.
constexpr const char* kFF00 = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr const char* kFF02 = "0000ff02-0000-1000-8000-00805f9b34fb";
constexpr const char* kFFE0 = "0000ffe0-0000-1000-8000-00805f9b34fb";
constexpr const char* k18F0 = "000018f0-0000-1000-8000-00805f9b34fb";
constexpr const char* k2AF1 = "00002af1-0000-1000-8000-00805f9b34fb";
// Present on printers and on the scale alike; it does not qualify a device as a printer.
constexpr const char* kDeviceInfo = "0000180a-0000-1000-8000-00805f9b34fb";
constexpr const char* kAddress = "AA:BB:CC:DD:EE:01";

// Byte i holds i modulo 256, so the 45 bytes of the first case all differ and a lost, repeated or
// swapped chunk shows up in the comparison.
std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

// Object paths inside the mock; they are the keys for its recorded writes, its call counts and its
// behaviour settings.
struct Printer {
    std::string device, service, characteristic;
};

class BluezBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory is process-wide state, so a fake left installed would keep these cases from
        // reaching BlueZ at all.
        install_session_factory(nullptr);
        mock.add_adapter();
    }

    // The Device Information service and the read-only characteristic are registered ahead of the
    // wanted ones, so code that took the first entry instead of matching UUIDs would fail. The
    // flags decide whether writes arrive as "request" or "command", and the default MTU of 23
    // leaves 20 bytes a chunk.
    Printer printer(const char* service_uuid = kFF00, const char* char_uuid = kFF02,
                    std::vector<std::string> flags = {"write"}, std::uint16_t mtu = 23) {
        Printer p;
        p.device = mock.add_printer(kAddress, "Printer 80", {service_uuid}, false);
        mock.add_service(p.device, "service0009", kDeviceInfo);
        p.service = mock.add_service(p.device, "service0010", service_uuid);
        mock.add_characteristic(p.service, "char0011", "00002a00-0000-1000-8000-00805f9b34fb", {"read"}, mtu);
        p.characteristic = mock.add_characteristic(p.service, "char0012", char_uuid, flags, mtu);
        return p;
    }

    // write_ble borrows the bytes. Blocking until it ends keeps a temporary such as payload(5)
    // alive for the whole write.
    TransportStatus write(const std::vector<std::uint8_t>& bytes, std::string address = kAddress) {
        return rt.block_on(write_ble(std::move(address), bytes));
    }

    static std::vector<std::size_t> sizes(const std::vector<MockBluez::Write>& writes) {
        std::vector<std::size_t> out;
        for (const auto& w : writes) out.push_back(w.value.size());
        return out;
    }

    // Declared before the runtime, so it is destroyed after it.
    MockBluez mock;
    runtime::Runtime rt{2};
};

TEST_F(BluezBackend, WritesWithResponseInChunksAndDropsTheLinkItMade) {
    auto p = printer();
    const auto bytes = payload(45);
    ASSERT_TRUE(write(bytes));
    const auto writes = mock.writes(p.characteristic);
    // An MTU of 23 less the 3-byte ATT header carries 20 bytes: 45 = 20 + 20 + 5.
    EXPECT_EQ(sizes(writes), (std::vector<std::size_t>{20, 20, 5}));
    std::vector<std::uint8_t> sent;
    for (const auto& w : writes) {
        EXPECT_EQ(w.type, "request");
        sent.insert(sent.end(), w.value.begin(), w.value.end());
    }
    EXPECT_EQ(sent, bytes);
    EXPECT_EQ(mock.calls(p.device, "Connect"), 1u);
    EXPECT_EQ(mock.calls(p.device, "Disconnect"), 1u);
    EXPECT_FALSE(mock.connected(p.device));
    // A device BlueZ knows is connected to directly, without a scan.
    EXPECT_EQ(mock.calls("/org/bluez/hci0", "StartDiscovery"), 0u);
}

TEST_F(BluezBackend, WritesWithoutResponseUpToTheMtu) {
    // Service 18F0 allows 150-byte chunks; an MTU of 100 carries 97.
    auto p = printer(k18F0, k2AF1, {"write-without-response"}, 100);
    ASSERT_TRUE(write(payload(200)));
    const auto writes = mock.writes(p.characteristic);
    // The smaller of 150 and 100 - 3 wins, so 200 = 97 + 97 + 6.
    EXPECT_EQ(sizes(writes), (std::vector<std::size_t>{97, 97, 6}));
    for (const auto& w : writes) EXPECT_EQ(w.type, "command");
}

// An empty write serves as the presence test: it still connects and looks for the printer service,
// so a device without one is an error even though there is nothing to send. The second address is
// given in lower case and must match the upper-case registration.
TEST_F(BluezBackend, EmptyWriteFindsTheCharacteristicAndSendsNothing) {
    auto p = printer(kFFE0, "0000ffe1-0000-1000-8000-00805f9b34fb");
    ASSERT_TRUE(write({}));
    EXPECT_TRUE(mock.writes(p.characteristic).empty());

    auto other = mock.add_printer("AA:BB:CC:DD:EE:02", "Scale", {kDeviceInfo}, false);
    mock.add_service(other, "service0010", kDeviceInfo);
    EXPECT_EQ(write({}, "aa:bb:cc:dd:ee:02").error(),
              TransportError::connect("bluetooth", "bluetooth_service_unavailable"));
}

TEST_F(BluezBackend, FailuresMidWriteCountTheBytesHandedOver) {
    auto p = printer();
    // With 20-byte chunks the setting 2 gives a count of 60, three chunks; below, the setting 5
    // for a lost link gives 120, six chunks. -1 switches a failure off.
    mock.set_write_behaviour(p.characteristic, 2, -1);
    EXPECT_EQ(write(payload(100)).error(), TransportError::write("bluetooth", 60, "bluetooth_write_failed"));

    mock.set_write_behaviour(p.characteristic, -1, 5);
    EXPECT_EQ(write(payload(200)).error(), TransportError::write("bluetooth", 120, "bluetooth_connection_lost"));

    // Clears both write failures, so the error that follows can only come from the refused
    // Connect. Being a connect error, it carries no byte count.
    mock.set_write_behaviour(p.characteristic, -1, -1);
    mock.set_connect_behaviour(p.device, true, "org.bluez.Error.Failed");
    EXPECT_EQ(write(payload(10)).error(), TransportError::connect("bluetooth", "bluetooth_connect_failed"));
}

TEST_F(BluezBackend, AdapterAndServiceStateGiveTheDisabledAndUnavailableCodes) {
    // The printer is registered so that a missing device cannot be the cause of the errors. The
    // steps then take away power, adapter, BlueZ and bus in that order, and each builds on the one
    // before; only the missing bus changes the code to bluetooth_unavailable.
    printer();
    mock.set_powered(false);
    EXPECT_EQ(write(payload(5)).error(), TransportError::connect("bluetooth", "bluetooth_disabled"));
    EXPECT_EQ(rt.block_on(discover_ble()).error(), TransportError::connect("bluetooth", "bluetooth_disabled"));

    mock.call("/", "org.bluez.Mock", "RemoveAdapter", gio::Variant::tuple({gio::Variant::string("hci0")}));
    EXPECT_EQ(write(payload(5)).error(), TransportError::connect("bluetooth", "bluetooth_disabled"));

    mock.stop();  // no BlueZ on the bus
    EXPECT_EQ(write(payload(5)).error(), TransportError::connect("bluetooth", "bluetooth_disabled"));

    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // The variable must be set here, which the bus wrapper sees to.
    const std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelmorant-test-bus", 1);
    auto no_bus = write(payload(5));
    // Restored before the check, since the environment is shared by the whole process and later
    // cases need the real bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_EQ(no_bus.error(), TransportError::connect("bluetooth", "bluetooth_unavailable"));
}

TEST_F(BluezBackend, LeavesALinkItDidNotMakeUp) {
    auto p = printer();
    mock.call(p.device, "org.bluez.Device1", "Connect");  // another program's link
    ASSERT_TRUE(write(payload(5)));
    // The one call counted is the test's own, so the write added none.
    EXPECT_EQ(mock.calls(p.device, "Connect"), 1u);
    EXPECT_EQ(mock.calls(p.device, "Disconnect"), 0u);
    EXPECT_TRUE(mock.connected(p.device));
}

TEST_F(BluezBackend, PresenceTestDuringAPrintDoesNotCutIt) {
    auto p = printer();
    mock.set_connect_behaviour(p.device, false);  // services resolve when the test says so
    const auto ticket = payload(1000);            // borrowed by the write until it ends
    auto print = asio::co_spawn(rt.executor(), write_ble(kAddress, ticket), asio::use_future);
    ASSERT_TRUE(mock.wait_connected(p.device));

    // Joins the link the print already holds. Whichever write ends first must leave the link up
    // for the other.
    auto probe = asio::co_spawn(rt.executor(), write_ble(kAddress, {}), asio::use_future);
    // The probe waits for the services too; then both go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Releases both writes at once, after the pause has given the probe time to start waiting.
    mock.set_services_resolved(p.device, true);
    ASSERT_TRUE(probe.get());
    // The print (50 paced chunks and a drain pause) is far from done.
    EXPECT_EQ(print.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Read after the probe has ended but while the print still runs; a disconnect by the probe
    // would show here.
    EXPECT_EQ(mock.calls(p.device, "Disconnect"), 0u);
    EXPECT_EQ(mock.calls(p.device, "Connect"), 1u);

    ASSERT_TRUE(print.get());
    // 1000 bytes in chunks of 20 make 50 writes, and the single disconnect comes once the last
    // user is done.
    EXPECT_EQ(mock.writes(p.characteristic).size(), 50u);
    EXPECT_EQ(mock.calls(p.device, "Disconnect"), 1u);
}

TEST_F(BluezBackend, UnknownTargetIsFoundByAScan) {
    // The device appears once the scan starts; its services resolve when
    // the test has added them.
    mock.advertise_on_discovery(kAddress, "Printer 80", {kFF00}, 0, false);
    const auto bytes = payload(5);
    auto pending = asio::co_spawn(rt.executor(), write_ble("aa:bb:cc:dd:ee:01", bytes), asio::use_future);
    const std::string device = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
    // The device object does not exist until the scan adds it, so services can be attached only
    // after this wait.
    ASSERT_TRUE(mock.wait_connected(device));
    std::string service = mock.add_service(device, "service0010", kFF00);
    std::string characteristic = mock.add_characteristic(service, "char0011", kFF02, {"write"}, 23);
    // Must follow the characteristic, or the write would search an incomplete service.
    mock.set_services_resolved(device, true);
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(sizes(mock.writes(characteristic)), std::vector<std::size_t>{5});
}

TEST_F(BluezBackend, DiscoveryListsAdvertisingPrintersOnce) {
    mock.add_printer("AA:00:00:00:00:09", "Cached", {kFF00}, false);  // known but not advertising
    mock.add_printer("AA:00:00:00:00:08", "Bodega", {kFF00}, true);   // seen by a discovery under way
    mock.advertise_on_discovery("AA:00:00:00:00:01", "Zeta", {kFF00}, 3);
    mock.advertise_on_discovery("AA:00:00:00:00:02", "", {kFFE0}, 1);
    mock.advertise_on_discovery("AA:00:00:00:00:03", "Scale", {kDeviceInfo}, 1);
    mock.advertise_on_discovery("AA:00:00:00:00:04", "alpha", {kDeviceInfo, k18F0}, 0);
    auto found = rt.block_on(discover_ble());
    ASSERT_TRUE(found) << found.error().debug();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : *found) got.emplace_back(d.name, d.address);
    // Names sort by byte value, so "alpha" follows "Zeta". The nameless device gets the default
    // name, the scale is dropped for having no printer service, and "alpha" stays because one of
    // its two services is enough.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Bodega", "AA:00:00:00:00:08"},
                                                                       {"Impresora Bluetooth", "AA:00:00:00:00:02"},
                                                                       {"Zeta", "AA:00:00:00:00:01"},
                                                                       {"alpha", "AA:00:00:00:00:04"}};
    EXPECT_EQ(got, expected);

    // The scan asked BlueZ for the printer services over Low Energy, and ended.
    auto filters = mock.call("/org/bluez/hci0", "org.freedesktop.DBus.Mock", "GetMethodCalls",
                             gio::Variant::tuple({gio::Variant::string("SetDiscoveryFilter")}), "(a(tav))")
                       .child(0);
    ASSERT_EQ(filters.size(), 1u);
    // Each logged call is a timestamp and an argument array: take the first call, its arguments,
    // then the first argument, unboxed into the filter dictionary.
    auto filter = filters.child(0).child(1).child(0).unboxed();
    EXPECT_EQ(filter.lookup("UUIDs")->as_strings(), (std::vector<std::string>{kFF00, kFFE0, k18F0}));
    EXPECT_EQ(filter.lookup("Transport")->as_string(), "le");
    EXPECT_EQ(mock.calls("/org/bluez/hci0", "StopDiscovery"), 1u);
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth::ble
