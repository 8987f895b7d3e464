/*
 * Builds a Payload from a JSON value, with small readers that each fill one field of a struct
 * whose defaults are already in place. read_payload descends into the print header and the items,
 * and each item into its notes and modifiers. The first error stops the whole read, and on its way
 * up it gains the field or list position where it arose.
 */
#include "delivery/comanda/payload.hpp"

#include <string_view>

namespace zelmorant::comanda {
namespace {

using json::Json;
using json::Record;

// Keeps the original message and adds the field name at its end, so the innermost cause stays
// first in the text.
tl::unexpected<Error> field_error(const Error& e, std::string_view field) {
    return fail(e.message() + " for field `" + std::string(field) + "`");
}

// A missing key keeps `out` as it is; null or another type is an error.
Status read_text(const Record& r, std::string_view field, std::string& out) {
    const Json* v = r.get(field);
    if (!v) return {};
    // Assigned only after the conversion succeeds, so an error leaves the default in out.
    auto s = json::as_string(*v);
    if (!s) return field_error(s.error(), field);
    out = std::move(*s);
    return {};
}

// Unlike read_text, this replaces out with whatever the record gives, none included. The error is
// passed on without adding the field name here.
Status read_optional_text(const Record& r, std::string_view field, std::optional<std::string>& out) {
    auto s = r.optional_string(field);
    if (!s) return fail(s.error());
    out = std::move(*s);
    return {};
}

// A missing key keeps the default of 1 set by the struct. The text "2" is an error and is not
// converted, and the range is not checked: zero or a negative number is accepted.
Status read_quantity(const Record& r, std::string_view field, double& out) {
    const Json* v = r.get(field);
    if (!v) return {};
    if (!v->is_number())
        return fail("invalid type: " + json::describe(*v) + ", expected f64 for field `" + std::string(field) + "`");
    out = v->get<double>();
    return {};
}

// A missing key leaves the list empty; every element is read by `read`.
template <class T, class Read>
Status read_list(const Record& r, std::string_view field, std::vector<T>& out, Read read) {
    // Only a missing key counts as an empty list; null is present, is not an array and therefore
    // fails.
    const Json* v = r.get(field);
    if (!v) return {};
    if (!v->is_array())
        return fail("invalid type: " + json::describe(*v) + ", expected a sequence for field `" + std::string(field) +
                    "`");
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        // Indexes start at 0 and nest from the inside out: a bad modifier name reports the
        // modifiers element first and then the items element that holds it.
        auto element = read((*v)[i]);
        if (!element)
            return fail(element.error().message() + " in `" + std::string(field) + "` element " + std::to_string(i));
        out.push_back(std::move(*element));
    }
    return {};
}

Result<std::string> read_note(const Json& v) {
    return json::as_string(v);
}

Result<Modifier> read_modifier(const Json& v) {
    // The order of these names matters: it is also the order of the values when the record is
    // given as an array.
    auto r = Record::of(v, "Modifier", {"quantity", "name"});
    if (!r) return fail(r.error());
    Modifier m;
    if (auto s = read_quantity(*r, "quantity", m.quantity); !s) return fail(s.error());
    if (auto s = read_text(*r, "name", m.name); !s) return fail(s.error());
    return m;
}

// Only fields that are present replace the defaults, so an item with just a name has quantity 1
// and no notes or modifiers.
Result<Item> read_item(const Json& v) {
    auto r = Record::of(v, "Item", {"quantity", "name", "notes", "modifiers"});
    if (!r) return fail(r.error());
    Item item;
    if (auto s = read_quantity(*r, "quantity", item.quantity); !s) return fail(s.error());
    if (auto s = read_text(*r, "name", item.name); !s) return fail(s.error());
    if (auto s = read_list(*r, "notes", item.notes, read_note); !s) return fail(s.error());
    if (auto s = read_list(*r, "modifiers", item.modifiers, read_modifier); !s) return fail(s.error());
    return item;
}

Result<PrintContext> read_print_context(const Json& v) {
    // Must equal the number of names passed to Record::of below. An object may leave names out; an
    // array of 3 values is refused.
    constexpr std::size_t kFields = 4;
    // In the array form every value must be given (null for an absent text).
    if (v.is_array() && v.size() != kFields)
        return fail("invalid length " + std::to_string(v.size()) + ", expected struct PrintContext with 4 elements");
    auto r = Record::of(v, "PrintContext", {"business_name", "area_name", "table_name", "server_name"});
    if (!r) return fail(r.error());
    PrintContext p;
    // Set before the read, because read_text leaves its target alone on a missing key. A name
    // given as empty text replaces it and stays empty.
    p.business_name = "Zelmorant";
    if (auto s = read_text(*r, "business_name", p.business_name); !s) return fail(s.error());
    if (auto s = read_optional_text(*r, "area_name", p.area_name); !s) return fail(s.error());
    if (auto s = read_optional_text(*r, "table_name", p.table_name); !s) return fail(s.error());
    if (auto s = read_optional_text(*r, "server_name", p.server_name); !s) return fail(s.error());
    return p;
}

}  // namespace

Result<Payload> read_payload(const Json& value) {
    // The array form is allowed for nested records but not at the top, so it is refused before
    // Record::of sees it.
    if (!value.is_object()) return fail("invalid type: " + json::describe(value) + ", expected struct Payload");
    auto r = Record::of(value, "Payload", {"document_type", "created_at", "paper_width_mm", "print", "items"});
    if (!r) return fail(r.error());
    Payload p;
    // This and created_at have no default, so a failed read of either ends the call. Their content
    // is not checked here: format tests the type, and date_line parses the date.
    auto document_type = r->string("document_type");
    if (!document_type) return fail(document_type.error());
    p.document_type = std::move(*document_type);
    auto created_at = r->string("created_at");
    if (!created_at) return fail(created_at.error());
    p.created_at = std::move(*created_at);
    // The presence test keeps the default of 58 for a missing key. A value that is present must
    // fit 16 bits.
    if (r->get("paper_width_mm")) {
        auto width = r->integer<std::uint16_t>("paper_width_mm");
        if (!width) return fail(width.error());
        p.paper_width_mm = *width;
    }
    if (const Json* print = r->get("print")) {
        auto context = read_print_context(*print);
        if (!context) return field_error(context.error(), "print");
        p.print = std::move(*context);
    }
    // A ticket without items is valid and prints its header alone.
    if (auto s = read_list(*r, "items", p.items, read_item); !s) return fail(s.error());
    return p;
}

}  // namespace zelmorant::comanda
