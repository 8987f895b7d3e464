#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/comanda/payload.hpp"

namespace zelmorant::comanda {

// Lengths are UTF-8 byte counts; white space is Unicode White_Space.

inline constexpr std::size_t kMinWidth = 24;
inline constexpr std::size_t kMaxWidth = 64;

// The ticket as lines joined by line feeds, with a final line feed; the empty
// text for a document that is not "comanda". The width is clamped to 24..64.
std::string format(const Payload& payload, std::size_t width);

// Greedy word wrap; a word longer than the width is cut between characters.
std::vector<std::string> wrap(std::string_view text, std::size_t width);
// Appends the trimmed text wrapped at width minus the indent, each line indented.
void wrapped(std::vector<std::string>& lines, std::string_view text, std::size_t width, std::string_view indent);
// Appends the trimmed text wrapped at width, each line centred with leading spaces.
void centered(std::vector<std::string>& lines, std::string_view text, std::size_t width);

// 2, -3, 1.5, 0.0000001: whole numbers as 64-bit integers (clamped), others
// in their shortest round-trip decimal form without exponent.
std::string quantity_text(double quantity);

// "dd/mm/YYYY", spaces, "HH:MM" in America/Guatemala, `width` long; none when
// `created_at` is not an RFC 3339 date-time.
std::optional<std::string> date_line(std::string_view created_at, std::size_t width);

}  // namespace zelmorant::comanda
