/*
 * Creates, reads and prints UUIDs held as 16 raw bytes. Parsing first strips a URN prefix or
 * braces, then reduces the text to 32 digits and converts them in pairs. Printing goes the other
 * way, from lower-case hex to hyphenated groups.
 */
#include "common/uuid.hpp"

#include <stdexcept>

#include "common/encoding.hpp"
#include "lib/openssl/random/random_bytes.hpp"

namespace zelmorant {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
    Bytes b{};
    if (!openssl::random_bytes(b)) throw std::runtime_error("random source failed");
    // The top four bits carry the version: a random 0xAB becomes 0x4B. In byte 8 the top two bits
    // carry the variant, so 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.starts_with(urn)) {
        text.remove_prefix(urn.size());
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool hyphen_pos = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_pos) {
                if (text[i] != '-') return std::nullopt;
            } else {
                digits += text[i];
            }
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    Bytes b{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(digits[2 * i]);
        int lo = hex_value(digits[2 * i + 1]);
        // Tested before combining, because -1 marks a character that is no hex digit. For "7f" the
        // byte is 7 * 16 + 15 = 127.
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return Uuid(b);
}

std::string Uuid::to_string() const {
    std::string hex = encoding::hex_lower(bytes_);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string new_uuid_text() {
    return Uuid::new_v4().to_string();
}

}  // namespace zelmorant
