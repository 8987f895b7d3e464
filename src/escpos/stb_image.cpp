/*
 * Wraps the stb decoder and resizer for images in memory, turning their failures into error
 * results and handing decoded memory to Pixels, which frees it through stb.
 */
#include "escpos/stb_image.hpp"

#include <climits>
#include <string>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

namespace zelmorant::escpos::stb {
namespace {

// Call it right after the failed stb call, since the text is the library's latest failure.
std::string reason() {
    const char* r = stbi_failure_reason();
    return r ? r : "image decoder failed";
}

// stb takes the length as an int, so the cast is made only after this check.
bool fits_int(std::span<const std::uint8_t> file) {
    return file.size() <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

void Pixels::Free::operator()(std::uint8_t* p) const { stbi_image_free(p); }

Result<Dimensions> probe(std::span<const std::uint8_t> file) {
    if (!fits_int(file)) return fail("image file too large");
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n)) return fail(reason());
    return Dimensions{w, h};
}

Result<Pixels> decode(std::span<const std::uint8_t> file, int channels) {
    if (!fits_int(file)) return fail("image file too large");
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n, channels);
    if (!data) return fail(reason());
    Pixels p;
    p.data_.reset(data);
    p.width_ = w;
    p.height_ = h;
    // n holds the file's own channel count; the buffer is laid out with the requested one.
    p.channels_ = channels;
    return p;
}

Status resize_triangle(const std::uint8_t* in, int in_width, int in_height, std::uint8_t* out,
                       int out_width, int out_height) {
    // A stride of 0 means tightly packed rows, and the linear colour space averages grey values
    // without gamma conversion.
    if (!stbir_resize_uint8_generic(in, in_width, in_height, 0, out, out_width, out_height, 0, 1,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                    STBIR_COLORSPACE_LINEAR, nullptr))
        return fail("image resize failed");
    return {};
}

}  // namespace zelmorant::escpos::stb
