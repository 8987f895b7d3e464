#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace zelmorant::transport {

// Reset, aborted, not connected, broken pipe: "connection_lost"; refused:
// "connection_refused"; timed out: "timeout"; anything else: `fallback`.
std::string io_code(const std::error_code& error, std::string_view fallback);

}  // namespace zelmorant::transport
