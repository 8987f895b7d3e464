#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelmorant::escpos {

// ESC @: printer initialise.
struct Begin {
    bool operator==(const Begin&) const = default;
};
// UTF-8 text, sent unchanged and ended with a line feed.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
// Line feeds: none or 0 feeds one line, 10 and more feed ten.
struct Feed {
    std::optional<std::uint8_t> lines;
    bool operator==(const Feed&) const = default;
};
// GS V 0: full cut.
struct Cut {
    bool operator==(const Cut&) const = default;
};
// Four line feeds, then a full cut.
struct FeedCutPaper {
    bool operator==(const FeedCutPaper&) const = default;
};
// "center", "right"; any other text aligns left.
struct Align {
    std::string alignment;
    bool operator==(const Align&) const = default;
};
struct Bold {
    bool operator==(const Bold&) const = default;
};
// Emphasis off and left alignment.
struct ClearFormatting {
    bool operator==(const ClearFormatting&) const = default;
};
// A base64 PNG or JPEG image, optionally as a data URL.
struct Image {
    std::string data;
    bool operator==(const Image&) const = default;
};

// One printing action; the alternatives are in their declaration order.
using Action = std::variant<Begin, Text, Feed, Cut, FeedCutPaper, Align, Bold, ClearFormatting, Image>;

// Reads one action from its JSON form: an object {"action": tag, "value": v}
// or an array [tag] / [tag, v]. Unknown object keys, and a "value" given to a
// kind that takes none, are ignored.
Result<Action> read_action(const json::Json& value);
// The same, moving the action's text out of `value` instead of copying it.
Result<Action> take_action(json::Json& value);
// The same, leaving an image's text where it is: an image action comes back
// as an Image without text, and `image` is set to the text in `value`.
Result<Action> read_action(const json::Json& value, std::string_view& image);

}  // namespace zelmorant::escpos
