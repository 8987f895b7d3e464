#include "escpos/image.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/resource.h>

#include "common/allocator.hpp"
#include "common/scratch.hpp"

#include "libjpeg_images.hpp"
#include "test_images.hpp"

namespace zelmorant::escpos {
namespace {

using testing::Bytes;

Bytes block_of(const Bytes& file) {
    auto r = raster_block(testing::base64(file));
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    return r ? *r : Bytes{};
}

struct Header {
    int row_bytes;
    int rows;
};

Header header_of(const Bytes& block) {
    EXPECT_GE(block.size(), 8u);
    if (block.size() < 8) return {};
    EXPECT_EQ((Bytes{block.begin(), block.begin() + 4}), (Bytes{0x1D, 0x76, 0x30, 0x00}));
    Header h{block[4] | block[5] << 8, block[6] | block[7] << 8};
    EXPECT_EQ(block.size(), 8u + static_cast<std::size_t>(h.row_bytes) * h.rows);
    return h;
}

// The error of a value that must fail, with its message and its cause chain.
Error error_of(std::string_view value) {
    auto r = raster_block(value);
    EXPECT_FALSE(r);
    return r ? Error("unexpected success") : r.error();
}

TEST(EscposImage, ThresholdSplitsAt159And160) {
    // Grey values 152..167 across 16 columns; only 159 and below print.
    auto file = testing::grey_png(16, 2, [](int x, int) { return static_cast<std::uint8_t>(152 + x); });
    EXPECT_EQ(block_of(file), testing::raster(16, 2, [](int x, int) { return 152 + x <= 159; }));
}

TEST(EscposImage, NineBlackColumnsPackMostSignificantBitFirst) {
    auto file = testing::grey_png(9, 3, [](int, int) { return 0; });
    EXPECT_EQ(block_of(file), (Bytes{0x1D, 0x76, 0x30, 0x00, 2, 0, 3, 0, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80}));
}

TEST(EscposImage, PatternKeepsEveryPixelPosition) {
    auto dark = [](int x, int y) { return (x * 7 + y * 3) % 5 < 2; };
    auto file = testing::grey_png(21, 5, [&](int x, int y) { return dark(x, y) ? 40 : 220; });
    EXPECT_EQ(block_of(file), testing::raster(21, 5, dark));
}

TEST(EscposImage, ColourBecomesStandardLuminance) {
    // Columns: black, white, red, green, blue, yellow, grey 159, grey 160.
    const std::vector<std::vector<std::uint8_t>> colours{{0, 0, 0},       {255, 255, 255}, {255, 0, 0},
                                                         {0, 255, 0},     {0, 0, 255},     {255, 255, 0},
                                                         {159, 159, 159}, {160, 160, 160}};
    const bool prints[] = {true, false, true, true, true, false, true, false};
    auto px = testing::pixels(8, 1, 3, [&](int x, int) { return colours[x]; });
    EXPECT_EQ(block_of(testing::png(8, 1, 3, px)), testing::raster(8, 1, [&](int x, int) { return prints[x]; }));
}

TEST(EscposImage, TransparentPixelsPrintAsPaper) {
    // RGBA: clear black, opaque black, clear white, half-covered black,
    // lightly covered black (alpha 90 over white gives 165), opaque grey 100.
    const std::vector<std::vector<std::uint8_t>> colours{{0, 0, 0, 0},   {0, 0, 0, 255}, {255, 255, 255, 0},
                                                         {0, 0, 0, 128}, {0, 0, 0, 90},  {100, 100, 100, 255}};
    const bool prints[] = {false, true, false, true, false, true};
    auto rgba = testing::pixels(6, 2, 4, [&](int x, int) { return colours[x]; });
    EXPECT_EQ(block_of(testing::png(6, 2, 4, rgba)), testing::raster(6, 2, [&](int x, int) { return prints[x]; }));

    auto grey_alpha = testing::pixels(2, 1, 2, [](int x, int) {
        return x == 0 ? std::vector<std::uint8_t>{0, 0} : std::vector<std::uint8_t>{0, 255};
    });
    EXPECT_EQ(block_of(testing::png(2, 1, 2, grey_alpha)), (Bytes{0x1D, 0x76, 0x30, 0x00, 1, 0, 1, 0, 0x40}));
}

TEST(EscposImage, JpegIsDecoded) {
    // Blocks of 8 columns keep the JPEG's edges far from the threshold.
    auto dark = [](int x, int y) { return (x / 8 + y / 8) % 2 == 0; };
    auto grey = testing::pixels(24, 16, 1, [&](int x, int y) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(dark(x, y) ? 0 : 255)};
    });
    EXPECT_EQ(block_of(testing::jpeg(24, 16, 1, grey)), testing::raster(24, 16, dark));

