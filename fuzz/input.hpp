#pragma once

// The input of a fuzz target: an optional leading selector byte that picks
// one of several related readers, and the rest as text or bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelmorant::fuzz {

struct Input {
    std::uint8_t selector = 0;
    std::span<const std::uint8_t> bytes;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// Splits off the selector byte, taken modulo `choices`.
inline Input split(const std::uint8_t* data, std::size_t size, unsigned choices) {
    if (size == 0) return {};
    return {static_cast<std::uint8_t>(data[0] % choices), {data + 1, size - 1}};
}

}  // namespace zelmorant::fuzz
