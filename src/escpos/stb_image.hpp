#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.hpp"

namespace zelmorant::escpos::stb {

// Width and height as stored in an image's header.
struct Dimensions {
    int width = 0;
    int height = 0;
};

// Reads the dimensions from the header without decoding the pixels.
Result<Dimensions> probe(std::span<const std::uint8_t> file);

// Pixels decoded by the image library, owned and freed with it.
class Pixels {
public:
    Pixels() = default;
    std::uint8_t* data() const { return data_.get(); }
    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }

private:
    friend Result<Pixels> decode(std::span<const std::uint8_t>, int);
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    int width_ = 0;
    int height_ = 0;
    int channels_ = 0;
};

// Decodes into `channels` bytes per pixel (2: luminance and alpha) with the
// library's own conversion.
Result<Pixels> decode(std::span<const std::uint8_t> file, int channels);

// Resamples one-byte-per-pixel rows (tightly packed) with the triangle filter.
Status resize_triangle(const std::uint8_t* in, int in_width, int in_height, std::uint8_t* out,
                       int out_width, int out_height);

}  // namespace zelmorant::escpos::stb
