#include "common/json.hpp"

#include <algorithm>
#include <set>

namespace zelmorant::json {
namespace {

struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

}  // namespace

Result<Json> parse(std::string_view text, std::size_t max_depth) {
    std::vector<std::set<std::string>> keys;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
                keys.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (!keys.back().insert(k).second) throw DuplicateKey{k};
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& d) {
        return fail("duplicate field `" + d.key + "`");
    } catch (const TooDeep&) {
        return fail("recursion limit exceeded");
    } catch (const Json::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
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
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        r.type_name_ + " with " + std::to_string(r.fields_.size()) + " elements");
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
