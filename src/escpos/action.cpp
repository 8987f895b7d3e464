/*
 * Reads printing actions from JSON in either of two shapes. read_any chooses by shape, read_object
 * or read_array looks up the tag and locates its value, and build makes the action from the two.
 * The templates work on const and mutable JSON alike: text is copied from the first and moved out
 * of the second. An optional `image` pointer is passed down to build for callers that want a view
 * of an image's text instead.
 */
#include "escpos/action.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelmorant::escpos {
namespace {

enum class Kind { Begin, Text, Feed, Cut, FeedCutPaper, Align, Bold, ClearFormatting, Image };

// `has_value` decides whether an object's "value" is looked up and how many elements an array must
// have.
struct Tag {
    std::string_view name;
    Kind kind;
    bool has_value;
};

// Names are compared exactly, including case. A new tag also needs an entry in kExpectedTags, a
// case in build and an Action alternative.
constexpr std::array<Tag, 9> kTags{{
    {"begin", Kind::Begin, false},
    {"text", Kind::Text, true},
    {"feed", Kind::Feed, true},
    {"cut", Kind::Cut, false},
    {"feedCutPaper", Kind::FeedCutPaper, false},
    {"align", Kind::Align, true},
    {"bold", Kind::Bold, false},
    {"clearFormatting", Kind::ClearFormatting, false},
    {"image", Kind::Image, true},
}};

constexpr std::string_view kExpectedTags =
    "one of `begin`, `text`, `feed`, `cut`, `feedCutPaper`, `align`, `bold`, `clearFormatting`, `image`";

// The pointer refers to an element of the constant table, so it stays valid after the call.
Result<const Tag*> find_tag(const json::Json& v) {
    auto name = json::as_string(v, "variant identifier");
    if (!name) return fail(name.error());
    for (const auto& t : kTags)
        if (t.name == *name) return &t;
    return fail("unknown variant `" + *name + "`, expected " + std::string(kExpectedTags));
}

// Builds the action of `tag`; `value` is its value or nullptr when none was
// given. A text is moved out of a value that is not const. With `image` given,
// an image's text is not copied: the Image is left without text and `image`
// set to the text in `value`.
template <class J>
Result<Action> build(const Tag& tag, J* value, std::string_view* image = nullptr) {
    auto text = [&]() -> Result<std::string> {
        if (!value) return fail("missing field `value`");
        // Moving takes the string out of the caller's document, so a value can be read this way
        // once.
        if constexpr (!std::is_const_v<J>)
            if (value->is_string()) return std::move(value->template get_ref<std::string&>());
        return json::as_string(*value);
    };
    // This has to come before the switch, whose Image case would copy the text out of a const
    // value. Text and Align still go through the switch.
    if (image && tag.kind == Kind::Image) {
        if (!value) return fail("missing field `value`");
        // The type is already known to be wrong; as_string is called for its error message.
        if (!value->is_string()) return fail(json::as_string(*value).error());
        *image = value->template get_ref<const std::string&>();
        return Action{Image{}};
    }
    switch (tag.kind) {
        case Kind::Begin:
            return Action{Begin{}};
        case Kind::Cut:
            return Action{Cut{}};
        case Kind::FeedCutPaper:
            return Action{FeedCutPaper{}};
        case Kind::Bold:
            return Action{Bold{}};
        case Kind::ClearFormatting:
            return Action{ClearFormatting{}};
        case Kind::Feed: {
            // An absent value and a JSON null both mean a feed without a count, which the encoder
            // turns into one line.
            if (!value || value->is_null()) return Action{Feed{}};
            auto n = json::as_integer<std::uint8_t>(*value, "u8");
            if (!n) return fail(n.error());
            return Action{Feed{*n}};
        }
        case Kind::Text: {
            auto s = text();
            if (!s) return fail(s.error());
            return Action{Text{std::move(*s)}};
        }
        case Kind::Align: {
            auto s = text();
            if (!s) return fail(s.error());
            return Action{Align{std::move(*s)}};
        }
        case Kind::Image: {
            auto s = text();
            if (!s) return fail(s.error());
            return Action{Image{std::move(*s)}};
        }
    }
    // Each enumerator returns above, so this line serves a kind outside the enum.
    return fail("unknown variant");
}

// A missing "value" is passed on as nullptr and build judges it: {"action": "feed"} is accepted,
// {"action": "text"} fails.
template <class J>
Result<Action> read_object(J& v, std::string_view* image = nullptr) {
    auto tag_it = v.find("action");
    if (tag_it == v.end()) return fail("missing field `action`");
    auto tag = find_tag(*tag_it);
    if (!tag) return fail(tag.error());
    J* value = nullptr;
    if ((*tag)->has_value) {
        auto it = v.find("value");
        if (it != v.end()) value = &*it;
    }
    return build(**tag, value, image);
}

// Stricter than the object form, as the length must match exactly. ["cut"] is read, ["cut", null]
// fails with length 2 where 1 is expected, and ["feed"] fails too, so a feed without a count is
// written ["feed", null].
template <class J>
Result<Action> read_array(J& v, std::string_view* image = nullptr) {
    // Must precede the access to v[0], which needs an element to exist.
    if (v.empty()) return fail("invalid length 0, expected tuple of tag and value");
    auto tag = find_tag(v[0]);
    if (!tag) return fail(tag.error());
    std::size_t expected = (*tag)->has_value ? 2 : 1;
    if (v.size() != expected)
        return fail("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(expected) +
                    " elements for variant `" + std::string((*tag)->name) + "`");
    return build(**tag, expected == 2 ? &v[1] : nullptr, image);
}

// An object or array form of an action.
template <class J>
Result<Action> read_any(J& value, std::string_view* image = nullptr) {
    if (value.is_object()) return read_object(value, image);
    if (value.is_array()) return read_array(value, image);
    return fail("invalid type: " + json::describe(value) + ", expected enum Action");
}

}  // namespace

Result<Action> read_action(const json::Json& value) {
    return read_any(value);
}

// `image` is written for an image action alone; for other kinds it keeps what the caller put
// there.
Result<Action> read_action(const json::Json& value, std::string_view& image) {
    return read_any(value, &image);
}

// The non-const argument makes the templates move, so `value` should not be read for its text
// afterwards.
Result<Action> take_action(json::Json& value) {
    return read_any(value);
}

}  // namespace zelmorant::escpos
