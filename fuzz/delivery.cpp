// A stored delivery payload through the whole render: JSON text to the
// ESC/POS stream of an order ticket or an invoice, images included.
#include <string>

#include "delivery/documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)zelmorant::delivery::render(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
