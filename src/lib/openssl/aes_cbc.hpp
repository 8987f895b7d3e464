#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::openssl {

inline constexpr std::size_t kAesBlockSize = 16;

// AES-128-CBC decryption under a 16-byte key and a 16-byte IV; the PKCS#7
// padding is checked and removed. Fails on other key or IV lengths, on
// ciphertext that is empty or not whole blocks, and on bad padding (as a
// wrong key mostly gives).
Result<SecureBytes> aes128cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                      std::span<const std::uint8_t> ciphertext);

}  // namespace zelmorant::openssl
