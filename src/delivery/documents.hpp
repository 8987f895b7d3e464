#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelmorant::delivery {

// Line width of an order ticket for its paper width in millimetres.
std::size_t ticket_width(std::uint16_t paper_width_mm);

// The ESC/POS stream of a delivery payload: an order ticket ("comanda") laid
// out by the station, or an invoice ("factura") given as its actions. Fails
// with "unsupported document", the reader's message for an unreadable
// record, or the encoder's message for a bad image.
Result<std::vector<std::uint8_t>> encode(const json::Json& payload);

}  // namespace zelmorant::delivery