    auto rgb = testing::pixels(16, 8, 3, [](int x, int) {
        return x < 8 ? std::vector<std::uint8_t>{200, 0, 0} : std::vector<std::uint8_t>{250, 250, 250};
    });
    EXPECT_EQ(block_of(testing::jpeg(16, 8, 3, rgb)), testing::raster(16, 8, [](int x, int) { return x < 8; }));
}

TEST(EscposImage, WidthsUpTo384KeepTheirSize) {
    auto dark = [](int x, int) { return x % 2 == 0; };
    auto file = testing::grey_png(384, 3, [&](int x, int y) { return dark(x, y) ? 0 : 255; });
    // An alternating pattern survives only when nothing is resampled.
    EXPECT_EQ(block_of(file), testing::raster(384, 3, dark));

    auto narrow = testing::grey_png(5, 40, [](int, int) { return 0; });
    auto h = header_of(block_of(narrow));
    EXPECT_EQ(h.row_bytes, 1);
    EXPECT_EQ(h.rows, 40);
}

TEST(EscposImage, WiderImagesScaleTo384Columns) {
    struct Case {
        int width, height, rows;
    };
    const Case cases[] = {
        {385, 10, 10},    // 9.974 rounds to 10
        {385, 385, 384},  // the aspect ratio is kept
        {1000, 1, 1},     // 0.384 rounds to 0, raised to 1
        {768, 3, 2},      // 1.5 rounds away from zero
        {768, 5, 3},      // 2.5 too
        {768, 7, 4},      // 3.5 too
        {1000, 3000, 1152}, {16384, 1, 1},
    };
    for (const auto& c : cases) {
        auto file = testing::grey_png(c.width, c.height, [](int, int) { return 0; });
        auto block = block_of(file);
        auto h = header_of(block);
        EXPECT_EQ(h.row_bytes, 48) << c.width << "x" << c.height;
        EXPECT_EQ(h.rows, c.rows) << c.width << "x" << c.height;
        // A black image stays black after any resampling.
        EXPECT_EQ(Bytes(block.begin() + 8, block.end()), Bytes(block.size() - 8, 0xFF)) << c.width << "x" << c.height;
    }
}

TEST(EscposImage, ScalingResamplesTheWholeWidth) {
    // Left half black, right half white: after scaling, the edge sits in the
    // middle of the 384 columns (a crop or a plain copy would not).
    auto file = testing::grey_png(1000, 20, [](int x, int) { return x < 500 ? 0 : 255; });
    auto block = block_of(file);
    ASSERT_EQ(header_of(block).rows, 8);
    for (int y = 0; y < 8; ++y) {
        const std::uint8_t* row = block.data() + 8 + y * 48;
        for (int b = 0; b < 23; ++b) EXPECT_EQ(row[b], 0xFF) << "row " << y << " byte " << b;
        for (int b = 25; b < 48; ++b) EXPECT_EQ(row[b], 0x00) << "row " << y << " byte " << b;
    }

    auto jpeg = testing::jpeg(800, 16, 1, testing::pixels(800, 16, 1, [](int x, int) {
                                  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x < 400 ? 0 : 255)};
                              }));
    auto jblock = block_of(jpeg);
    EXPECT_EQ(header_of(jblock).rows, 8);
    EXPECT_EQ(jblock[8], 0xFF);
    EXPECT_EQ(jblock[8 + 47], 0x00);
}

