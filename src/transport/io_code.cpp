#include "transport/io_code.hpp"

#include <cerrno>

#include <asio/error.hpp>

namespace zelmorant::transport {
namespace {

// The POSIX error number behind an error, or 0. Asio reports system errors
// in a category of its own, which does not compare equal to std::errc.
int error_number(const std::error_code& error) {
    const auto& category = error.category();
    if (category == std::system_category() || category == std::generic_category() ||
        category == asio::error::get_system_category())
        return error.value();
    const auto condition = error.default_error_condition();
    if (condition.category() == std::generic_category()) return condition.value();
    return 0;
}

}  // namespace

std::string io_code(const std::error_code& error, std::string_view fallback) {
    switch (error_number(error)) {
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
            return "connection_lost";
        case ECONNREFUSED:
            return "connection_refused";
        case ETIMEDOUT:
            return "timeout";
        default:
            return std::string(fallback);
    }
}

}  // namespace zelmorant::transport
