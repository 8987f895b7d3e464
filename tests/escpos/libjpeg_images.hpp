#pragma once

// JPEG files written by libjpeg's own encoder with its scan scripts, and the
// frame and scans read back from a file's markers, for the decode work tests.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "test_images.hpp"

namespace zelmorant::testing {

// The colour coding of a libjpeg test file.
enum class JpegCoding {
    grey,     // one component
    ycc_420,  // YCbCr, luminance sampled 2x2
    ycc_422,  // YCbCr, luminance sampled 2x1
    rgb,      // three full-resolution components, no colour transform
    cmyk,     // four full-resolution components (Adobe)
};

// A w x h JPEG written by libjpeg. `script` is its scan script; empty, the
// file follows libjpeg's standard progression (jpeg_simple_progression). An
// encoder error (a script libjpeg refuses) ends the test program with
// libjpeg's message.
inline Bytes libjpeg_file(int w, int h, JpegCoding coding, const std::vector<jpeg_scan_info>& script = {}) {
    const int channels = coding == JpegCoding::grey ? 1 : coding == JpegCoding::cmyk ? 4 : 3;
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = channels;
    c.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (coding == JpegCoding::rgb) jpeg_set_colorspace(&c, JCS_RGB);
    if (coding == JpegCoding::ycc_422) c.comp_info[0].v_samp_factor = 1;
    if (script.empty()) {
        jpeg_simple_progression(&c);
    } else {
        c.scan_info = script.data();
        c.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&c, TRUE);
    // A pattern with edges in every component, so that every scan has
    // coefficients to send.
    std::vector<JSAMPLE> row;
    row.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(channels));
    for (int y = 0; y < h; ++y) {
        row.clear();
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < channels; ++k)
                row.push_back(
                    static_cast<JSAMPLE>((x * (13 + 5 * k) + y * (7 + 3 * k) + ((x / 4 + y / 4) % 2) * 90) & 0xFF));
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(out, out + size);
    std::free(out);  // jpeg_mem_dest's buffer comes from malloc
    return file;
}

// A JPEG's frame and scans as its markers give them.
struct JpegLayout {
    struct Component {
        int id, h, v;  // sampling factors
    };
    int width = 0, height = 0;
    bool progressive = false;
    std::vector<Component> components;
    std::vector<std::vector<int>> scans;  // the components (frame indexes) of each scan
};

// Walks the markers of `file` (start of image, segments, the entropy-coded
// data after each start of scan) up to the end of image.
inline JpegLayout jpeg_layout(const Bytes& file) {
    JpegLayout j;
    std::size_t p = 2;
    auto be16 = [&](std::size_t at) { return file.at(at) << 8 | file.at(at + 1); };
    while (p + 1 < file.size()) {
        if (file[p] != 0xFF) break;
        const std::uint8_t marker = file[p + 1];
        if (marker == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        if (marker == 0xD9) break;
        const std::size_t body = p + 4, next = p + 2 + static_cast<std::size_t>(be16(p + 2));
        if (marker >= 0xC0 && marker <= 0xC2) {
            j.progressive = marker == 0xC2;
            j.height = be16(body + 1);
            j.width = be16(body + 3);
            for (int i = 0; i < file.at(body + 5); ++i) {
                const std::size_t at = body + 6 + 3 * static_cast<std::size_t>(i);
                j.components.push_back({file.at(at), file.at(at + 1) >> 4, file.at(at + 1) & 0x0F});
            }
        }
        p = next;
        if (marker != 0xDA) continue;
        std::vector<int> in_scan;
        for (int i = 0; i < file.at(body); ++i) {
            const int id = file.at(body + 1 + 2 * static_cast<std::size_t>(i));
            for (std::size_t k = 0; k < j.components.size(); ++k)
                if (j.components[k].id == id) in_scan.push_back(static_cast<int>(k));
        }
        j.scans.push_back(in_scan);
        // Entropy-coded data runs to the next marker other than a stuffed
        // zero or a restart.
        while (p + 1 < file.size() &&
               !(file[p] == 0xFF && file[p + 1] != 0x00 && (file[p + 1] < 0xD0 || file[p + 1] > 0xD7)))
            ++p;
    }
    return j;
}

}  // namespace zelmorant::testing
