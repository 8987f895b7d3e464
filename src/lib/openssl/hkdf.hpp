#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::openssl {

// HKDF-SHA-256 (RFC 5869), extract then expand to `length` bytes. An empty
// salt is the same as HashLen zero bytes.
Result<SecureBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key_material,
                                std::span<const std::uint8_t> info, std::size_t length);

}  // namespace zelmorant::openssl
