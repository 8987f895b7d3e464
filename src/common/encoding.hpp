#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelmorant::encoding {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 standard alphabet with canonical "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: standard alphabet only, canonical padding required, no white space,
// unused trailing bits must be zero.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
// Strict: URL-safe alphabet only, no padding, zero trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zelmorant::encoding
