#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace zelmorant::openssl {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// SHA-256 of `data`; an error (with OpenSSL's reason) only when the digest
// cannot be computed.
Result<Sha256Digest> sha256(std::span<const std::uint8_t> data);
Result<Sha256Digest> sha256(std::string_view text);

}  // namespace zelmorant::openssl
