#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelmorant::comanda {

struct Modifier {
    double quantity = 1;
    std::string name = "Modificador";
};

struct Item {
    double quantity = 1;
    std::string name = "Artículo";
    std::vector<std::string> notes;
    std::vector<Modifier> modifiers;
};

// Header data. A ticket without "print" has an empty business name (no
// header line); "print" without "business_name" reads as "Zelmorant".
struct PrintContext {
    std::string business_name;
    std::optional<std::string> area_name;
    std::optional<std::string> table_name;
    std::optional<std::string> server_name;
};

// An order ticket document.
struct Payload {
    std::string document_type;
    std::string created_at;
    std::uint16_t paper_width_mm = 58;
    PrintContext print;
    std::vector<Item> items;
};

// Reads a ticket from a delivery payload object. The nested records may also
// be arrays of their values in field order. Null stands for absent only in
// the optional texts of "print".
Result<Payload> read_payload(const json::Json& value);

}  // namespace zelmorant::comanda
