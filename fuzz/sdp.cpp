// SDP service-search-attribute responses from a Bluetooth device.
#include <span>

#include "transport/bluetooth/classic/sdp_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)zelmorant::transport::bluetooth::classic::read_search_response(std::span<const std::uint8_t>(data, size));
    return 0;
}
