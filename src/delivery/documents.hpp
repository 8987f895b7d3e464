#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Reads a stored payload's JSON text and encodes it. Each stage's input is
// freed once the next holds what it needs (the text once parsed, the JSON
// once its actions are read), so a large image is held as few times as
// possible. Blocking work: run it on the blocking pool.
Result<std::vector<std::uint8_t>> render(std::string payload_text);

}  // namespace zelmorant::delivery
