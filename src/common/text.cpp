/*
 * Works on UTF-8 text one code point at a time, without copying it. decode_utf8 is the base: the
 * validity check, trimming and splitting all move a position through it and decide by its result.
 * Trimming from the end first steps back to a character boundary and then decodes forwards. The
 * views returned point into the caller's text, which must outlive them.
 */
#include "common/text.hpp"

namespace zelmorant::text {

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else
        return std::nullopt;
    // Checked before the continuation bytes are read, so a sequence cut off by the end is refused
    // without reading past it.
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char cc = b(pos + i);
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF would give 0x2F,
    // below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size())
        if (!decode_utf8(s, pos)) return false;
    return true;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i == s.size();
    return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        auto cp = decode_utf8(s, next);
        if (!cp || !is_white_space(*cp)) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && !is_char_boundary(s, start)) --start;
        std::size_t p = start;
        auto cp = decode_utf8(s, p);
        // The character must end exactly at `end`. For a blank followed by a stray 0x80, the step
        // back reaches the blank, but decoding stops one byte short, so nothing is trimmed.
        if (!cp || p != end || !is_white_space(*cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // npos means that no word is open; a word is emitted when white space or the end of the text
    // closes it.
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        std::size_t next = pos;
        auto cp = decode_utf8(s, next);
        if (!cp) next = pos + 1;  // an invalid byte belongs to a word
        bool ws = cp && is_white_space(*cp);
        if (ws) {
            if (word_start != std::string_view::npos) {
                out.push_back(s.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos = next;
    }
    if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
    return out;
}

bool is_ascii_lower_snake(std::string_view s) {
    // The loop below would accept an empty string, so it is refused here.
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace zelmorant::text
