#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmorant::text {

// Unicode White_Space property of a code point.
bool is_white_space(char32_t cp);

// Decodes one UTF-8 sequence at `pos`; on success returns the code point and
// advances `pos`. Invalid or truncated sequences yield nullopt and leave `pos`.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

bool is_valid_utf8(std::string_view s);

// True when byte `i` of `s` begins a character (is not a continuation byte).
// `i == s.size()` counts as a boundary.
bool is_char_boundary(std::string_view s, std::size_t i);

// Removes Unicode white space at both ends (invalid bytes are never trimmed).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits on runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_ascii_lower_snake(std::string_view s);

}  // namespace zelmorant::text