TEST(EscposImage, HeightRoundingUsesSinglePrecision) {
    EXPECT_EQ(scaled_height(768, 3), 2);
    EXPECT_EQ(scaled_height(768, 5), 3);
    EXPECT_EQ(scaled_height(1000, 1), 1);
    EXPECT_EQ(scaled_height(1000, 3000), 1152);
    EXPECT_EQ(scaled_height(16384, 16384), 384);
}

TEST(EscposImage, DataUrlPrefixIsDropped) {
    auto file = testing::grey_png(10, 2, [](int x, int) { return x < 3 ? 0 : 255; });
    auto bare = raster_block(testing::base64(file));
    auto url = raster_block("data:image/png;base64," + testing::base64(file));
    auto any_prefix = raster_block("whatever, it is," + testing::base64(file));
    ASSERT_TRUE(bare);
    ASSERT_TRUE(url);
    EXPECT_EQ(*bare, *url);
    // Only the text up to the first comma is dropped.
    EXPECT_FALSE(any_prefix);
}

TEST(EscposImage, BadBase64Fails) {
    auto text = testing::base64(testing::grey_png(8, 8, [](int, int) { return 0; }));
    const std::string cases[] = {
        text.substr(0, 20) + "\n" + text.substr(20),
        text.substr(0, 20) + "\r\n" + text.substr(20),
        " " + text,
        text + "=",
        text.substr(0, text.size() - 1),
        "QUJD=",  // wrong padding
        "QUI",    // missing padding
        "QUJ=",   // non-zero trailing bits
        "QU-_",   // URL-safe alphabet
    };
    for (const auto& c : cases) {
        auto e = error_of(c);
        EXPECT_EQ(e.message(), "invalid image base64") << c;
        EXPECT_EQ(e.chain().size(), 2u) << c;
    }
}

TEST(EscposImage, OnlyPngAndJpegAreAccepted) {
    auto grey = testing::pixels(4, 4, 1, [](int, int) { return std::vector<std::uint8_t>{0}; });
    auto bmp = testing::bmp(4, 4, 1, grey);
    auto gif = testing::gif();
    // The decoder itself would read both: the refusal is the format check.
    int w, h, n;
    ASSERT_TRUE(stbi_info_from_memory(bmp.data(), static_cast<int>(bmp.size()), &w, &h, &n));
    ASSERT_TRUE(stbi_info_from_memory(gif.data(), static_cast<int>(gif.size()), &w, &h, &n));

    auto png = testing::png(4, 4, 1, grey);
    const Bytes cases[] = {
        bmp,
        gif,
        Bytes{},
        Bytes{'h', 'e', 'l', 'l', 'o'},
        Bytes(png.begin(), png.begin() + png.size() / 2),            // truncated PNG
        Bytes(png.begin(), png.begin() + 8),                         // signature only
        Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'},  // JPEG start, nothing else
    };
    for (const auto& file : cases) {
        auto e = error_of(testing::base64(file));
        EXPECT_EQ(e.message(), "invalid image") << file.size();
        EXPECT_EQ(e.chain().size(), 2u) << file.size();
    }
}

TEST(EscposImage, OversizedImagesAreRefusedBeforeDecoding) {
    // A real image one column past the side limit.
    auto wide = error_of(testing::base64(testing::grey_png(16385, 1, [](int, int) { return 0; })));
    EXPECT_EQ(wide.message(), "invalid image");
    EXPECT_EQ(wide.chain_text(), "invalid image: image too large: 16385x1");

    // Headers alone: their sizes are refused from the header, before any
    // pixel data (which these files lack) is looked for.
    auto tall = error_of(testing::base64(testing::png_header_only(1, 20000)));
    EXPECT_EQ(tall.chain_text(), "invalid image: image too large: 1x20000");
    auto area = error_of(testing::base64(testing::png_header_only(8000, 8000)));
    EXPECT_EQ(area.chain_text(), "invalid image: image too large: 8000x8000");
    auto within = error_of(testing::base64(testing::png_header_only(7000, 7000)));
    EXPECT_EQ(within.message(), "invalid image");
    EXPECT_NE(within.chain_text(), "invalid image: image too large: 7000x7000");
}

