#include "lib/openssl/random/random_bytes.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

#include <openssl/rand.h>

namespace zelmorant::openssl {

bool random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count: a larger buffer is filled in parts.
    while (!out.empty()) {
        const std::size_t part = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(part)) != 1) return false;
        out = out.subspan(part);
    }
    return true;
}

}  // namespace zelmorant::openssl
