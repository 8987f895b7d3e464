#include "common/encoding.hpp"

#include <array>

namespace zelmorant::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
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

std::array<int, 256> table(const char* alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

std::optional<Bytes> decode(std::string_view text, const std::array<int, 256>& t, bool padded) {
    std::size_t body = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        if (body > 0 && text[body - 1] == '=') --body;
        if (body > 0 && text[body - 1] == '=' && body % 4 == 3) --body;
    }
    std::size_t rem = body % 4;
    if (rem == 1) return std::nullopt;
    if (padded && body != text.size() && rem == 0) return std::nullopt;
    Bytes out(body / 4 * 3 + (rem == 0 ? 0 : rem - 1));
    auto at = [&](std::size_t i) { return t[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0, o = 0;
    // Whole groups of four characters, three bytes each.
    for (; i + 4 <= body; i += 4, o += 3) {
        const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        if ((a | b | c | d) < 0) return std::nullopt;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[o] = static_cast<std::uint8_t>(v >> 16);
        out[o + 1] = static_cast<std::uint8_t>(v >> 8);
        out[o + 2] = static_cast<std::uint8_t>(v);
    }
    std::uint32_t acc = 0;
    int bits = 0;
    for (; i < body; ++i) {
        int v = at(i);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
        }
    }
    // Trailing bits that do not form a byte must be zero (canonical form).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode(data, kStd, true);
}
std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode(data, kUrl, false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
    static const auto t = table(kStd);
    return decode(text, t, true);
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
