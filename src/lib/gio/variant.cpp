/*
 * Wraps GVariant values so that each Variant object holds exactly one reference or is empty. The
 * builders pass GLib's new floating values through ref, which turns the floating reference into an
 * owned one. The readers compare the type before calling a GLib getter, because those getters
 * require a matching type, and copy the data out so that results outlive the value. Nested data is
 * reached through child, unboxed and lookup, which return Variants with references of their own.
 */
#include "lib/gio/variant.hpp"

#include <glib.h>

namespace zelmorant::gio {

// The value is immutable, so a copy shares it and only raises the reference count.
Variant::Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}

Variant::~Variant() {
    if (value_) g_variant_unref(value_);
}

// A full reference is kept as it is, without raising the count; sinking it too would add a
// reference that nobody drops.
Variant Variant::adopt(GVariant* value) {
    if (value && g_variant_is_floating(value)) g_variant_ref_sink(value);
    return Variant(value);
}

// On a floating value the sink converts the existing reference, on any other it adds one, so the
// caller's own reference stays with the caller.
Variant Variant::ref(GVariant* value) {
    return Variant(value ? g_variant_ref_sink(value) : nullptr);
}

Variant Variant::string(std::string_view text) {
    // A string_view need not end in a NUL, which GLib expects; a NUL inside the text ends the
    // value there.
    std::string copy(text);
    return ref(g_variant_new_string(copy.c_str()));
}

Variant Variant::object_path(std::string_view path) {
    std::string copy(path);
    // GLib requires a valid path in the constructor below, so a bad one gives an empty Variant
    // instead.
    if (!g_variant_is_object_path(copy.c_str())) return {};
    return ref(g_variant_new_object_path(copy.c_str()));
}

Variant Variant::boolean(bool value) {
    return ref(g_variant_new_boolean(value));
}

Variant Variant::uint16(std::uint16_t value) {
    return ref(g_variant_new_uint16(value));
}

Variant Variant::int32(std::int32_t value) {
    return ref(g_variant_new_int32(value));
}

Variant Variant::uint32(std::uint32_t value) {
    return ref(g_variant_new_uint32(value));
}

Variant Variant::bytes(std::span<const std::uint8_t> data) {
    // The bytes are copied into the new value; the last argument is the element size.
    return ref(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1));
}

Variant Variant::strings(const std::vector<std::string>& items) {
    GVariantBuilder builder;
    // The type is fixed up front, so an empty list still gives a valid empty "as".
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
    return ref(g_variant_builder_end(&builder));
}

// The tuple takes its own references to the children, so the items stay usable afterwards. No
// items give the empty tuple "()".
Variant Variant::tuple(const std::vector<Variant>& items) {
    std::vector<GVariant*> children;
    children.reserve(items.size());
    for (const auto& item : items) children.push_back(item.get());
    return ref(g_variant_new_tuple(children.data(), children.size()));
}

// Entries keep their order and a repeated key is not merged; lookup then finds the first one.
Variant Variant::dictionary(const std::vector<std::pair<std::string, Variant>>& entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key.c_str(), value.get());
    return ref(g_variant_builder_end(&builder));
}

std::string Variant::type() const {
    return value_ ? g_variant_get_type_string(value_) : "";
}

// The type may also be a pattern such as "a*". It is checked for validity first because the
// G_VARIANT_TYPE conversion requires a well-formed string.
bool Variant::is(std::string_view type) const {
    if (!value_) return false;
    std::string copy(type);
    if (!g_variant_type_string_is_valid(copy.c_str())) return false;
    return g_variant_is_of_type(value_, G_VARIANT_TYPE(copy.c_str()));
}

std::optional<std::string> Variant::as_string() const {
    if (!value_) return std::nullopt;
    if (!g_variant_is_of_type(value_, G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value_, G_VARIANT_TYPE_OBJECT_PATH) &&
        !g_variant_is_of_type(value_, G_VARIANT_TYPE_SIGNATURE))
        return std::nullopt;
    gsize length = 0;
    const gchar* text = g_variant_get_string(value_, &length);
    return std::string(text, length);
}

std::optional<bool> Variant::as_bool() const {
    if (!value_ || !g_variant_is_of_type(value_, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value_) != FALSE;
}

std::optional<std::uint16_t> Variant::as_uint16() const {
    if (!value_ || !g_variant_is_of_type(value_, G_VARIANT_TYPE_UINT16)) return std::nullopt;
    return g_variant_get_uint16(value_);
}

std::optional<std::vector<std::string>> Variant::as_strings() const {
    if (!value_ || (!g_variant_is_of_type(value_, G_VARIANT_TYPE_STRING_ARRAY) &&
                    !g_variant_is_of_type(value_, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)))
        return std::nullopt;
    std::vector<std::string> out;
    const gsize n = g_variant_n_children(value_);
    out.reserve(n);
    for (gsize i = 0; i < n; ++i) {
        // Returns a new reference, which has to be dropped in each round once the text is copied.
        GVariant* child = g_variant_get_child_value(value_, i);
        gsize length = 0;
        const gchar* text = g_variant_get_string(child, &length);
        out.emplace_back(text, length);
        g_variant_unref(child);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Variant::as_bytes() const {
    if (!value_ || !g_variant_is_of_type(value_, G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value_, &n, 1));
    return std::vector<std::uint8_t>(data, data + n);
}

// Only containers may be asked for their children, so a string or a number counts as 0, like an
// empty Variant.
std::size_t Variant::size() const {
    return value_ && g_variant_is_container(value_) ? g_variant_n_children(value_) : 0;
}

Variant Variant::child(std::size_t index) const {
    if (index >= size()) return {};
    // The private constructor takes over the full reference GLib returns. The bound check above
    // also covers empty and non-container values, whose size is 0.
    return Variant(g_variant_get_child_value(value_, index));
}

// Removes one level only: a "v" that holds another "v" gives the inner "v".
Variant Variant::unboxed() const {
    if (value_ && g_variant_is_of_type(value_, G_VARIANT_TYPE_VARIANT)) return Variant(g_variant_get_variant(value_));
    return *this;
}

// Walks the entries in order, so the cost grows with the dictionary. Keys that as_string cannot
// read, such as integers, do not match.
std::optional<Variant> Variant::lookup(std::string_view key) const {
    if (!value_ || !g_variant_is_of_type(value_, G_VARIANT_TYPE_DICTIONARY)) return std::nullopt;
    const gsize n = g_variant_n_children(value_);
    for (gsize i = 0; i < n; ++i) {
        Variant entry(g_variant_get_child_value(value_, i));
        auto name = entry.child(0).as_string();
        if (name && *name == key) return entry.child(1).unboxed();
    }
    return std::nullopt;
}

}  // namespace zelmorant::gio
