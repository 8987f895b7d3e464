#include "common/json.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace zelmorant::json {
namespace {

// String literals from this length up whose characters need no checking
// beyond being printable ASCII (an image's base64 text, say) are read apart:
// the parser would build each twice, a character at a time, in buffers that
// double as they grow, and each doubling past the allocator's mmap threshold
// takes fresh pages.
constexpr std::size_t kLongLiteral = std::size_t{64} << 10;

// Such a literal's characters (between its quotes), and which string of the
// text it is (keys and values counted alike, in the order of the text).
struct Literal {
    std::size_t begin = 0;
    std::size_t size = 0;
    std::size_t ordinal = 0;
};

bool plain(char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
}

// The long plain literals of `text`. Outside a string every quote opens one,
// so the strings found are the parser's own, up to the first fault of the
// text; past that the parse fails anyway.
std::vector<Literal> long_literals(std::string_view text) {
    std::vector<Literal> found;
    // Such a literal holds a whole aligned block of half its least length in
    // plain characters; a text of short strings has none, and the first
    // quote or escape ends each block's check.
    constexpr std::size_t kBlock = kLongLiteral / 2;
    bool plain_block = false;
    for (std::size_t b = 0; b + kBlock <= text.size() && !plain_block; b += kBlock)
        plain_block = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(b),
                                  text.begin() + static_cast<std::ptrdiff_t>(b + kBlock), plain);
    if (!plain_block) return found;
    std::size_t ordinal = 0;
    for (std::size_t open = text.find('"'); open != std::string_view::npos; ++ordinal) {
        const std::size_t begin = open + 1;
        auto end = static_cast<std::size_t>(
            std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(begin), text.end(), plain) - text.begin());
        if (end < text.size() && text[end] == '"') {
            if (end - begin >= kLongLiteral) found.push_back({begin, end - begin, ordinal});
        } else {
            // Escapes, control or non-ASCII characters: the parser reads it.
            for (; end < text.size() && text[end] != '"'; ++end)
                if (text[end] == '\\') ++end;
            if (end >= text.size()) break;
        }
        open = text.find('"', end + 1);
    }
    return found;
}

// Builds the document from the parser's events, checking as it goes: a key
// seen twice in one object, or nesting past the limit, stops the parse.
// Strings are moved out of the parser, so each is held once. Given the long
// literals cut out of the text it reads, each is put back in its place.
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(std::size_t max_depth, std::string_view text = {}, std::span<const Literal> literals = {})
        : max_depth_(max_depth), text_(text), literals_(literals) {}

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool v) override { return add(Json(v)); }
    bool number_integer(number_integer_t v) override { return add(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
    bool string(string_t& v) override {
        restore(v);
        return add(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return stop("invalid JSON: binary value"); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        restore(k);
        Json& object = *stack_.back();
        if (object.find(k) != object.end()) return stop("duplicate field `" + k + "`");
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return stop(std::string("invalid JSON: ") + e.what());
    }

    Result<Json> result() && {
        if (error_) return fail(std::move(*error_));
        return std::move(root_);
    }

private:
    // The next string of the text: a cut literal gets its characters back.
    void restore(string_t& s) {
        if (next_ < literals_.size() && literals_[next_].ordinal == strings_) {
            s.assign(text_.substr(literals_[next_].begin, literals_[next_].size));
            ++next_;
        }
        ++strings_;
    }

    bool stop(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }
    // Places a value in the container being built (or as the document).
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(v));
            return &parent.get_ref<Json::array_t&>().back();
        }
        auto& object = parent.get_ref<Json::object_t&>();
        return &object.emplace(std::move(key_), std::move(v)).first->second;
    }
    bool add(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        if (stack_.size() >= max_depth_) return stop("recursion limit exceeded");
        stack_.push_back(place(std::move(container)));
        return true;
    }

    std::size_t max_depth_;
    std::string_view text_;
    std::span<const Literal> literals_;
    std::size_t next_ = 0;
    std::size_t strings_ = 0;
    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::optional<std::string> error_;
};

