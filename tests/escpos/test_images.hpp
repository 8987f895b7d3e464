#pragma once

// Image files written by an independent encoder (stb_image_write) for the
// raster tests, and the expected GS v 0 blocks built from the pixel rules.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "common/encoding.hpp"

namespace zelmorant::testing {

using Bytes = std::vector<std::uint8_t>;

// Pixel bytes of a w x h image with `channels` bytes per pixel.
inline Bytes pixels(int w, int h, int channels, const std::function<std::vector<std::uint8_t>(int, int)>& at) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto px = at(x, y);
            out.insert(out.end(), px.begin(), px.end());
        }
    return out;
}

inline void append_to(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    auto* p = static_cast<std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

inline Bytes png(int w, int h, int channels, const Bytes& px) {
    Bytes out;
    stbi_write_png_to_func(append_to, &out, w, h, channels, px.data(), w * channels);
    return out;
}

inline Bytes jpeg(int w, int h, int channels, const Bytes& px, int quality = 100) {
    Bytes out;
    stbi_write_jpg_to_func(append_to, &out, w, h, channels, px.data(), quality);
    return out;
}

inline Bytes bmp(int w, int h, int channels, const Bytes& px) {
    Bytes out;
    stbi_write_bmp_to_func(append_to, &out, w, h, channels, px.data());
    return out;
}

// A grey PNG whose pixel value is given per position.
inline Bytes grey_png(int w, int h, const std::function<std::uint8_t(int, int)>& value) {
    return png(w, h, 1, pixels(w, h, 1, [&](int x, int y) { return std::vector<std::uint8_t>{value(x, y)}; }));
}

inline std::string base64(const Bytes& file) { return encoding::base64_encode(file); }

// GS v 0 block for a w x h raster where `dark(x, y)` pixels print.
inline Bytes raster(int w, int h, const std::function<bool(int, int)>& dark) {
    const int row = (w + 7) / 8;
    Bytes out{0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(row & 0xFF), static_cast<std::uint8_t>(row >> 8),
              static_cast<std::uint8_t>(h & 0xFF), static_cast<std::uint8_t>(h >> 8)};
    for (int y = 0; y < h; ++y)
        for (int b = 0; b < row; ++b) {
            std::uint8_t byte = 0;
            for (int i = 0; i < 8; ++i) {
                int x = b * 8 + i;
                if (x < w && dark(x, y)) byte |= static_cast<std::uint8_t>(1u << (7 - i));
            }
            out.push_back(byte);
        }
    return out;
}

// A PNG made of its signature and an IHDR chunk only: its header claims the
// size, but it holds no pixel data.
inline Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    Bytes chunk{'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> s));
    chunk.insert(chunk.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : chunk) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
    out.insert(out.end(), chunk.begin(), chunk.end());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    return out;
}

// A 1 x 1 GIF.
inline Bytes gif() {
    return {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, ',', 0, 0, 0, 0,
            1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
}

}  // namespace zelmorant::testing
