#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmorant {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random version-4 UUID from OpenSSL's random source.
    static Uuid new_v4();
    // Accepts 32 hex digits with or without the four hyphens, in either case,
    // and the braced ("{...}") and URN ("urn:uuid:...") forms.
    static std::optional<Uuid> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    Bytes& bytes() { return bytes_; }
    // Lower-case hyphenated, 36 characters.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// Text of a new random version-4 UUID.
std::string new_uuid_text();

}  // namespace zelmorant