TEST(EscposImage, EveryWidthUpTo4000FollowsTheWidthAndHeightRule) {
    for (int w = 1; w <= 4000; ++w) {
        auto r = raster_block(testing::base64(testing::grey_png(w, 2, [](int, int) { return 0; })));
        ASSERT_TRUE(r) << w << ": " << r.error().chain_text();
        const int width = std::min(w, kMaxImageWidth);
        const int rows = w > kMaxImageWidth ? scaled_height(w, 2) : 2;
        auto h = header_of(*r);
        ASSERT_EQ(h.row_bytes, (width + 7) / 8) << w;
        ASSERT_EQ(h.rows, rows) << w;
        // Black stays black at every scale; spare bits stay clear.
        for (int y = 0; y < rows; ++y)
            for (int b = 0; b < h.row_bytes; ++b) {
                const int bits = std::min(8, width - b * 8);
                ASSERT_EQ((*r)[8 + y * h.row_bytes + b], static_cast<std::uint8_t>(0xFF00 >> bits)) << w;
            }
    }
}

TEST(EscposImage, SixteenBitAndOneBitSamplesAreRead) {
    // 16-bit RGBA: opaque black, clear black, opaque white, half-covered black.
    const std::vector<std::vector<std::uint8_t>> colours{
        {0, 0, 0, 0xFF}, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0x80}};
    Bytes raw;
    for (int y = 0; y < 2; ++y) {
        raw.push_back(0);
        for (const auto& c : colours)
            for (auto v : c) raw.insert(raw.end(), {v, 0x5A});
    }
    auto png16 = testing::raw_png(4, 2, 16, 6, raw);
    EXPECT_EQ(block_of(png16), (Bytes{0x1D, 0x76, 0x30, 0x00, 1, 0, 2, 0, 0x90, 0x90}));

    // 1-bit grey: 1 is white, 0 black.
    auto png1 = testing::raw_png(8, 1, 1, 0, Bytes{0, 0b10100000});
    EXPECT_EQ(block_of(png1), (Bytes{0x1D, 0x76, 0x30, 0x00, 1, 0, 1, 0, 0b01011111}));
}

TEST(EscposImage, DamagedFilesAreInvalidImages) {
    using namespace testing::jpeg_parts;
    // An image data chunk with nothing in it.
    Bytes empty_idat;
    auto no_data = testing::raw_png(1, 1, 8, 0, {}, &empty_idat);
    // A Huffman table claiming more than 256 codes.
    Bytes big_table = grey_frame(0xC0, 8, 8);
    huffman(big_table, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0, 0, 0, 0, 0}, Bytes(300, 0));
    big_table.insert(big_table.end(), 300 - 256, 0);
    scan(big_table, 0x00, 0, 63, Bytes(16, 0));
    end(big_table);
    // Image data cut short.
    auto png = testing::grey_png(64, 64, [](int x, int y) { return static_cast<std::uint8_t>(x * y); });
    Bytes cut(png.begin(), png.end() - 40);
    auto jpeg = testing::jpeg(64, 64, 3, Bytes(64 * 64 * 3, 90));
    Bytes cut_jpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
    const Bytes cases[] = {no_data, big_table, cut, cut_jpeg};
    for (const auto& file : cases) {
        auto e = error_of(testing::base64(file));
        EXPECT_EQ(e.message(), "invalid image") << e.chain_text();
        EXPECT_EQ(e.chain().size(), 2u) << e.chain_text();
    }
}

