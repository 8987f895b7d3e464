#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace zelmorant::json {

// Objects with keys in ascending order at every level.
using Json = nlohmann::json;
// Objects with members in insertion order, for output whose order is fixed.
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 64;

// Parses one JSON document strictly: a repeated key in any object, invalid
// UTF-8, trailing data or nesting deeper than `max_depth` fail.
Result<Json> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Compact text (no blanks), UTF-8 written as is.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// "string \"x\"", "integer `5`", "map" ...: how a value is named in errors.
std::string describe(const Json& value);

// Reads an integer of type T: only JSON integers (no floats, strings or
// booleans) in T's range.
template <class T>
Result<T> as_integer(const Json& v, std::string_view what) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(what));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(what));
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(what));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(what));
        }
        return static_cast<T>(i);
    }
    return fail("invalid type: " + describe(v) + ", expected " + std::string(what));
}

Result<std::string> as_string(const Json& v, std::string_view what = "a string");
Result<bool> as_bool(const Json& v, std::string_view what = "a boolean");

// A record read from a JSON object (unknown keys ignored) or from its array
// form (the fields in declaration order).
class Record {
public:
    static Result<Record> of(const Json& value, std::string_view type_name,
                             std::initializer_list<std::string_view> fields);

    // The field's value, or nullptr when it is missing.
    const Json* get(std::string_view field) const;
    // Missing or null.
    bool absent(std::string_view field) const;

    Result<const Json*> required(std::string_view field) const;
    Result<std::string> string(std::string_view field) const;
    // Missing or null gives nullopt.
    Result<std::optional<std::string>> optional_string(std::string_view field) const;
    Result<bool> boolean(std::string_view field) const;
    Result<std::optional<bool>> optional_boolean(std::string_view field) const;

    template <class T>
    Result<T> integer(std::string_view field) const {
        auto v = required(field);
        if (!v) return fail(v.error());
        return with_field(as_integer<T>(**v, integer_name<T>()), field);
    }
    template <class T>
    Result<std::optional<T>> optional_integer(std::string_view field) const {
        if (absent(field)) return std::optional<T>{};
        auto r = integer<T>(field);
        if (!r) return fail(r.error());
        return std::optional<T>{*r};
    }

private:
    template <class T>
    static std::string integer_name() {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    template <class T>
    Result<T> with_field(Result<T> r, std::string_view field) const {
        if (!r) return fail(r.error().message() + " for field `" + std::string(field) + "`");
        return r;
    }

    const Json* value_ = nullptr;
    std::string type_name_;
    std::vector<std::string_view> fields_;
};

}  // namespace zelmorant::json
