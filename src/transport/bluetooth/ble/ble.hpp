#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "transport/bluetooth/ble/bluetooth_device.hpp"
#include "transport/bluetooth/ble/session.hpp"
#include "transport/printer_transport.hpp"

namespace zelmorant::transport::bluetooth::ble {

inline constexpr auto kWriteDeadline = std::chrono::seconds(15);
inline constexpr auto kDiscoveryWindow = std::chrono::seconds(5);
inline constexpr auto kEventWait = std::chrono::milliseconds(250);
inline constexpr auto kChunkPacing = std::chrono::milliseconds(20);

// Write{bluetooth, bytes_written, code} when some bytes were handed over,
// else Connect{bluetooth, code}.
TransportError bluetooth_error(std::string_view code, std::uint64_t bytes_written);

// The pause that lets a printer print what it received before the link
// closes: 0 for an empty payload, else clamp(len / 4, 750, 4000) ms.
std::chrono::milliseconds drain_duration(std::size_t payload_length);
// Sleeps drain_duration(payload_length) on the calling thread.
void wait_for_printer_drain(std::size_t payload_length);

// The write deadline once bytes are moving, counted from the moment the
// worker first sees progress: 20 s + 20 ms per 20 bytes + the drain pause.
std::chrono::milliseconds extended_write_budget(std::size_t payload_length);

// One write to the peripheral `address` through its printer write
// characteristic, on the calling thread (a blocking worker).
TransportStatus run_write(Session& session, std::string_view address, std::vector<std::uint8_t> payload);
// A 5-second scan for printers, on the calling thread.
TransportResult<std::vector<BluetoothDevice>> run_discovery(Session& session);

// Async entry points: the operation runs on a blocking worker with a session
// of its own. An empty write connects, finds the write characteristic and
// sends nothing (the presence test).
runtime::Task<TransportStatus> write_ble(std::string address, Bytes bytes);
runtime::Task<TransportResult<std::vector<BluetoothDevice>>> discover_ble();

}  // namespace zelmorant::transport::bluetooth::ble
