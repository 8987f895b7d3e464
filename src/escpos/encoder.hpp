#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "escpos/action.hpp"

namespace zelmorant::escpos {

using Bytes = std::vector<std::uint8_t>;

// The ESC/POS stream of the actions, in order, after a leading ESC @. Only
// images can fail ("invalid image base64", "invalid image", "empty image");
// a failure yields no bytes at all.
Result<Bytes> encode(std::span<const Action> actions);
// The same, consuming the actions: each image's text is freed as soon as its
// file bytes are decoded.
Result<Bytes> encode(std::vector<Action>&& actions);
// The same with the images' texts held elsewhere: the n-th Image action
// stands for `images[n]`, its own text unused (read_action with an image
// view, action.hpp).
Result<Bytes> encode(std::span<const Action> actions, std::span<const std::string_view> images);

}  // namespace zelmorant::escpos
