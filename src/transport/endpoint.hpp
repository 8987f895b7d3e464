#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zelmorant::transport {

// The endpoint text of a network printer: "host:port", or "[v6]:port" for
// an IPv6 address with or without brackets. Errors are the bare codes
// "invalid_port" and "invalid_host". Host names are not resolved here.
tl::expected<std::string, std::string> format_endpoint(std::string_view host, std::uint16_t port);

}  // namespace zelmorant::transport
