#pragma once

// Image files written by an independent encoder (stb_image_write) for the
// raster tests, and the expected GS v 0 blocks built from the pixel rules.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>
#include <zlib.h>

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

inline std::string base64(const Bytes& file) {
    return encoding::base64_encode(file);
}

// GS v 0 block for a w x h raster where `dark(x, y)` pixels print.
inline Bytes raster(int w, int h, const std::function<bool(int, int)>& dark) {
    const int row = (w + 7) / 8;
    Bytes out{0x1D,
              0x76,
              0x30,
              0x00,
              static_cast<std::uint8_t>(row & 0xFF),
              static_cast<std::uint8_t>(row >> 8),
              static_cast<std::uint8_t>(h & 0xFF),
              static_cast<std::uint8_t>(h >> 8)};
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

// A PNG chunk: length, type, data, CRC.
inline void put_chunk(Bytes& out, const char (&type)[5], const Bytes& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
}

// A PNG of the given IHDR fields whose image data is `raw` (filter bytes
// included) compressed with zlib; `idat` replaces the compressed data when
// given.
inline Bytes raw_png(std::uint32_t w, std::uint32_t h, std::uint8_t bit_depth, std::uint8_t colour_type,
                     const Bytes& raw, const Bytes* idat = nullptr, std::uint8_t interlace = 0) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {bit_depth, colour_type, 0, 0, interlace});
    put_chunk(out, "IHDR", ihdr);
    Bytes packed;
    if (idat) {
        packed = *idat;
    } else {
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        packed.resize(size);
        compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
        packed.resize(size);
    }
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

// An 8-bit grey Adam7-interlaced PNG, every pixel 0: the seven passes' rows,
// each with its filter byte.
inline Bytes interlaced_black_png(std::uint32_t w, std::uint32_t h) {
    static constexpr std::uint32_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    Bytes raw;
    for (const auto& p : kPass) {
        const std::uint32_t pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
        const std::uint32_t ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
        if (pw > 0) raw.resize(raw.size() + static_cast<std::size_t>(ph) * (pw + 1), 0);
    }
    return raw_png(w, h, 8, 0, raw, nullptr, 1);
}

// JPEG segments written by hand, for damaged and hostile files.
namespace jpeg_parts {

inline void segment(Bytes& out, std::uint8_t marker, const Bytes& body) {
    const auto n = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)});
    out.insert(out.end(), body.begin(), body.end());
}

// Start of image, a flat quantisation table and a one-component frame
// (0xC0 baseline, 0xC2 progressive).
inline Bytes grey_frame(std::uint8_t sof, std::uint16_t w, std::uint16_t h) {
    Bytes out{0xFF, 0xD8};
    Bytes dqt{0x00};
    dqt.insert(dqt.end(), 64, 1);
    segment(out, 0xDB, dqt);
    segment(out, sof,
            {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h & 0xFF),
             static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF), 1, 1, 0x11, 0});
    return out;
}

// A Huffman table: class and id, then the count of codes of each length
// (1..16) and the symbols.
inline void huffman(Bytes& out, std::uint8_t class_id, const std::vector<std::uint8_t>& counts, const Bytes& symbols) {
    Bytes body{class_id};
    body.insert(body.end(), counts.begin(), counts.end());
    body.insert(body.end(), symbols.begin(), symbols.end());
    segment(out, 0xC4, body);
}

// One scan of the single component with the given tables and spectral band.
inline void scan(Bytes& out, std::uint8_t tables, std::uint8_t ss, std::uint8_t se, const Bytes& data) {
    segment(out, 0xDA, {1, 1, tables, ss, se, 0});
    out.insert(out.end(), data.begin(), data.end());
}

inline void end(Bytes& out) {
    out.insert(out.end(), {0xFF, 0xD9});
}

// A progressive JPEG of `components` full-resolution components (1 grey, 4
// CMYK) whose `scans` are each a first DC scan of them all, interleaved,
// every block's DC difference 0 (one zero bit per block).
inline Bytes dc_scans_jpeg(std::uint16_t w, std::uint16_t h, int components, int scans) {
    Bytes out{0xFF, 0xD8};
    Bytes dqt{0x00};
    dqt.insert(dqt.end(), 64, 1);
    segment(out, 0xDB, dqt);
    Bytes frame{8,
                static_cast<std::uint8_t>(h >> 8),
                static_cast<std::uint8_t>(h & 0xFF),
                static_cast<std::uint8_t>(w >> 8),
                static_cast<std::uint8_t>(w & 0xFF),
                static_cast<std::uint8_t>(components)};
    Bytes sos{static_cast<std::uint8_t>(components)};
    for (int c = 1; c <= components; ++c) {
        frame.insert(frame.end(), {static_cast<std::uint8_t>(c), 0x11, 0});
        sos.insert(sos.end(), {static_cast<std::uint8_t>(c), 0x00});
    }
    sos.insert(sos.end(), {0, 0, 0});
    segment(out, 0xC2, frame);
    huffman(out, 0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0});
    const std::size_t blocks = static_cast<std::size_t>((w + 7) / 8) * static_cast<std::size_t>((h + 7) / 8) *
                               static_cast<std::size_t>(components);
    for (int i = 0; i < scans; ++i) {
        segment(out, 0xDA, sos);
        out.insert(out.end(), (blocks + 7) / 8, 0);
    }
    end(out);
    return out;
}

}  // namespace jpeg_parts

// A 1 x 1 GIF.
inline Bytes gif() {
    return {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0,  0,
            0,   ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 'D',  1,    0,    ';'};
}

}  // namespace zelmorant::testing
