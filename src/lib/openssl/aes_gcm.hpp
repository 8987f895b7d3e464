#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::openssl {

inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM decryption of `sealed` (ciphertext with its 16-byte tag at the
// end) under a 32-byte key and a 12-byte nonce. nullopt when the tag does
// not verify (also for input shorter than a tag); an error only when the
// cipher cannot be set up.
Result<std::optional<SecureBytes>> aes256gcm_open(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> sealed);

}  // namespace zelmorant::openssl
