/*
 * Turns a text URL into its separate components, normalizing and percent-encoding as it reads, or
 * yields nothing when the text is not an absolute URL. One state machine walks the input byte by
 * byte, and each state decides whether to consume the current byte, hand it on to the next state
 * or reject the whole text. Host text is collected raw first and then goes to the host parser,
 * which picks the IPv6, opaque, IPv4 or domain form. Paths are kept as segments without slashes,
 * and the path text is joined from them on demand.
 */
#include "app/url.hpp"

#include <array>
#include <cstddef>

#include "common/text.hpp"

namespace zelmorant::app {
namespace {

// Bytes reach the state machine as 0 to 255, so -1 cannot collide with input. The character tests
// take int for this reason and answer false for it.
constexpr int kEof = -1;

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Requires a character that is_hex accepts; anything else gives a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Special schemes treat a backslash as a slash, get a path of at least "/", and, except for
// "file", must have a host.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Percent-encode sets, by byte (every byte of a multi-byte character is
// above 0x7E and so encoded).
bool in_c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
// The percent sign is in none of these sets, so escapes already in the input pass through and are
// not encoded twice: "%20" stays "%20".
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is encoded only in queries of special schemes; elsewhere it is kept.
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// The range '[' to '^' covers the bracket, backslash, closing bracket and caret. Encoding ':' and
// '@' keeps the stored user name and password free of the bytes that delimit them.
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

template <class Set>
void append_encoded(std::string& out, char c, Set in_set) {
    // Where char is signed, a byte above 0x7F would be negative and index kHex wrongly after the
    // shift; the cast prevents that. The byte 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (!in_set(byte)) {
        out += c;
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}
// A percent sign is refused here because the domain has been decoded already: one that is left
// comes from a broken escape or from "%25".
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both hex digits must lie inside the input. An incomplete or invalid escape such as "%4"
        // or "%zz" is copied literally instead of failing.
        if (in[i] == '%' && i + 2 < in.size() + 0 && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    // An empty part is no number, which makes "1..2" fail as an address.
    if (in.empty()) return std::nullopt;
    // "0x1F" is read as 31, "017" as 15, and "08" fails because 8 is no octal digit. A lone "0" is
    // too short for either prefix and stays decimal.
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" gets here empty, and it counts as zero.
    if (in.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : in) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix != 16 && c >= '0' && c <= (radix == 8 ? '7' : '9'))
            digit = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap keeps a long digit string from wrapping around 64 bits into a small, acceptable
        // value. It lies above 2^32, the largest limit parse_ipv4 applies, so a capped part is
        // still refused there.
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too large either way
    }
    return value;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. "a..b"
// gives "a", "" and "b". The parts are views into the argument and live no longer than its text.
std::vector<std::string_view> split_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = in.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(in.substr(start));
            return parts;
        }
        parts.push_back(in.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether parse_host treats a domain as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts.
bool ends_in_a_number(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        // Digits alone are enough, even when they do not parse: "foo.08" is sent to parse_ipv4 and
        // refused there instead of passing as a domain name.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // Also keeps the subtraction from 5 below from wrapping, since sizes are unsigned.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Earlier parts take the bytes from the top: part 0 is shifted by 24 bits, part 1 by 16, part
    // 2 by 8.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Expects the text between the brackets. Pieces are filled from the left, and a "::" only records
// its position; the pieces after it are moved to the right end once the count is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" itself takes up one piece, so it stands for at least one zero piece, and
        // `compress` is the index of the first piece after it.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros on each side undecided.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A dot means the digits just read were decimal and begin an embedded IPv4 address. The
        // position goes back over them to read them again in base 10.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            // The four IPv4 numbers fill two pieces, so at most six may come before them.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const auto number = static_cast<std::uint32_t>(at(p) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share one piece, the first in the high byte: "1.2" gives 0x0102. The
                // index therefore advances after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails while "1::" is handled
            // as compression on the next turn.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
        // "::1" `compress` is 1 and one piece follows it, so piece 1 is swapped with piece 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // In the middle, the preceding piece has already written its colon, so one more
            // completes the "::"; at index 0 nothing precedes it and both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        std::uint16_t v = address[i];
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

// `opaque` is set for schemes that are not special: such a host is neither decoded, lowercased nor
// read as IPv4, and it may be empty. The bracketed IPv6 form is accepted for both kinds and comes
// back in canonical spelling.
std::optional<std::string> parse_host(std::string_view in, bool opaque) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::nullopt;
        auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (opaque) {
        std::string out;
        for (char c : in) {
            if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
            append_encoded(out, c, in_c0_control_set);
        }
        return out;
    }
    // Decoding comes before the checks so that an escaped forbidden byte is caught too: "a%2Fb"
    // becomes "a/b" and is refused. Escapes can also form broken UTF-8, which the check of the
    // whole input cannot see.
    std::string domain = percent_decode(in);
    if (!text::is_valid_utf8(domain)) return std::nullopt;
    for (char& c : domain) c = lower(c);
    if (domain.empty()) return std::nullopt;
    for (char c : domain)
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
bool is_single_dot(std::string_view s) {
    return s == "." || equals_ignore_case(s, "%2e");
}
// The escaped spellings count as dots too, so "%2e%2E" goes up one level just as ".." does.
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

std::string Url::path_text() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    // Each segment brings its own leading slash: "a" and "" give "/a/", and no segments give an
    // empty text.
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::optional<Url> parse_url(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    // Leading and trailing C0 controls and spaces go, then every tab and
    // newline.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, so the
    // state machine does not see them.
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;
    std::uint32_t port_value = 0;
    bool port_digits = false;

    auto shorten_path = [&] {
        if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
        if (!url.path.empty()) url.path.pop_back();
    };

    const auto size = static_cast<std::ptrdiff_t>(input.size());
    // The loop advances after each turn, so a state that does --p hands the same byte to the next
    // state, and an extra ++p skips one. The end of input is passed through the states in the same
    // way, as kEof.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
        auto remaining_starts_with = [&](char ch) {
            return p + 1 < size && input[static_cast<std::size_t>(p + 1)] == ch;
        };
        const bool slash_like = c == '/' || (special && c == '\\');

        switch (state) {
            case State::SchemeStart:
                if (!is_alpha(c)) return std::nullopt;  // no base URL to fall back on
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    // A moved-from string has an unspecified value, so it must be cleared before
                    // the next state collects into it.
                    buffer.clear();
                    special = is_special(url.scheme);
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // Without a slash after the colon, as in "mailto:a", the rest is one
                        // opaque path with no host or segments.
                        url.opaque_path.emplace();
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with('/'))
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier '@' turns out to belong to the credentials, so it is put back in
                    // escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first colon separates user name from password; later ones are
                        // encoded, so "a:b:c@h" has the password "b%3Ac".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo_set);
                    }
                    buffer.clear();
                } else if (c == kEof || slash_like || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Colons within brackets belong to an IPv6 address and do not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || slash_like || c == '?' || c == '#') {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    // Leading zeros keep the value; past 65535 it can only fail.
                    port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port_value > 65535) return std::nullopt;
                    port_digits = true;
                } else if (c == kEof || slash_like || c == '?' || c == '#') {
                    if (port_digits && default_port(url.scheme) != port_value)
                        url.port = static_cast<std::uint16_t>(port_value);
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::Path;  // the buffer is the path's first segment
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        // "localhost" and an empty host mean the same in a file URL and are stored
                        // alike.
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || slash_like || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        // A dot segment at the end leaves an empty segment to keep the trailing
                        // slash: "/a/b/.." gives "/a/", while "/a/../b" gives just "/b".
                        if (!slash_like) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash_like) url.path.emplace_back();
                    } else {
                        // Only the first segment can be a drive letter. "C|" is rewritten to "C:",
                        // the form shorten_path recognizes.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<char>(c), in_path_set);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    append_encoded(*url.opaque_path, static_cast<char>(c), in_c0_control_set);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    append_encoded(*url.query, static_cast<char>(c), special ? in_special_query_set : in_query_set);
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), in_fragment_set);
                break;
        }
        // The loop ends only once a state has consumed kEof. If the state stepped back, p is below
        // size again and the next state still gets its turn at the end of input.
        if (c == kEof && p >= size) break;
    }
    if (state == State::SchemeStart || state == State::Scheme) return std::nullopt;
    return url;
}

}  // namespace zelmorant::app
