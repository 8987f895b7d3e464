/*
 * Builds the endpoint text from a host and port, checking the port first, then the trimmed host.
 * IPv6 addresses are verified and come out in brackets.
 */
#include "transport/endpoint.hpp"

#include <arpa/inet.h>

#include "common/text.hpp"

namespace zelmorant::transport {
namespace {

bool is_ipv6(std::string_view text) {
    // inet_pton needs a NUL-terminated string.
    std::string copy(text);
    in6_addr addr{};
    return inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

tl::unexpected<std::string> invalid(std::string_view code) {
    return tl::unexpected<std::string>(std::string(code));
}

}  // namespace

tl::expected<std::string, std::string> format_endpoint(std::string_view host_in, std::uint16_t port) {
    if (port == 0) return invalid("invalid_port");
    const std::string_view host = text::trim(host_in);
    if (host.empty()) return invalid("invalid_host");
    const std::string port_text = std::to_string(port);
    if (host.front() == '[') {
        if (host.size() <= 1 || host.back() != ']') return invalid("invalid_host");
        const std::string_view inner = host.substr(1, host.size() - 2);
        if (!is_ipv6(inner)) return invalid("invalid_host");
        return "[" + std::string(inner) + "]:" + port_text;
    }
    if (host.back() == ']') return invalid("invalid_host");
    // Both "::1" and "[::1]" with port 9100 give "[::1]:9100".
    if (is_ipv6(host)) return "[" + std::string(host) + "]:" + port_text;
    // A colon left here is not part of an IPv6 address, so "host:80" is refused; the port comes
    // separately.
    if (host.find(':') != std::string_view::npos) return invalid("invalid_host");
    return std::string(host) + ":" + port_text;
}

}  // namespace zelmorant::transport