TEST(EscposImage, ProgressiveScanWithUndefinedTableIsReadSafely) {
    using namespace testing::jpeg_parts;
    Bytes file = grey_frame(0xC2, 16, 16);
    huffman(file, 0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0});
    scan(file, 0x00, 0, 0, Bytes(4, 0));
    scan(file, 0x05, 1, 63, Bytes(64, 0x55));  // AC table 5 was never defined
    end(file);
    auto e = error_of(testing::base64(file));
    EXPECT_EQ(e.message(), "invalid image");
}

TEST(EscposImage, DecodeWorkIsBounded) {
    using namespace testing::jpeg_parts;
    // 1000 empty scans over a 50-megapixel frame: damaged data at the first.
    Bytes empty_scans = grey_frame(0xC2, 8000, 6250);
    huffman(empty_scans, 0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0});
    for (int i = 0; i < 1000; ++i) scan(empty_scans, 0x00, 0, 0, {});
    end(empty_scans);
    EXPECT_LT(empty_scans.size(), 12'000u);
    EXPECT_EQ(error_of(testing::base64(empty_scans)).chain_text(),
              "invalid image: Corrupt JPEG data: premature end of data segment");

    // Scans that each hold data (four blocks, DC difference 0): refused past
    // the scan limit, read below it.
    auto scans = [](int count) {
        Bytes file = grey_frame(0xC2, 16, 16);
        huffman(file, 0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0});
        for (int i = 0; i < count; ++i) scan(file, 0x00, 0, 0, {0x0F});
        end(file);
        return file;
    };
    EXPECT_EQ(error_of(testing::base64(scans(1000))).chain_text(), "invalid image: too many scans");
    EXPECT_EQ(error_of(testing::base64(scans(101))).chain_text(), "invalid image: too many scans");
    EXPECT_TRUE(raster_of_file(scans(100)));

    // Past the time backstop: the same answer whatever the format.
    const ImageBounds no_time{.cpu_time = std::chrono::nanoseconds(0)};
    auto png = testing::grey_png(40, 40, [](int, int) { return 0; });
    auto jpeg = testing::jpeg(40, 40, 1, Bytes(1600, 0));
    for (const auto& file : {png, jpeg}) {
        auto r = raster_of_file(file, no_time);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), "invalid image: decode time limit exceeded");
        EXPECT_TRUE(raster_of_file(file));
    }
}

// The work of a decode is counted in samples, the same on every machine:
// each file reads at exactly its work and is refused one sample below it.
TEST(EscposImage, DecodeWorkIsCountedInSamples) {
    using testing::jpeg_parts::dc_scans_jpeg;
    struct Case {
        std::string name;
        Bytes file;
        std::uint64_t work;
    };
    const Case cases[] = {
        // PNG: width times channels for every row of every pass.
        {"grey PNG 40x40", testing::grey_png(40, 40, [](int x, int) { return x; }), 40 * 40},
        {"RGBA PNG 40x30",
         testing::png(
             40, 30, 4,
             testing::pixels(
                 40, 30, 4,
                 [](int x, int y) {
                     return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x), 0, 0, static_cast<std::uint8_t>(y)};
                 })),
         40 * 30 * 4},
        {"interlaced grey PNG 40x40", testing::interlaced_black_png(40, 40), 7 * 40 * 40},
        // JPEG: 64 samples for every block of the components each scan
        // covers (an interleaved scan's MCU padding included), then width
        // times channels for every output row.
        {"progressive grey 16x16, 100 DC scans", dc_scans_jpeg(16, 16, 1, 100), 100 * 4 * 64 + 16 * 16},
        {"progressive CMYK 20x12, 3 interleaved DC scans", dc_scans_jpeg(20, 12, 4, 3),
         3 * (3 * 2 * 4) * 64 + 20 * 12 * 4},
        {"baseline YCbCr 4:2:0 20x12", testing::jpeg(20, 12, 3, Bytes(20 * 12 * 3, 90), 90),
         (2 * 1 * 6) * 64 + 20 * 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto at = raster_of_file(c.file, {.max_work = c.work});
        EXPECT_TRUE(at) << at.error().chain_text();
        auto over = raster_of_file(c.file, {.max_work = c.work - 1});
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().chain_text(), "invalid image: decode work limit exceeded");
    }
}

