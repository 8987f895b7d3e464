#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelmorant::transport::bluetooth::ble {

// 16-bit UUIDs, upper-case hexadecimal, in table order.
inline constexpr std::array<std::string_view, 3> kPrinterServices = {"FF00", "FFE0", "18F0"};
inline constexpr std::array<std::string_view, 3> kWriteCharacteristics = {"FF02", "FFE1", "2AF1"};

// Upper bound of a chunk: 150 bytes on service 18F0, 20 on the others.
std::size_t packet_limit(std::string_view service);

// The short form of a UUID text: upper case; a 4-character text as it is; a
// 16-bit UUID in the Bluetooth base form (0000XXXX-0000-1000-8000-00805F9B34FB)
// gives XXXX; any other text its part after the last "-".
std::string uuid_short(std::string_view uuid);

// The full 128-bit text of a 16-bit UUID, lower case ("0000ff00-0000-1000-8000-00805f9b34fb").
std::string uuid_full(std::string_view short_uuid);

bool is_printer_service(std::string_view uuid);
bool is_write_characteristic(std::string_view uuid);

}  // namespace zelmorant::transport::bluetooth::ble
