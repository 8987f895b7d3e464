#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "escpos/encoder.hpp"

namespace zelmorant::station_commands {

// The only paper width that selects the wide rule.
inline constexpr std::uint64_t kWidePaperMm = 80;

// The test page every test print writes: the product name in bold, centred,
// "Impresora lista para usar", a rule of 48 "=" on 80 mm paper (32 for any
// other or no width), then feed and cut. Built afresh on every call; the
// encoder's error, which this page cannot raise, is returned unchanged.
Result<escpos::Bytes> test_bytes(std::optional<std::uint64_t> paper_width_mm);

}  // namespace zelmorant::station_commands
