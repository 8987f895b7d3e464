#include "escpos/image.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include "common/encoding.hpp"
#include "common/scratch.hpp"
#include "escpos/resample.hpp"
#include "lib/jpeg/reader.hpp"
#include "lib/png/reader.hpp"

namespace zelmorant::escpos {
namespace {

// Grey values up to this one print.
constexpr std::uint8_t kDarkest = 159;

tl::unexpected<Error> invalid_image(std::string cause) {
    return fail(Error(std::move(cause)).context("invalid image"));
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Luminance with the standard weights (0.299, 0.587, 0.114 in 8-bit fixed
// point), then laid over white paper by its alpha.
inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
}
// (y * a + 255 * (255 - a) + 127) / 255, rounded; v * 0x8081 >> 23 is v / 255
// for every v up to 65535.
inline std::uint8_t over_white(unsigned y, unsigned a) {
    return static_cast<std::uint8_t>(((y * a + 255u * (255u - a) + 127u) * 0x8081u) >> 23);
}

// One decoded row (8-bit samples, `channels` per pixel) to grey over white.
void to_grey(const std::uint8_t* __restrict in, int channels, int width, std::uint8_t* __restrict out) {
    const auto n = static_cast<std::size_t>(width);
    switch (channels) {
        case 1:
            std::copy(in, in + n, out);
            break;
        case 2:
#pragma clang loop vectorize(enable) interleave(enable)
            for (std::size_t i = 0; i < n; ++i) out[i] = over_white(in[2 * i], in[2 * i + 1]);
            break;
        case 3:
#pragma clang loop vectorize(enable) interleave(enable)
            for (std::size_t i = 0; i < n; ++i) out[i] = luma(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
            break;
        default:
#pragma clang loop vectorize(enable) interleave(enable)
            for (std::size_t i = 0; i < n; ++i)
                out[i] = over_white(luma(in[4 * i], in[4 * i + 1], in[4 * i + 2]), in[4 * i + 3]);
            break;
    }
}

// Adobe CMYK (inverted: 255 is no ink) to grey.
void cmyk_to_grey(const std::uint8_t* in, int width, std::uint8_t* out) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(width); ++i) {
        const unsigned k = in[4 * i + 3];
        out[i] = luma(in[4 * i] * k / 255u, in[4 * i + 1] * k / 255u, in[4 * i + 2] * k / 255u);
    }
}

// Collects the grey rows of the printed image (after any scaling) straight
// into the GS v 0 raster, in the workspace.
class Raster {
public:
    Raster(int width, int height, scratch::Workspace& workspace)
        : width_(width), height_(height), row_bytes_((static_cast<std::size_t>(width) + 7) / 8) {
        block_ = workspace.get<std::uint8_t>(scratch::Slot::Raster, 8 + row_bytes_ * static_cast<std::size_t>(height));
        const std::uint8_t header[] = {0x1D,
                                       0x76,
                                       0x30,
                                       0x00,
                                       static_cast<std::uint8_t>(row_bytes_ & 0xFF),
                                       static_cast<std::uint8_t>(row_bytes_ >> 8),
                                       static_cast<std::uint8_t>(height & 0xFF),
                                       static_cast<std::uint8_t>(height >> 8)};
        std::copy(std::begin(header), std::end(header), block_.begin());
        end_ = sizeof header;
    }

    void add(const std::uint8_t* row) {
        if (rows_ == height_) return;
        for (std::size_t b = 0; b < row_bytes_; ++b) {
            std::uint8_t byte = 0;
            const std::size_t x0 = b * 8;
            const std::size_t n = std::min<std::size_t>(8, static_cast<std::size_t>(width_) - x0);
            for (std::size_t i = 0; i < n; ++i)
                byte |= static_cast<std::uint8_t>((row[x0 + i] <= kDarkest ? 0x80u : 0u) >> i);
            block_[end_++] = byte;
        }
        ++rows_;
    }

