#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmorant::app {

// An absolute URL parsed by the basic URL parser of the WHATWG URL Standard
// (no base URL). Components are kept as the parser produces them: scheme
// lower-cased, userinfo, opaque hosts, paths, query and fragment
// percent-encoded, "." and ".." path segments resolved.
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // none: the URL has no host
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // the segments, unless the path is opaque
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The serialized path: the opaque path, or "/" before every segment.
    std::string path_text() const;
};

// None when the text is not a valid absolute URL. Domains of the special
// schemes are lower-cased and checked for forbidden code points and IPv4
// forms; non-ASCII domains are accepted without IDNA mapping.
std::optional<Url> parse_url(std::string_view text);

}  // namespace zelmorant::app
