#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelmorant::escpos {

// Images wider than this are scaled down to it; narrower ones keep their size.
inline constexpr int kMaxImageWidth = 384;
// Images past these sizes are refused before their pixels are decoded.
inline constexpr int kMaxImageSide = 16384;
inline constexpr std::int64_t kMaxImagePixels = 50'000'000;
// GS v 0 holds the row count in 16 bits.
inline constexpr int kMaxRasterRows = 65535;

// The most work one image's decode may take: CPU time of the decoding
// thread, and scans of a (progressive) JPEG. Past either it is an invalid
// image.
struct ImageBounds {
    std::chrono::nanoseconds cpu_time = std::chrono::seconds(2);
    int max_scans = 100;
};

// The height of an image scaled to `kMaxImageWidth` columns: single-precision
// scale, rounded half away from zero, at least 1.
int scaled_height(int width, int height);

// The GS v 0 raster block of an image action's value (base64, optionally a
// data URL). Errors: "invalid image base64", "invalid image", "empty image".
Result<std::vector<std::uint8_t>> raster_block(std::string_view value, const ImageBounds& bounds = {});

// The same, freeing the value's text once its bytes are decoded.
Result<std::vector<std::uint8_t>> consume_raster_block(std::string value, const ImageBounds& bounds = {});

// The same for the image file's bytes (PNG or JPEG); errors "invalid image"
// and "empty image".
Result<std::vector<std::uint8_t>> raster_of_file(std::span<const std::uint8_t> file, const ImageBounds& bounds = {});

}  // namespace zelmorant::escpos
