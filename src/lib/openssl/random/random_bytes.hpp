#pragma once

#include <cstdint>
#include <span>

namespace zelmorant::openssl {

// Fills `out` from OpenSSL's per-thread generator, seeded and reseeded from
// the operating system. False when the generator failed; `out` then holds no
// usable secret. (A module of its own, below the common one, so that every
// module can draw random bytes.)
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

}  // namespace zelmorant::openssl
