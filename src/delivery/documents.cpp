/*
 * Turns a delivery payload into printer bytes, choosing the route by its document_type. An order
 * ticket is laid out as one text between an initialise and a feed-and-cut action, while an invoice
 * brings its own list of actions. render owns its document and takes the texts out of it; encode
 * borrows a const one and leaves the image texts in place as views. Both hand the resulting
 * actions to escpos::encode and pass on the first failure as a message.
 */
#include "delivery/documents.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include "delivery/comanda/layout.hpp"
#include "delivery/comanda/payload.hpp"
#include "escpos/action.hpp"
#include "escpos/encoder.hpp"

namespace zelmorant::delivery {
namespace {

// An invoice's actions; read from a const payload, its images' texts are
// left in the payload (`images`, in order), from one that is not const they
// are moved out.
struct Invoice {
    std::vector<escpos::Action> actions;
    std::vector<std::string_view> images;
};

// The constness of J picks the reader. With a const payload the views in `images` point into it,
// so it must outlive the Invoice and stay unchanged.
template <class J>
Result<Invoice> read_invoice(J& payload) {
    auto it = payload.find("actions");
    if (it == payload.end()) return fail("missing field `actions`");
    if (!it->is_array())
        return fail("invalid type: " + json::describe(*it) + ", expected a sequence for field `actions`");
    Invoice invoice;
    invoice.actions.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        std::string_view image;
        auto action = [&] {
            if constexpr (std::is_const_v<J>)
                return escpos::read_action((*it)[i], image);
            else
                return escpos::take_action((*it)[i]);
        }();
        // The index counts from 0, so a fault in the third action ends with "in `actions` element
        // 2".
        if (!action) return fail(action.error().message() + " in `actions` element " + std::to_string(i));
        // One view is added per Image action and none for other kinds, so the encoder can pair the
        // nth image action with the nth view.
        if constexpr (std::is_const_v<J>)
            if (std::holds_alternative<escpos::Image>(*action)) invoice.images.push_back(image);
        invoice.actions.push_back(std::move(*action));
    }
    return invoice;
}

Result<std::vector<std::uint8_t>> encode_ticket(const json::Json& payload) {
    auto ticket = comanda::read_payload(payload);
    if (!ticket) return fail(ticket.error());
    std::array<escpos::Action, 3> actions{
        escpos::Begin{},
        escpos::Text{comanda::format(*ticket, ticket_width(ticket->paper_width_mm))},
        escpos::FeedCutPaper{},
    };
    return escpos::encode(actions);
}

}  // namespace

std::size_t ticket_width(std::uint16_t paper_width_mm) {
    // 80 gives 48 characters; every other width, such as 58, gives 32.
    return paper_width_mm == 80 ? 48 : 32;
}

Result<std::vector<std::uint8_t>> render(std::string payload_text) {
    auto document = json::parse(payload_text);
    // Swapping with a temporary releases the buffer now, where clear() could keep its capacity
    // until the function returns.
    std::string().swap(payload_text);
    if (!document) return fail(std::move(document.error()));
    // A document that is not an object gets end() here, fails the test below and is left for
    // encode to reject.
    auto type = document->is_object() ? document->find("document_type") : document->end();
    if (type != document->end() && type->is_string() && type->get_ref<const std::string&>() == "factura") {
        // `*document` is not const, so the texts are moved into the invoice and it holds no view
        // into the JSON. That is why the document can be reset before the result is checked.
        auto invoice = read_invoice(*document);
        *document = nullptr;
        if (!invoice) return fail(invoice.error());
        // The move selects the overload that consumes the image texts.
        return escpos::encode(std::move(invoice->actions));
    }
    return encode(*document);
}

Result<std::vector<std::uint8_t>> encode(const json::Json& payload) {
    if (!payload.is_object()) return fail("unsupported document");
    auto type = payload.find("document_type");
    if (type == payload.end() || !type->is_string()) return fail("unsupported document");
    const auto& name = type->get_ref<const std::string&>();
    if (name == "comanda") return encode_ticket(payload);
    if (name == "factura") {
        // The payload is const here, so the image texts stay in it and travel to the encoder as a
        // separate list.
        auto invoice = read_invoice(payload);
        if (!invoice) return fail(invoice.error());
        return escpos::encode(invoice->actions, invoice->images);
    }
    return fail("unsupported document");
}

}  // namespace zelmorant::delivery
