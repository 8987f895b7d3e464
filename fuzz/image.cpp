// The image path alone: a file's bytes (PNG, JPEG or anything) to the
// raster block.
#include <span>

#include "escpos/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A shorter time backstop than the station's keeps the search moving;
    // the work, scan and size limits are the station's own.
    const zelmorant::escpos::ImageBounds bounds{.cpu_time = std::chrono::milliseconds(500)};
    (void)zelmorant::escpos::raster_of_file(std::span<const std::uint8_t>(data, size), bounds);
    return 0;
}
