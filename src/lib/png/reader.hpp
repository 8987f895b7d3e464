#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"

namespace zelmorant::png {

// True when `file` starts with the PNG signature.
bool has_signature(std::span<const std::uint8_t> file);

// Width and height from the header chunk, which a PNG file holds first;
// nullopt when the file does not start with one.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::optional<Size> header_size(std::span<const std::uint8_t> file);

// A PNG read from memory row by row. Rows come out as 8-bit samples:
// palettes and low bit depths expanded, 16-bit samples cut to their high
// byte, a tRNS chunk turned into alpha. Ancillary chunks other than tRNS are
// skipped unread. The file bytes must outlive the reader.
class Reader {
public:
    // Told, before each row is read, how many samples it yields (width times
    // channels); an answer other than null fails the read with that text,
    // which must outlive the reader.
    using Meter = std::function<const char*(std::uint64_t samples)>;

    // Reads the header chunks up to the image data; `meter` (may be empty)
    // is asked before each row.
    static Result<Reader> open(std::span<const std::uint8_t> file, Meter meter);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    int width() const;
    int height() const;
    // Samples per pixel of a row: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    int channels() const;
    // 1, or 7 for an interlaced file: every pass reads all `height()` rows
    // and adds its pixels to the rows given, which must keep the earlier
    // passes' pixels.
    int passes() const;

    // Reads the next row into `row` (width() * channels() bytes).
    Status read_row(std::uint8_t* row);

    // The decoder's state, opaque outside the wrapper.
    struct State;

private:
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zelmorant::png
