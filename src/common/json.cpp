#include "common/json.hpp"

#include <algorithm>
#include <optional>

namespace zelmorant::json {
namespace {

// Builds the document from the parser's events, checking as it goes: a key
// seen twice in one object, or nesting past the limit, stops the parse.
// Strings are moved out of the parser, so each is held once.
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool v) override { return add(Json(v)); }
    bool number_integer(number_integer_t v) override { return add(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
    bool string(string_t& v) override { return add(Json(std::move(v))); }
    bool binary(binary_t&) override { return stop("invalid JSON: binary value"); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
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
    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::optional<std::string> error_;
};

}  // namespace

Result<Json> parse(std::string_view text, std::size_t max_depth) {
    StrictBuilder builder(max_depth);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
    } catch (const Json::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    return std::move(builder).result();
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
