#include "transport/io_code.hpp"

namespace zelmorant::transport {

std::string io_code(const std::error_code& error, std::string_view fallback) {
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted ||
        error == std::errc::not_connected || error == std::errc::broken_pipe)
        return "connection_lost";
    if (error == std::errc::connection_refused) return "connection_refused";
    if (error == std::errc::timed_out) return "timeout";
    return std::string(fallback);
}

}  // namespace zelmorant::transport
