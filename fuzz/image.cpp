// The image path alone: a file's bytes (PNG, JPEG or anything) to the
// raster block.
#include <span>

#include "escpos/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)zelmorant::escpos::raster_of_file(std::span<const std::uint8_t>(data, size));
    return 0;
}
