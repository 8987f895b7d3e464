#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using GVariant = struct _GVariant;  // NOLINT(bugprone-reserved-identifier): the C library's own struct name

namespace zelmorant::gio {

// One reference to an immutable GVariant (a floating reference is sunk).
// Readers check the type and answer nullopt on a mismatch.
class Variant {
public:
    Variant() = default;
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Variant& operator=(Variant other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Variant();

    // Adopts a full reference (as GDBus returns it), or sinks a floating one.
    static Variant adopt(GVariant* value);
    // Takes a new reference (sinking a floating one).
    static Variant ref(GVariant* value);

    static Variant string(std::string_view text);
    static Variant object_path(std::string_view path);  // must be a valid path
    static Variant boolean(bool value);
    static Variant uint16(std::uint16_t value);
    static Variant int32(std::int32_t value);
    static Variant uint32(std::uint32_t value);
    static Variant bytes(std::span<const std::uint8_t> data);       // "ay"
    static Variant strings(const std::vector<std::string>& items);  // "as"
    static Variant tuple(const std::vector<Variant>& items);
    // "a{sv}"; each value is boxed into a "v".
    static Variant dictionary(const std::vector<std::pair<std::string, Variant>>& entries);

    explicit operator bool() const { return value_ != nullptr; }
    GVariant* get() const { return value_; }

    std::string type() const;
    bool is(std::string_view type) const;

    std::optional<std::string> as_string() const;  // "s", "o" or "g"
    std::optional<bool> as_bool() const;
    std::optional<std::uint16_t> as_uint16() const;
    std::optional<std::vector<std::string>> as_strings() const;  // "as" or "ao"
    std::optional<std::vector<std::uint8_t>> as_bytes() const;   // "ay"

    // Containers: tuples, arrays, dictionary entries, boxed values.
    std::size_t size() const;
    Variant child(std::size_t index) const;
    // The value inside a "v"; any other value is returned as it is.
    Variant unboxed() const;
    // The value of `key` in a dictionary with string or object-path keys,
    // unboxed when the dictionary's values are "v".
    std::optional<Variant> lookup(std::string_view key) const;

private:
    explicit Variant(GVariant* value) : value_(value) {}
    GVariant* value_ = nullptr;
};

}  // namespace zelmorant::gio
