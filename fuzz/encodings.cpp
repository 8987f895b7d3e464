// Text forms read from outside: base64, base64url, UUID, RFC 3339.
// Selector: which reader.
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "input.hpp"

using namespace zelmorant;

// The first byte modulo 4 picks the reader, so byte 6 reaches the UUID case. An empty input runs
// case 0 on empty text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::split(data, size, 4);
    switch (in.selector) {
        case 0:
            if (auto b = encoding::base64_decode(in.text()); b && encoding::base64_encode(*b) != in.text())
                __builtin_trap();  // only the canonical form reads
            break;
        case 1:
            // Rejected text skips the comparison; accepted text must encode back to exactly the
            // same characters.
            if (auto b = encoding::base64url_decode(in.text()); b && encoding::base64url_encode(*b) != in.text())
                __builtin_trap();
            break;
        case 2:
            (void)Uuid::parse(in.text());
            break;
        default:
            // The formatted text is not compared with the input, since this case only exercises
            // formatting of a time that parsed.
            if (auto t = time::parse_rfc3339(in.text()); t) (void)time::format_rfc3339(*t);
            break;
    }
    return 0;
}
