/*
 * Decodes a PNG held in memory by driving libpng one row at a time. open sets up the libpng
 * structures, a read callback that walks the file span and the conversions to 8-bit samples, then
 * reads up to the image data; read_row continues from there. libpng reports errors by longjmp,
 * which the small static wrappers catch and turn into false, with the text left in State.
 * header_size works without libpng, so dimensions can be judged before a reader is opened.
 */
#include "lib/png/reader.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <png.h>

namespace zelmorant::png {
namespace {

// Ancillary chunks whose content the station never needs; skipping them
// also skips their decompression.
constexpr png_byte kSkipped[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0"
    "sRGB\0tEXt\0tIME\0zTXt";
// Must equal the number of names above: libpng steps through them five bytes at a time, four
// letters and a zero.
constexpr int kSkippedCount = 17;

}  // namespace

// libpng keeps raw pointers to this object and to its message buffer, so it must not change
// address. Reader holds it by unique_ptr, and moving a Reader leaves it in place.
struct Reader::State {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::span<const std::uint8_t> file;
    std::size_t offset = 0;
    Reader::Meter meter;
    char message[200] = "damaged PNG";
    int width = 0, height = 0, channels = 0, passes = 1;
    bool failed = false;

    ~State() {
        // `info` is still null when open failed between the two create calls.
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

namespace {

struct Callbacks {
    static void error(png_structp png, png_const_charp message) {
        // The error pointer is State's `message` array, and the 200 below is its size; the two
        // must change together.
        auto* s = static_cast<char*>(png_get_error_ptr(png));
        std::snprintf(s, 200, "%s", message ? message : "damaged PNG");
        // Returns to the setjmp of the wrapper that is running. libpng requires that its error
        // handler does not return.
        png_longjmp(png, 1);
    }
    static void warning(png_structp, png_const_charp) {}
};

}  // namespace

// Each call into libpng sits in a function of its own with no C++ object
// alive, so that the longjmp of an error skips no destructor.
static bool read_info(png_structp png, png_infop info, int* passes) {
    // setjmp gives 0 when first called and 1 when an error jumps back, so a failure at any step
    // below ends here.
    if (setjmp(png_jmpbuf(png))) return false;
    // The call without names sets the default for unknown chunks; the next one adds the listed
    // chunks, which libpng would otherwise parse.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, kSkippedCount);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    *passes = png_set_interlace_handling(png);
    // Applies the conversions requested above, so it must follow them. Afterwards the getters
    // describe the converted rows: a palette image with tRNS reports 4 channels, not 1.
    png_read_update_info(png, info);
    return true;
}

static bool read_one_row(png_structp png, png_bytep row) {
    // Set anew for each row, because jumping to a setjmp whose function has already returned is
    // undefined.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool has_signature(std::span<const std::uint8_t> file) {
    return file.size() >= 8 && png_sig_cmp(file.data(), 0, 8) == 0;
}

std::optional<Size> header_size(std::span<const std::uint8_t> file) {
    // The chunk's length, 13 in big-endian, followed by its type.
    static constexpr std::uint8_t kIhdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // 24 bytes cover the signature (8), length (4), type (4), width (4) and height (4), which puts
    // the two sizes at offsets 16 and 20.
    if (!has_signature(file) || file.size() < 24 || !std::equal(std::begin(kIhdr), std::end(kIhdr), file.begin() + 8))
        return std::nullopt;
    auto be32 = [&](std::size_t at) {
        // Bytes 0, 0, 2, 128 give 640. Widening before the shift keeps a top byte of 128 or more
        // from overflowing a signed int.
        return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
               std::uint32_t{file[at + 3]};
    };
    // The values are returned as stored, with no check of range or checksum; zero is possible.
    return Size{be32(16), be32(20)};
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
// Defined here, where State is complete, as unique_ptr needs in order to delete it.
Reader::~Reader() = default;

Result<Reader> Reader::open(std::span<const std::uint8_t> file, Meter meter) {
    if (!has_signature(file)) return fail("not a PNG file");
    auto s = std::make_unique<State>();
    s->file = file;
    s->meter = std::move(meter);
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s->message, Callbacks::error, Callbacks::warning);
    if (!s->png) return fail("PNG reader unavailable");
    s->info = png_create_info_struct(s->png);
    if (!s->info) return fail("PNG reader unavailable");
    // Sizes are judged by the caller from the header; this only keeps
    // libpng's own row buffers small for absurd ones.
    png_set_user_limits(s->png, 1'000'000, 1'000'000);
    png_set_chunk_cache_max(s->png, 128);
    // Caps the memory a single chunk may claim at 1 MiB.
    png_set_chunk_malloc_max(s->png, 1u << 20);
    png_set_read_fn(s->png, s.get(), [](png_structp png, png_bytep out, png_size_t length) {
        auto* st = static_cast<State*>(png_get_io_ptr(png));
        // `offset` never passes the file size, so the subtraction cannot wrap, while offset +
        // length could. With 10 bytes left, a request for 12 fails, and png_error does not return.
        if (st->file.size() - st->offset < length) png_error(png, "truncated PNG");
        std::memcpy(out, st->file.data() + st->offset, length);
        st->offset += length;
    });
    if (!read_info(s->png, s->info, &s->passes)) return fail(std::string(s->message));
    s->width = static_cast<int>(png_get_image_width(s->png, s->info));
    // The limit of 1,000,000 set above makes both casts to int fit.
    s->height = static_cast<int>(png_get_image_height(s->png, s->info));
    s->channels = png_get_channels(s->png, s->info);
    // Callers size their row buffers as width times channels, which is right only for one byte per
    // sample.
    if (png_get_bit_depth(s->png, s->info) != 8 || s->channels < 1 || s->channels > 4)
        return fail("unexpected PNG sample layout");
    return Reader(std::move(s));
}

int Reader::width() const {
    return state_->width;
}
int Reader::height() const {
    return state_->height;
}

int Reader::channels() const {
    return state_->channels;
}
int Reader::passes() const {
    return state_->passes;
}

// A decoding error is final: later calls repeat its message without entering libpng. A refusal by
// the meter comes before decoding and is not recorded, so the same row is still next.
Status Reader::read_row(std::uint8_t* row) {
    if (state_->failed) return fail(std::string(state_->message));
    if (state_->meter)
        if (const char* why =
                state_->meter(static_cast<std::uint64_t>(state_->width) * static_cast<std::uint64_t>(state_->channels)))
            return fail(std::string(why));
    if (!read_one_row(state_->png, row)) {
        state_->failed = true;
        return fail(std::string(state_->message));
    }
    return {};
}

}  // namespace zelmorant::png
