#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "transport/bluetooth/ble/bluetooth_device.hpp"
#include "transport/bluetooth/classic/backend.hpp"
#include "transport/printer_transport.hpp"

namespace zelmorant::transport::bluetooth::classic {

using ble::BluetoothDevice;

inline constexpr auto kSdpLimit = std::chrono::seconds(5);
inline constexpr auto kTestLimit = std::chrono::seconds(5);
inline constexpr std::uint16_t kMaximumChunk = 1024;

// A serial service: the Serial Port profile, or a service name that holds
// "serial", "spp" or "printer" in any ASCII letter case.
bool is_serial_service(const SdpRecord& record);

struct SdpResult {
    enum class Outcome { Found = 0, NoSerialService = 1, Failed = 2, TimedOut = 3 };
    Outcome outcome = Outcome::Failed;
    std::uint8_t channel = 0;  // with Found
};

// The RFCOMM channel of the device's first serial service that has one.
SdpResult query_sdp(Backend& backend, std::string_view address);

// The device's serial channel, open; every failure is Connect.
TransportResult<std::unique_ptr<Channel>> open_channel(Backend& backend, std::string_view address);

// 1 for an MTU of 0, else the smaller of the MTU and 1024.
std::size_t chunk_size(std::uint16_t mtu);

// Blocking write of one byte stream: chunks of chunk_size(mtu), the drain
// pause while the channel is open, then close.
TransportStatus write_sync(Backend& backend, std::string_view address, Bytes bytes);
// Blocking presence test: open the serial channel and close it.
TransportStatus test_sync(Backend& backend, std::string_view address);
// Blocking discovery of the paired devices that offer a serial channel.
TransportResult<std::vector<BluetoothDevice>> discover_sync(Backend& backend);

// The presence test on a blocking worker, bounded to `limit`.
runtime::Task<TransportStatus> test(std::string address, std::chrono::milliseconds limit = kTestLimit);
runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover();

}  // namespace zelmorant::transport::bluetooth::classic