Result<Json> parse_with(StrictBuilder& builder, std::string_view text) {
    try {
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
    } catch (const Json::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    return std::move(builder).result();
}

Result<Json> parse_text(std::string_view text, std::size_t max_depth) {
    const auto literals = long_literals(text);
    if (!literals.empty()) {
        // The text without the long literals' characters, each left as "".
        std::string rest;
        std::size_t taken = 0;
        for (const auto& l : literals) taken += l.size;
        rest.reserve(text.size() - taken);
        std::size_t from = 0;
        for (const auto& l : literals) {
            rest.append(text.substr(from, l.begin - from));
            from = l.begin + l.size;
        }
        rest.append(text.substr(from));
        StrictBuilder builder(max_depth, text, literals);
        auto document = parse_with(builder, rest);
        if (document) return document;
        // Read whole again, so that the error tells the place in this text.
    }
    StrictBuilder builder(max_depth);
    return parse_with(builder, text);
}

}  // namespace

Result<Json> parse(std::string_view text, std::size_t max_depth) {
    auto document = parse_text(text, max_depth);
    // The parser's lexer takes a NUL outside a string for the end of the
    // text (inside one it is a control character and fails): a document
    // read whole up to a NUL is followed by more text, and an end of the
    // input met there is no end. Read with another byte in its place that
    // no token takes, the text fails where the NUL stands.
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return document;
    if (!document && document.error().message().find("end of input") == std::string::npos) return document;
    std::string marked(text);
    marked[nul] = '\x01';
    StrictBuilder builder(max_depth);
    auto refused = parse_with(builder, marked);
    if (refused) return fail("invalid JSON: NUL byte");
    std::string message = refused.error().message();
    if (auto at = message.find("<U+0001>"); at != std::string::npos) message.replace(at, 8, "<U+0000>");
    return fail(std::move(message));
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Result<std::string> as_string(const Json& v, std::string_view what) {
    if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected " + std::string(what));
    return v.get<std::string>();
}

Result<bool> as_bool(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return fail("invalid type: " + describe(v) + ", expected " + std::string(what));
    return v.get<bool>();
}

Result<Record> Record::of(const Json& value, std::string_view type_name,
                          std::initializer_list<std::string_view> fields) {
    Record r;
    r.value_ = &value;
    r.type_name_ = type_name;
    r.fields_.assign(fields.begin(), fields.end());
    if (value.is_object()) return r;
    if (value.is_array()) {
        if (value.size() > r.fields_.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + r.type_name_ +
                        " with " + std::to_string(r.fields_.size()) + " elements");
        return r;
    }
    return fail("invalid type: " + describe(value) + ", expected struct " + r.type_name_);
}

const Json* Record::get(std::string_view field) const {
    if (value_->is_object()) {
        auto it = value_->find(field);
        return it == value_->end() ? nullptr : &*it;
    }
    auto pos = std::find(fields_.begin(), fields_.end(), field);
    if (pos == fields_.end()) return nullptr;
    auto index = static_cast<std::size_t>(pos - fields_.begin());
    return index < value_->size() ? &(*value_)[index] : nullptr;
}

bool Record::absent(std::string_view field) const {
    const Json* v = get(field);
    return v == nullptr || v->is_null();
}

Result<const Json*> Record::required(std::string_view field) const {
    const Json* v = get(field);
    if (!v) return fail("missing field `" + std::string(field) + "`");
    return v;
}

Result<std::string> Record::string(std::string_view field) const {
    auto v = required(field);
    if (!v) return fail(v.error());
    return with_field(as_string(**v), field);
}

Result<std::optional<std::string>> Record::optional_string(std::string_view field) const {
    if (absent(field)) return std::optional<std::string>{};
    auto r = string(field);
    if (!r) return fail(r.error());
    return std::optional<std::string>{std::move(*r)};
}

Result<bool> Record::boolean(std::string_view field) const {
    auto v = required(field);
    if (!v) return fail(v.error());
    return with_field(as_bool(**v), field);
}

Result<std::optional<bool>> Record::optional_boolean(std::string_view field) const {
    if (absent(field)) return std::optional<bool>{};
    auto r = boolean(field);
    if (!r) return fail(r.error());
    return std::optional<bool>{*r};
}

}  // namespace zelmorant::json