// The decode work of a JPEG, from its frame and scans alone: 64 samples for
// every block each scan goes through (a scan of one component covers that
// component's blocks, an interleaved scan whole MCUs, padding included), then
// width times `out_channels` for every output row.
std::uint64_t jpeg_work(const testing::JpegLayout& j, int out_channels) {
    auto up = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
    std::uint64_t h_max = 1, v_max = 1;
    for (const auto& c : j.components) {
        h_max = std::max<std::uint64_t>(h_max, c.h);
        v_max = std::max<std::uint64_t>(v_max, c.v);
    }
    const auto w = static_cast<std::uint64_t>(j.width), h = static_cast<std::uint64_t>(j.height);
    std::uint64_t blocks = 0;
    for (const auto& scan : j.scans) {
        if (scan.size() == 1) {
            const auto& c = j.components.at(static_cast<std::size_t>(scan[0]));
            blocks += up(up(w * c.h, h_max), 8) * up(up(h * c.v, v_max), 8);
        } else {
            std::uint64_t per_mcu = 0;
            for (int k : scan) {
                const auto& c = j.components.at(static_cast<std::size_t>(k));
                per_mcu += static_cast<std::uint64_t>(c.h) * static_cast<std::uint64_t>(c.v);
            }
            blocks += up(w, 8 * h_max) * up(h, 8 * v_max) * per_mcu;
        }
    }
    return 64 * blocks + w * h * static_cast<std::uint64_t>(out_channels);
}

// The heaviest CMYK script libjpeg's encoder takes within the scan limit:
// 11 interleaved DC scans of the four components (its 8-bit encoder stops
// successive approximation at bit 10), then 89 AC scans of one component,
// each a band of its own coefficients. Every coefficient bit is sent once.
std::vector<jpeg_scan_info> heaviest_cmyk_script() {
    std::vector<jpeg_scan_info> script;
    for (int al = 10; al >= 0; --al) script.push_back({4, {0, 1, 2, 3}, 0, 0, al == 10 ? 0 : al + 1, al});
    for (int k = 0; k < 4; ++k) {
        const int bands = k == 0 ? 23 : 22;
        for (int b = 0; b < bands; ++b)
            script.push_back({1, {k, 0, 0, 0}, 1 + 63 * b / bands, 63 * (b + 1) / bands, 0, 0});
    }
    return script;
}

