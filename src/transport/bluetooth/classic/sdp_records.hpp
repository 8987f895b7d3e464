#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/bluetooth/classic/backend.hpp"

namespace zelmorant::transport::bluetooth::classic {

// The records of a service-search-attribute response: a data element
// sequence of attribute lists. Of each record it reads what the serial-port
// rule needs: the Serial Port profile (0x1101) among its service classes or
// profile descriptors, its service name, its RFCOMM channel (1 to 30). Stops
// at the first unreadable record; never reads outside `response`.
std::vector<SdpRecord> read_search_response(std::span<const std::uint8_t> response);

}  // namespace zelmorant::transport::bluetooth::classic
