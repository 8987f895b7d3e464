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
// The same in two steps, for a buffer of the caller's: the decoded length
// (nullopt when the text's length or padding is wrong), then the bytes into
// `out` of exactly that length (false when the text is not canonical base64).
std::optional<std::size_t> base64_decoded_size(std::string_view text);
bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out);

// RFC 4648 URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
// Strict: URL-safe alphabet only, no padding, zero trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zelmorant::encoding
