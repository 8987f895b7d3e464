#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "lib/openssl/handle.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::openssl {

// Size in bytes of the 1024-bit MODP group's prime and of its values.
inline constexpr std::size_t kModp1024Size = 128;

using Modp1024Value = std::array<std::uint8_t, kModp1024Size>;

// A Diffie-Hellman key in the 1024-bit MODP group of RFC 2409 (the Second
// Oakley Group, generator 2). Its private exponent is wiped when the key is
// dropped.
class Modp1024PrivateKey {
public:
    // A new key from OpenSSL's generator (seeded from the OS).
    static Result<Modp1024PrivateKey> generate();
    // A given private exponent, big-endian, from 2 to p - 2 (known answers).
    static Result<Modp1024PrivateKey> from_exponent(std::span<const std::uint8_t> exponent);

    // g^x mod p, big-endian, left-padded with zeros to 128 bytes.
    const Modp1024Value& public_value() const { return public_; }

    // peer^x mod p for a peer's public value (big-endian, leading zeros
    // allowed), left-padded with zeros to 128 bytes. A value outside 2 to
    // p - 2 fails.
    Result<SecureBytes> shared_secret(std::span<const std::uint8_t> peer_public) const;

private:
    Modp1024PrivateKey() = default;
    Pkey pkey_;
    Modp1024Value public_{};
};

}  // namespace zelmorant::openssl