    // The block so far (the header and the rows added).
    std::span<const std::uint8_t> block() const { return block_.first(end_); }

private:
    int width_, height_;
    std::size_t row_bytes_;
    int rows_ = 0;
    std::span<std::uint8_t> block_;
    std::size_t end_ = 0;
};

// Where the grey rows of the decoded image go: the raster, through the
// resampler when the image is wider than the paper.
class GreySink {
public:
    GreySink(int width, int height, int out_height, scratch::Workspace& workspace)
        : raster_(std::min(width, kMaxImageWidth), out_height, workspace) {
        if (width > kMaxImageWidth)
            resampler_.emplace(
                width, height, kMaxImageWidth, out_height, [this](const std::uint8_t* row) { raster_.add(row); },
                workspace);
    }
    void add(const std::uint8_t* grey) {
        if (resampler_)
            resampler_->push(grey);
        else
            raster_.add(grey);
    }
    Raster& raster() { return raster_; }

private:
    Raster raster_;
    std::optional<Resampler> resampler_;
};

// Checks the header's size against the caps; the printed height, or the
// error.
Status check_size(std::int64_t width, std::int64_t height) {
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
        return invalid_image("image too large: " + std::to_string(width) + "x" + std::to_string(height));
    return {};
}

Result<int> printed_height(int width, int height) {
    if (auto s = check_size(width, height); !s) return fail(s.error());
    if (width <= 0 || height <= 0) return fail("empty image");
    const int rows = width > kMaxImageWidth ? scaled_height(width, height) : height;
    if (rows > kMaxRasterRows) return invalid_image("image too tall: " + std::to_string(rows) + " rows");
    return rows;
}

// The raster of a decoded PNG, appended to `out`.
Status png_raster(std::span<const std::uint8_t> file, const png::Reader::Meter& meter, scratch::Workspace& workspace,
                  Bytes& out) {
    // The caps are judged on the header chunk before libpng reads on.
    if (auto size = png::header_size(file); size)
        if (auto s = check_size(size->width, size->height); !s) return fail(s.error());
    auto reader = png::Reader::open(file, meter);
    if (!reader) return invalid_image(reader.error().message());
    const int width = reader->width(), height = reader->height(), channels = reader->channels();
    auto rows = printed_height(width, height);
    if (!rows) return fail(rows.error());

    GreySink sink(width, height, *rows, workspace);
    const auto stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    auto grey = workspace.get<std::uint8_t>(scratch::Slot::Grey, static_cast<std::size_t>(width));
    if (reader->passes() == 1) {
        auto row = workspace.get<std::uint8_t>(scratch::Slot::Row, stride);
        for (int y = 0; y < height; ++y) {
            if (auto s = reader->read_row(row.data()); !s) return invalid_image(s.error().message());
            to_grey(row.data(), channels, width, grey.data());
            sink.add(grey.data());
        }
    } else {
        // Interlaced: every pass adds pixels to all rows, so they are kept.
        // Left unset: the passes write every pixel once between them.
        auto image = workspace.get<std::uint8_t>(scratch::Slot::Pixels, stride * static_cast<std::size_t>(height));
        for (int pass = 0; pass < reader->passes(); ++pass)
            for (int y = 0; y < height; ++y)
                if (auto s = reader->read_row(image.data() + stride * static_cast<std::size_t>(y)); !s)
                    return invalid_image(s.error().message());
        for (int y = 0; y < height; ++y) {
            to_grey(image.data() + stride * static_cast<std::size_t>(y), channels, width, grey.data());
            sink.add(grey.data());
        }
    }
    const auto block = sink.raster().block();
    out.insert(out.end(), block.begin(), block.end());
    return {};
}

// The raster of a decoded JPEG, appended to `out`.
Status jpeg_raster(std::span<const std::uint8_t> file, const jpeg::Reader::Meter& meter, int max_scans,
                   scratch::Workspace& workspace, Bytes& out) {
    auto reader = jpeg::Reader::open(file, meter, max_scans);
    if (!reader) return invalid_image(reader.error().message());
    const int width = reader->width(), height = reader->height(), channels = reader->channels();
    auto rows = printed_height(width, height);
    if (!rows) return fail(rows.error());
    if (auto s = reader->start(); !s) return invalid_image(s.error().message());

    GreySink sink(width, height, *rows, workspace);
    auto row = workspace.get<std::uint8_t>(scratch::Slot::Row,
                                           static_cast<std::size_t>(width) * static_cast<std::size_t>(channels));
    auto grey = workspace.get<std::uint8_t>(scratch::Slot::Grey, channels == 1 ? 0 : static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        if (auto s = reader->read_row(row.data()); !s) return invalid_image(s.error().message());
        if (channels == 1) {
            sink.add(row.data());
        } else {
            cmyk_to_grey(row.data(), width, grey.data());
            sink.add(grey.data());
        }
    }
    const auto block = sink.raster().block();
    out.insert(out.end(), block.begin(), block.end());
    return {};
}

// The raster of the file's image, appended to `out`; `out` is left as it was
// when it fails.
Status append_raster(std::span<const std::uint8_t> file, const ImageBounds& bounds, scratch::Workspace& workspace,
                     Bytes& out) {
    // The work told so far against its limit; the clock is read on every
    // 16th call only: it costs a system call.
    const auto deadline = thread_cpu_time() + bounds.cpu_time;
    auto meter = [deadline, limit = bounds.max_work, spent = std::uint64_t{0},
                  calls = 0u](std::uint64_t samples) mutable -> const char* {
        if (samples > limit - spent) return "decode work limit exceeded";
        spent += samples;
        if (calls++ % 16 == 0 && thread_cpu_time() > deadline) return "decode time limit exceeded";
        return nullptr;
    };
    if (png::has_signature(file)) return png_raster(file, meter, workspace, out);
    if (jpeg::has_signature(file)) return jpeg_raster(file, meter, bounds.max_scans, workspace, out);
    return invalid_image("unsupported image format");
}

// The file bytes of an image action's value, decoded into the workspace.
Result<std::span<const std::uint8_t>> decode_value(std::string_view value, scratch::Workspace& workspace) {
    if (auto comma = value.find(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
    auto size = encoding::base64_decoded_size(value);
    if (size) {
        auto file = workspace.get<std::uint8_t>(scratch::Slot::File, *size);
        if (encoding::base64_decode_into(value, file)) return std::span<const std::uint8_t>(file);
    }
    return fail(Error("invalid base64 text").context("invalid image base64"));
}

}  // namespace

int scaled_height(int width, int height) {
    float scaled = (static_cast<float>(kMaxImageWidth) / static_cast<float>(width)) * static_cast<float>(height);
    float rounded = std::round(scaled);
    if (!(rounded < 2147483647.0f)) return 2147483647;
    return std::max(1, static_cast<int>(rounded));
}

Status append_raster_block(std::string_view value, Bytes& out, const ImageBounds& bounds) {
    scratch::Lease workspace;
    auto file = decode_value(value, *workspace);
    if (!file) return fail(file.error());
    return append_raster(*file, bounds, *workspace, out);
}

Status append_consumed_raster_block(std::string value, Bytes& out, const ImageBounds& bounds) {
    scratch::Lease workspace;
    auto file = decode_value(value, *workspace);
    std::string().swap(value);
    if (!file) return fail(file.error());
    return append_raster(*file, bounds, *workspace, out);
}

Result<Bytes> raster_of_file(std::span<const std::uint8_t> file, const ImageBounds& bounds) {
    scratch::Lease workspace;
    Bytes out;
    if (auto s = append_raster(file, bounds, *workspace, out); !s) return fail(s.error());
    return out;
}

Result<Bytes> raster_block(std::string_view value, const ImageBounds& bounds) {
    Bytes out;
    if (auto s = append_raster_block(value, out, bounds); !s) return fail(s.error());
    return out;
}

Result<Bytes> consume_raster_block(std::string value, const ImageBounds& bounds) {
    Bytes out;
    if (auto s = append_consumed_raster_block(std::move(value), out, bounds); !s) return fail(s.error());
    return out;
}

}  // namespace zelmorant::escpos
