#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/bluetooth/classic/backend.hpp"

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>

namespace zelmorant::transport::bluetooth::classic {

// What the serial-port rule reads from one libbluetooth service record: the
// Serial Port profile (0x1101) among its service classes or profile
// descriptors, its service name, its RFCOMM channel (1 to 30).
SdpRecord read_record(const sdp_record_t* record);

// The records of a service-search-attribute response: a data element
// sequence of attribute lists. Stops at the first unreadable record.
std::vector<SdpRecord> read_search_response(std::span<const std::uint8_t> response);

}  // namespace zelmorant::transport::bluetooth::classic
