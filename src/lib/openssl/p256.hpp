#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "lib/openssl/handle.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::openssl {

inline constexpr std::size_t kP256ScalarSize = 32;
inline constexpr std::size_t kP256UncompressedSize = 65;
inline constexpr std::size_t kP256CompressedSize = 33;

using P256Point = std::array<std::uint8_t, kP256UncompressedSize>;

// A public point on P-256.
class P256PublicKey {
public:
    // Reads a SEC1 point: uncompressed (0x04, X, Y: 65 bytes) or compressed
    // (0x02 or 0x03, X: 33 bytes). Other forms (hybrid, the point at
    // infinity), coordinates out of range and points off the curve fail
    // with OpenSSL's reason.
    static Result<P256PublicKey> from_sec1(std::span<const std::uint8_t> encoded);

    // Uncompressed SEC1 encoding.
    const P256Point& uncompressed() const { return point_; }
    EVP_PKEY* get() const { return pkey_.get(); }

private:
    P256PublicKey() = default;
    Pkey pkey_;
    P256Point point_{};
};

// A P-256 private key. Its scalar is wiped when the key is dropped.
class P256PrivateKey {
public:
    // A new key from OpenSSL's generator (seeded from the OS).
    static Result<P256PrivateKey> generate();
    // 32 big-endian bytes with a value from 1 to n - 1; anything else fails.
    static Result<P256PrivateKey> from_scalar(std::span<const std::uint8_t> scalar);

    // The scalar, 32 bytes big-endian.
    const SecureBytes& scalar() const { return scalar_; }
    // The public point, uncompressed SEC1.
    const P256Point& public_point() const { return public_; }

    // ECDH: the X coordinate of scalar * peer, 32 bytes.
    Result<SecureBytes> ecdh(const P256PublicKey& peer) const;

private:
    P256PrivateKey() = default;
    Pkey pkey_;
    SecureBytes scalar_;
    P256Point public_{};
};

}  // namespace zelmorant::openssl
