/*
 * Reduces UUID texts to one upper-case short form, so that table lookups match whichever form or
 * letter case a UUID arrives in.
 */
#include "transport/bluetooth/ble/gatt.hpp"

#include <algorithm>

namespace zelmorant::transport::bluetooth::ble {

namespace {
// Characters 8 to 35 of the Bluetooth Base UUID (from its first hyphen on).
constexpr std::string_view kBaseTail = "-0000-1000-8000-00805F9B34FB";
}  // namespace

// Compares exactly, so pass the uuid_short form: "18f0" in lower case would get 20, not 150.
std::size_t packet_limit(std::string_view service) {
    return service == "18F0" ? 150 : 20;
}

std::string uuid_short(std::string_view uuid) {
    std::string upper(uuid);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.size() == 4) return upper;
    // "0000ff00-0000-1000-8000-00805f9b34fb" matches at both ends and gives "FF00".
    if (upper.size() >= 36 && upper.compare(0, 4, "0000") == 0 && upper.compare(8, 28, kBaseTail) == 0)
        return upper.substr(4, 4);
    const auto dash = upper.rfind('-');
    return dash == std::string::npos ? upper : upper.substr(dash + 1);
}

// Checks nothing: the result is a valid UUID only when the input is four hexadecimal digits.
std::string uuid_full(std::string_view short_uuid) {
    std::string out = "0000" + std::string(short_uuid) + std::string(kBaseTail);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_printer_service(std::string_view uuid) {
    const auto s = uuid_short(uuid);
    return std::find(kPrinterServices.begin(), kPrinterServices.end(), s) != kPrinterServices.end();
}

bool is_write_characteristic(std::string_view uuid) {
    const auto s = uuid_short(uuid);
    return std::find(kWriteCharacteristics.begin(), kWriteCharacteristics.end(), s) != kWriteCharacteristics.end();
}

}  // namespace zelmorant::transport::bluetooth::ble
