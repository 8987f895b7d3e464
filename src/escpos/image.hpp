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

// The most scans of a (progressive) JPEG.
inline constexpr int kMaxScans = 100;
// The decode work of one image, in samples gone through: every row a PNG
// reader yields (width times channels, in each of its passes), every sample
// of the components each JPEG scan covers, and every output row of a JPEG.
// 150 full-size passes at the pixel cap: a JPEG within the caps and the
// scan limit whose progression follows the standard makes at most 146 (14
// interleaved DC scans of 4 components, 86 AC scans of one, 4 output
// channels), a PNG at most 28 (7 passes of 4 channels). Only progressions
// that send the same coefficients again and again go past it.
inline constexpr std::uint64_t kMaxDecodeWork = 150 * static_cast<std::uint64_t>(kMaxImagePixels);

// The most one image's decode may take; past any of these it is an invalid
// image. The work and scan limits give the same answer on every machine; the
// CPU time of the decoding thread is only a backstop, far above the slowest
// image within them.
struct ImageBounds {
    std::uint64_t max_work = kMaxDecodeWork;
    int max_scans = kMaxScans;
    std::chrono::nanoseconds cpu_time = std::chrono::seconds(120);
};

using Bytes = std::vector<std::uint8_t>;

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

// The raster block of an image action's value appended to `out`, which is
// left as it was on failure; the second frees the value's text once its
// bytes are decoded. The decode's large buffers come from a kept workspace
// (common/scratch.hpp).
Status append_raster_block(std::string_view value, Bytes& out, const ImageBounds& bounds = {});
Status append_consumed_raster_block(std::string value, Bytes& out, const ImageBounds& bounds = {});

}  // namespace zelmorant::escpos
