#include "delivery/documents.hpp"

#include <array>

#include "delivery/comanda/layout.hpp"
#include "delivery/comanda/payload.hpp"
#include "escpos/action.hpp"
#include "escpos/encoder.hpp"

namespace zelmorant::delivery {
namespace {

Result<std::vector<escpos::Action>> read_invoice(const json::Json& payload) {
    auto it = payload.find("actions");
    if (it == payload.end()) return fail("missing field `actions`");
    if (!it->is_array())
        return fail("invalid type: " + json::describe(*it) + ", expected a sequence for field `actions`");
    std::vector<escpos::Action> actions;
    actions.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto action = escpos::read_action((*it)[i]);
        if (!action) return fail(action.error().message() + " in `actions` element " + std::to_string(i));
        actions.push_back(std::move(*action));
    }
    return actions;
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
    return paper_width_mm == 80 ? 48 : 32;
}

Result<std::vector<std::uint8_t>> render(std::string payload_text) {
    auto document = json::parse(payload_text);
    std::string().swap(payload_text);
    if (!document) return fail(std::move(document.error()));
    auto type = document->is_object() ? document->find("document_type") : document->end();
    if (type != document->end() && type->is_string() && type->get_ref<const std::string&>() == "factura") {
        auto actions = read_invoice(*document);
        *document = nullptr;
        if (!actions) return fail(actions.error());
        return escpos::encode(std::move(*actions));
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
        auto actions = read_invoice(payload);
        if (!actions) return fail(actions.error());
        return escpos::encode(*actions);
    }
    return fail("unsupported document");
}

}  // namespace zelmorant::delivery
