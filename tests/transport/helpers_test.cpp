/*
 * Checks three text helpers of the transport layer: joining a host and port, reducing system error
 * codes to short names, and parsing a Bluetooth route. The tests share no state and open no
 * connection. The first and last helper return failures as values, which are compared with the
 * expected code or TransportError.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "transport/bluetooth_route.hpp"
#include "transport/endpoint.hpp"
#include "transport/io_code.hpp"

namespace zelmorant::transport {
namespace {

// A bare IPv6 host gains brackets and a bracketed one keeps them, so fe80::1 and [fe80::1] give
// the same text. Brackets round a name, or a single colon as in printer:9100, are refused, so a
// host that already carries a port cannot get a second one.
TEST(FormatEndpoint, Table) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* expected;  // endpoint or error code
    };
    const Case cases[] = {
        {" 10.0.0.5\t", 9100, "10.0.0.5:9100"},
        {"192.168.1.50", 9100, "192.168.1.50:9100"},
        {"printer.local", 65535, "printer.local:65535"},
        {"fe80::1", 9100, "[fe80::1]:9100"},
        {"[fe80::1]", 9100, "[fe80::1]:9100"},
        {" [FE80::0001] ", 1, "[FE80::0001]:1"},  // inner text kept as typed
        {"[printer.local]", 9100, "invalid_host"},
        {"10.0.0.5:9100", 9100, "invalid_host"},
        {"printer:9100", 9100, "invalid_host"},
        {"]", 9100, "invalid_host"},
        {"[", 9100, "invalid_host"},
        {"[]", 9100, "invalid_host"},
        {"host]", 9100, "invalid_host"},
        {"[fe80::1", 9100, "invalid_host"},
        {"   ", 9100, "invalid_host"},
        {"", 9100, "invalid_host"},
        {"10.0.0.5", 0, "invalid_port"},
        {"", 0, "invalid_port"},  // the port is tested first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("host '") + c.host + "' port " + std::to_string(c.port));
        const auto r = format_endpoint(c.host, c.port);
        // Success and failure share one expected column, so an unexpected success shows up as a
        // text mismatch too.
        EXPECT_EQ(r ? *r : r.error(), c.expected);
    }
}

TEST(IoCode, MapsKindsAndKeepsTheFallback) {
    const auto code = [](int e) { return io_code(std::error_code(e, std::system_category()), "connection_failed"); };
    EXPECT_EQ(code(ECONNREFUSED), "connection_refused");
    EXPECT_EQ(code(ECONNRESET), "connection_lost");
    EXPECT_EQ(code(ECONNABORTED), "connection_lost");
    EXPECT_EQ(code(ENOTCONN), "connection_lost");
    EXPECT_EQ(code(EPIPE), "connection_lost");
    EXPECT_EQ(code(ETIMEDOUT), "timeout");
    // Errors outside the named kinds return the caller's fallback, here connection_failed.
    EXPECT_EQ(code(EACCES), "connection_failed");
    EXPECT_EQ(code(EHOSTUNREACH), "connection_failed");
    // make_error_code gives the generic category, not the system one used above, so the mapping
    // has to work for both.
    EXPECT_EQ(io_code(std::make_error_code(std::errc::broken_pipe), "write_failed"), "connection_lost");
    EXPECT_EQ(io_code(std::make_error_code(std::errc::permission_denied), "write_failed"), "write_failed");
}

TEST(BluetoothRoute, ParsesAndWritesTheTextForm) {
    const auto classic = BluetoothRoute::from_endpoint("classic:00:11:22:AA:BB:CC");
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic->kind, "classic");
    EXPECT_EQ(classic->address, "00:11:22:AA:BB:CC");
    EXPECT_EQ(classic->endpoint(), "classic:00:11:22:AA:BB:CC");

    const auto ble = BluetoothRoute::from_endpoint("ble:6F1E2D3C-0000-4000-8000-00805F9B34FB");
    ASSERT_TRUE(ble);
    EXPECT_EQ(ble->kind, "ble");
    EXPECT_EQ(ble->address, "6F1E2D3C-0000-4000-8000-00805F9B34FB");
    // Nothing is trimmed.
    EXPECT_EQ(BluetoothRoute::from_endpoint("ble:x ")->address, "x ");

    // The entries cover an empty address, a kind in the wrong case, a leading space, an unknown
    // kind, a missing colon and a missing kind.
    for (const char* bad : {"ble:", "BLE:abc", "Classic:00:11", " ble:abc", "serial:abc", "bleabc", "", ":abc"}) {
        SCOPED_TRACE(bad);
        const auto r = BluetoothRoute::from_endpoint(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TransportError::connect("bluetooth", "invalid_device"));
    }
}

}  // namespace
}  // namespace zelmorant::transport
