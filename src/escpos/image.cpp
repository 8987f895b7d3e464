#include "escpos/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

#include "common/encoding.hpp"
#include "escpos/stb_image.hpp"

namespace zelmorant::escpos {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 3> kJpegSignature{0xFF, 0xD8, 0xFF};
// Grey values up to this one print.
constexpr std::uint8_t kDarkest = 159;

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> data, const std::array<std::uint8_t, N>& sig) {
    return data.size() >= N && std::equal(sig.begin(), sig.end(), data.begin());
}

tl::unexpected<Error> invalid_image(std::string cause) {
    return fail(Error(std::move(cause)).context("invalid image"));
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Decodes to luminance over white paper: transparent pixels count as white.
// The grey bytes are written over the front of the decoded buffer.
Result<stb::Pixels> decode_grey(std::span<const std::uint8_t> file) {
    auto decoded = stb::decode(file, 2);
    if (!decoded) return invalid_image(decoded.error().message());
    std::uint8_t* p = decoded->data();
    std::size_t count = static_cast<std::size_t>(decoded->width()) * static_cast<std::size_t>(decoded->height());
    for (std::size_t i = 0; i < count; ++i) {
        unsigned y = p[2 * i], a = p[2 * i + 1];
        p[i] = static_cast<std::uint8_t>((y * a + 255u * (255u - a) + 127u) / 255u);
    }
    return decoded;
}

}  // namespace

int scaled_height(int width, int height) {
    float scaled = (static_cast<float>(kMaxImageWidth) / static_cast<float>(width)) * static_cast<float>(height);
    float rounded = std::round(scaled);
    if (!(rounded < 2147483647.0f)) return 2147483647;
    return std::max(1, static_cast<int>(rounded));
}

Result<std::vector<std::uint8_t>> raster_block(std::string_view value) {
    if (auto comma = value.find(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);

    auto file = encoding::base64_decode(value);
    if (!file) return fail(Error("invalid base64 text").context("invalid image base64"));

    if (!starts_with(*file, kPngSignature) && !starts_with(*file, kJpegSignature))
        return invalid_image("unsupported image format");

    auto dims = stb::probe(*file);
    if (!dims) return invalid_image(dims.error().message());
    if (dims->width > kMaxImageSide || dims->height > kMaxImageSide ||
        static_cast<std::int64_t>(dims->width) * dims->height > kMaxImagePixels)
        return invalid_image("image too large: " + size_text(dims->width, dims->height));

    auto grey = decode_grey(*file);
    if (!grey) return fail(grey.error());
    file.reset();
    int width = grey->width();
    int height = grey->height();
    if (width > kMaxImageSide || height > kMaxImageSide)
        return invalid_image("image too large: " + size_text(width, height));

    const std::uint8_t* pixels = grey->data();
    std::vector<std::uint8_t> resized;
    if (width > kMaxImageWidth) {
        int new_height = scaled_height(width, height);
        if (new_height > kMaxRasterRows)
            return invalid_image("image too tall: " + std::to_string(new_height) + " rows");
        resized.resize(static_cast<std::size_t>(kMaxImageWidth) * static_cast<std::size_t>(new_height));
        if (auto r = stb::resize_triangle(pixels, width, height, resized.data(), kMaxImageWidth, new_height); !r)
            return invalid_image(r.error().message());
        grey = stb::Pixels{};
        pixels = resized.data();
        width = kMaxImageWidth;
        height = new_height;
    }
    if (width == 0 || height == 0) return fail("empty image");
    if (height > kMaxRasterRows) return invalid_image("image too tall: " + std::to_string(height) + " rows");

    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<std::uint8_t> block;
    block.reserve(8 + row_bytes * static_cast<std::size_t>(height));
    block.insert(block.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(row_bytes & 0xFF),
                               static_cast<std::uint8_t>(row_bytes >> 8), static_cast<std::uint8_t>(height & 0xFF),
                               static_cast<std::uint8_t>(height >> 8)});
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::size_t b = 0; b < row_bytes; ++b) {
            std::uint8_t byte = 0;
            const std::size_t x0 = b * 8;
            const std::size_t n = std::min<std::size_t>(8, static_cast<std::size_t>(width) - x0);
            for (std::size_t i = 0; i < n; ++i)
                if (row[x0 + i] <= kDarkest) byte |= static_cast<std::uint8_t>(0x80u >> i);
            block.push_back(byte);
        }
    }
    return block;
}

}  // namespace zelmorant::escpos
