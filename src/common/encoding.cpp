/*
 * Converts bytes to and from base64 text in two alphabets, and to hex. Both base64 encoders share
 * one routine, which is told the alphabet and whether to pad. Decoding runs in two steps: the
 * text's length and padding are checked first, which fixes the exact output size, and then the
 * characters are translated through a reverse table into a buffer of that size. The reverse tables
 * are built on first use and only read afterwards.
 */
#include "common/encoding.hpp"

#include <array>

namespace zelmorant::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded output may need up to
    // two fewer.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    // The missing low bits are zero: the single byte 0xFF gives the values 63 and 48, so "/w=="
    // when padded.
    if (rest == 1) {
        std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Characters outside the alphabet map to -1, '=' among them, so padding left in a body is refused.
std::array<int, 256> table(const char* alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

// The length of the body (the text without its padding) and of the decoded
// bytes; nullopt when the text's length or padding is not canonical.
struct Lengths {
    std::size_t body = 0;
    std::size_t bytes = 0;
};
std::optional<Lengths> lengths(std::string_view text, bool padded) {
    std::size_t body = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        if (body > 0 && text[body - 1] == '=') --body;
        // A second '=' counts as padding only after a first was dropped; a third stays in the body
        // and fails there.
        if (body > 0 && text[body - 1] == '=' && body % 4 == 3) --body;
    }
    std::size_t rem = body % 4;
    // A lone last character carries six bits, too few for a byte.
    if (rem == 1) return std::nullopt;
    if (padded && body != text.size() && rem == 0) return std::nullopt;
    // "QUI=" has a body of 3, so no whole group and 3 - 1 = 2 bytes.
    return Lengths{body, body / 4 * 3 + (rem == 0 ? 0 : rem - 1)};
}

// Decodes the body's characters into `out` (the decoded length).
bool decode_body(std::string_view text, std::size_t body, const std::array<int, 256>& t, std::uint8_t* out) {
    auto at = [&](std::size_t i) { return t[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0, o = 0;
    // Whole groups of four characters, three bytes each.
    for (; i + 4 <= body; i += 4, o += 3) {
        const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        // One -1 makes the whole OR negative, so a single test covers four characters, before any
        // is shifted.
        if ((a | b | c | d) < 0) return false;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[o] = static_cast<std::uint8_t>(v >> 16);
        out[o + 1] = static_cast<std::uint8_t>(v >> 8);
        out[o + 2] = static_cast<std::uint8_t>(v);
    }
    // Two characters left give 12 bits, one byte and 4 spare; three give 18, two bytes and 2
    // spare.
    std::uint32_t acc = 0;
    int bits = 0;
    for (; i < body; ++i) {
        int v = at(i);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
        }
    }
    // Trailing bits that do not form a byte must be zero (canonical form).
    return bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

std::optional<Bytes> decode(std::string_view text, const std::array<int, 256>& t, bool padded) {
    auto n = lengths(text, padded);
    if (!n) return std::nullopt;
    Bytes out(n->bytes);
    if (!decode_body(text, n->body, t, out.data())) return std::nullopt;
    return out;
}

const std::array<int, 256>& std_table() {
    static const auto t = table(kStd);
    return t;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode(data, kStd, true);
}
std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode(data, kUrl, false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
    return decode(text, std_table(), true);
}

// Looks at length and padding alone: "!!!!" gives 3 here, yet fails to decode.
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    auto n = lengths(text, true);
    if (!n) return std::nullopt;
    return n->bytes;
}

bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    auto n = lengths(text, true);
    // The size must match before decoding starts, since decode_body writes without checking
    // bounds.
    return n && n->bytes == out.size() && decode_body(text, n->body, std_table(), out.data());
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    static const auto t = table(kUrl);
    return decode(text, t, false);
}

std::string hex_lower(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace zelmorant::encoding
