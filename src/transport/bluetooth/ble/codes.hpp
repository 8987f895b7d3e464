/*
 * Holds the failure texts shared by the classic channel code and the code that picks a route, so
 * both report one condition by one string.
 */
#pragma once

#include <string_view>

namespace zelmorant::transport::bluetooth {

// Failure codes of the Bluetooth transports.
inline constexpr std::string_view kDisabled = "bluetooth_disabled";
inline constexpr std::string_view kUnavailable = "bluetooth_unavailable";
inline constexpr std::string_view kConnectFailed = "bluetooth_connect_failed";
inline constexpr std::string_view kConnectionLost = "bluetooth_connection_lost";
inline constexpr std::string_view kServiceUnavailable = "bluetooth_service_unavailable";
inline constexpr std::string_view kCharacteristicUnavailable = "bluetooth_characteristic_unavailable";
inline constexpr std::string_view kWriteFailed = "bluetooth_write_failed";
inline constexpr std::string_view kTimeout = "bluetooth_timeout";
inline constexpr std::string_view kScanFailed = "bluetooth_scan_failed";
// Covers an address the stack cannot use, a device without a serial service that has a channel,
// and an open that yields no channel.
inline constexpr std::string_view kRfcommUnavailable = "bluetooth_rfcomm_unavailable";
inline constexpr std::string_view kRfcommWriteFailed = "bluetooth_rfcomm_write_failed";
inline constexpr std::string_view kPairingUnavailable = "bluetooth_pairing_unavailable";
// Given for a route kind that is neither "ble" nor "classic".
inline constexpr std::string_view kUnsupportedTransport = "unsupported_printer_transport";

}  // namespace zelmorant::transport::bluetooth
