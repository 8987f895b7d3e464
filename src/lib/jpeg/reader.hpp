#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.hpp"

namespace zelmorant::jpeg {

// True when `file` starts with a JPEG start-of-image marker.
bool has_signature(std::span<const std::uint8_t> file);

// A JPEG read from memory row by row. Grey, YCbCr and RGB files come out as
// one luminance byte per pixel; CMYK and YCCK files as four CMYK bytes as
// Adobe files store them (inverted: 255 is no ink). The file bytes must
// outlive the reader. Entropy-coded data that ends before the image does is
// an error.
class Reader {
public:
    // Told the samples of each step before it is decoded: at the start of
    // each scan every sample of the components it covers (whole blocks,
    // MCU padding included), and for each output row its width times
    // channels(). An answer other than null fails the decode with that text,
    // which must outlive the reader.
    using Meter = std::function<const char*(std::uint64_t samples)>;

    // Reads the markers up to the first scan. `meter` (may be empty) is
    // asked while the data is decoded; a file with more than `max_scans`
    // scans fails the decode.
    static Result<Reader> open(std::span<const std::uint8_t> file, Meter meter, int max_scans);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    int width() const;
    int height() const;
    // 1 (luminance) or 4 (CMYK).
    int channels() const;

    // Starts the decode (a progressive file's scans are all read here).
    Status start();
    // Reads the next row into `row` (width() * channels() bytes).
    Status read_row(std::uint8_t* row);

    // The decoder's state, opaque outside the wrapper.
    struct State;

private:
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zelmorant::jpeg