// The station's own work bound holds every image within the caps and the
// scan limit whose progression follows the standard. Real files written by
// libjpeg, in its standard progression and in the heaviest script its
// encoder takes, are read at exactly the work their frame and scans give and
// refused one sample below it; the same frame and scans at each size cap
// then stay within the bound. (Cap-size JPEGs are not decoded here: a
// progressive one holds all its coefficients, 400 MB for CMYK.) A PNG at the
// cap with all seven passes prints.
TEST(EscposImage, TheWorkBoundHoldsEveryStandardImageWithinTheCaps) {
    using testing::JpegCoding;
    struct Case {
        std::string name;
        Bytes file;
        std::size_t scans;  // in the script libjpeg wrote
        int out_channels;
    };
    const Case cases[] = {
        {"grey 33x17", testing::libjpeg_file(33, 17, JpegCoding::grey), 6, 1},
        {"YCbCr 4:2:0 33x17", testing::libjpeg_file(33, 17, JpegCoding::ycc_420), 10, 1},
        {"YCbCr 4:2:2 33x17", testing::libjpeg_file(33, 17, JpegCoding::ycc_422), 10, 1},
        {"YCbCr 4:2:0 401x23", testing::libjpeg_file(401, 23, JpegCoding::ycc_420), 10, 1},
        {"RGB 33x17", testing::libjpeg_file(33, 17, JpegCoding::rgb), 14, 1},
        {"CMYK 33x17", testing::libjpeg_file(33, 17, JpegCoding::cmyk), 18, 4},
        {"CMYK 33x17, heaviest script", testing::libjpeg_file(33, 17, JpegCoding::cmyk, heaviest_cmyk_script()),
         kMaxScans, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layout = testing::jpeg_layout(c.file);
        ASSERT_TRUE(layout.progressive);
        ASSERT_EQ(layout.scans.size(), c.scans);
        const std::uint64_t work = jpeg_work(layout, c.out_channels);
        auto at = raster_of_file(c.file, {.max_work = work});
        EXPECT_TRUE(at) << (at ? "" : at.error().chain_text());
        if (at)
            EXPECT_EQ(header_of(*at).rows,
                      layout.width > kMaxImageWidth ? scaled_height(layout.width, layout.height) : layout.height);
        auto under = raster_of_file(c.file, {.max_work = work - 1});
        EXPECT_FALSE(under);
        if (!under) EXPECT_EQ(under.error().chain_text(), "invalid image: decode work limit exceeded");

        for (auto [w, h] : {std::pair{8000, 6250}, std::pair{16384, 3051}, std::pair{7071, 7071}}) {
            auto at_cap = layout;
            at_cap.width = w;
            at_cap.height = h;
            EXPECT_LE(jpeg_work(at_cap, c.out_channels), kMaxDecodeWork) << w << "x" << h;
        }
    }

    auto r = raster_of_file(testing::interlaced_black_png(7071, 7071));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(header_of(*r).rows, 384);
}

// A photograph stand-in wider than the paper: colour noise, so that the PNG
// stays about as large as its pixels.
Bytes noise_png(int w, int h) {
    std::uint32_t seed = 17;
    return testing::png(w, h, 3, testing::pixels(w, h, 3, [&](int, int) {
                            seed = seed * 1664525u + 1013904223u;
                            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(seed >> 24),
                                                             static_cast<std::uint8_t>(seed >> 16),
                                                             static_cast<std::uint8_t>(seed >> 8)};
                        }));
}

long thread_minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// With the station's malloc settings, the renders after the first of a
// steady flow of images take their large buffers (the file's bytes, the
// filters, the raster) from the kept workspace: no new pages.
TEST(EscposImage, LaterRendersOfAFlowMapNoNewPages) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's malloc and the kept blocks";
#endif
#endif
    configure_allocator();
    const std::string value = testing::base64(noise_png(1200, 400));
    ASSERT_TRUE(raster_block(value));
    const long before = thread_minor_faults();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(raster_block(value));
    // The file's bytes alone take some 350 pages.
    EXPECT_LT((thread_minor_faults() - before) / 4, 16);
}

// A workspace that another image used gives the same bytes as a new one.
TEST(EscposImage, ReusedWorkspaceGivesTheSameBytes) {
    const std::vector<std::pair<const char*, Bytes>> files{
        {"wide png", noise_png(900, 300)},
        {"narrow png", testing::grey_png(200, 120, [](int x, int y) { return static_cast<std::uint8_t>(x ^ y); })},
        {"interlaced png", testing::interlaced_black_png(500, 90)},
        {"jpeg", testing::jpeg(700, 260, 3,
                               testing::pixels(700, 260, 3,
                                               [](int x, int y) {
                                                   return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x),
                                                                                    static_cast<std::uint8_t>(y),
                                                                                    static_cast<std::uint8_t>(x + y)};
                                               }),
                               80)},
    };
    std::vector<Bytes> fresh;
    for (const auto& [name, file] : files) {
        scratch::release_idle();
        scratch::release_idle();
        ASSERT_EQ(scratch::kept_bytes(), 0u);
        fresh.push_back(block_of(file));
    }
    // Each after all the others, in both orders.
    for (int round = 0; round < 2; ++round)
        for (std::size_t k = 0; k < files.size(); ++k) {
            const std::size_t i = round == 0 ? k : files.size() - 1 - k;
            SCOPED_TRACE(files[i].first);
            EXPECT_EQ(block_of(files[i].second), fresh[i]);
        }
}

}  // namespace
}  // namespace zelmorant::escpos
