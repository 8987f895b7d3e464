#pragma once

#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zelmorant::transport::usb {

// Starts the name of every queue the station creates itself.
inline constexpr std::string_view kPrivateQueuePrefix = "zelmorant_usb_";
inline constexpr std::string_view kDefaultVisibleName = "Impresora USB";

// 1 to 128 ASCII characters after trimming: a letter or digit first, then
// letters, digits, ".", "_" or "-". Error: "usb_invalid_queue".
tl::expected<void, std::string> validate_queue_name(std::string_view queue);

// A "usb://" URI (scheme in any case) of 1 to 2048 bytes after trimming,
// printable ASCII without shell metacharacters, no empty path piece.
// Error: "usb_invalid_uri".
tl::expected<void, std::string> validate_usb_uri(std::string_view uri);

// "zelmorant_usb_" and the first 16 bytes of SHA-256(uri) in lower-case hex;
// an error when the digest cannot be computed.
Result<std::string> private_queue_name(std::string_view uri);

// A display name that carries no device URI, serial number, vendor or
// product id or queue name; "Impresora USB" when there is nothing else.
std::string safe_visible_name(std::optional<std::string_view> name);
// The first 100 characters, or "Impresora USB" when that is empty.
std::string limit_visible_name(std::string_view name);

}  // namespace zelmorant::transport::usb
