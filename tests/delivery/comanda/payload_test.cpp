/*
 * Checks how parsed JSON becomes a Payload: which keys may be missing, which may be null, and
 * which types and ranges are refused. Accepted texts go through read_ok, which parses and converts
 * in one step, and the fields are then compared. Refused texts are parsed separately first, so
 * that a refusal is known to come from read_payload and not from broken JSON.
 */
#include "delivery/comanda/payload.hpp"

#include <gtest/gtest.h>

namespace zelmorant::comanda {
namespace {

// Reports a failure with the text that caused it and then returns an empty Payload, so the calling
// test goes on. Later mismatches in the same test may just follow from that first one.
Payload read_ok(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    if (!v) return {};
    auto p = read_payload(*v);
    EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().message());
    return p ? *p : Payload{};
}

TEST(ComandaPayload, MissingKeysTakeTheirDefaults) {
    auto p = read_ok(R"({"document_type":"comanda","created_at":"2025-03-05T20:07:00Z"})");
    EXPECT_EQ(p.document_type, "comanda");
    EXPECT_EQ(p.created_at, "2025-03-05T20:07:00Z");
    EXPECT_EQ(p.paper_width_mm, 58);
    // Without a "print" key the business name stays empty. An empty print object, as in the second
    // text below, gives "Zelmorant" instead, so the two cases must not be merged.
    EXPECT_EQ(p.print.business_name, "");
    EXPECT_FALSE(p.print.area_name || p.print.table_name || p.print.server_name);
    EXPECT_TRUE(p.items.empty());

    // Unknown keys are ignored, and created_at may be any text: whether it is a readable date is
    // decided only when the date line is laid out.
    auto q = read_ok(R"({"document_type":"comanda","created_at":"x","paper_width_mm":80,"print":{},
                         "items":[{}, {"modifiers":[{}]}],"unknown":[1,2]})");
    EXPECT_EQ(q.paper_width_mm, 80);
    EXPECT_EQ(q.print.business_name, "Zelmorant");
    ASSERT_EQ(q.items.size(), 2u);
    EXPECT_EQ(q.items[0].quantity, 1.0);
    EXPECT_EQ(q.items[0].name, "Artículo");
    EXPECT_TRUE(q.items[0].notes.empty());
    ASSERT_EQ(q.items[1].modifiers.size(), 1u);
    EXPECT_EQ(q.items[1].modifiers[0].quantity, 1.0);
    EXPECT_EQ(q.items[1].modifiers[0].name, "Modificador");
}

TEST(ComandaPayload, ReadsAllFieldsAndNullOptionalTexts) {
    // A width of 0, a negative quantity and an empty note are all accepted and kept as they are. A
    // null table name reads as no value, the same as a missing key.
    auto p = read_ok(R"({"document_type":"comanda","created_at":"t","paper_width_mm":0,
        "print":{"business_name":"Bar","area_name":"Terraza","table_name":null,"server_name":"Ana","x":1},
        "items":[{"quantity":2.5,"name":"Taco","notes":["sin cebolla",""],
                  "modifiers":[{"quantity":-1,"name":"Queso","y":true}],"z":null}]})");
    EXPECT_EQ(p.paper_width_mm, 0);
    EXPECT_EQ(p.print.business_name, "Bar");
    EXPECT_EQ(p.print.area_name, "Terraza");
    EXPECT_EQ(p.print.table_name, std::nullopt);
    EXPECT_EQ(p.print.server_name, "Ana");
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0].quantity, 2.5);
    EXPECT_EQ(p.items[0].name, "Taco");
    EXPECT_EQ(p.items[0].notes, (std::vector<std::string>{"sin cebolla", ""}));
    ASSERT_EQ(p.items[0].modifiers.size(), 1u);
    EXPECT_EQ(p.items[0].modifiers[0].quantity, -1.0);
    EXPECT_EQ(p.items[0].modifiers[0].name, "Queso");
}

TEST(ComandaPayload, NestedRecordsReadFromArrays) {
    // Records may also come as arrays, with values by position: quantity, name, notes, modifiers.
    // Items and modifiers may stop early and take defaults for the rest, so [3] is three of the
    // default article. Print has to give all four values, with null for an absent optional one.
    auto p = read_ok(R"({"document_type":"comanda","created_at":"t",
        "print":["Bar",null,"5",null],
        "items":[[], [3], [2,"Taco"], [1,"Sopa",["caliente"],[[2,"Pan"],[],[4]]]]})");
    EXPECT_EQ(p.print.business_name, "Bar");
    EXPECT_FALSE(p.print.area_name);
    EXPECT_EQ(p.print.table_name, "5");
    EXPECT_FALSE(p.print.server_name);
    ASSERT_EQ(p.items.size(), 4u);
    EXPECT_EQ(p.items[0].quantity, 1.0);
    EXPECT_EQ(p.items[0].name, "Artículo");
    EXPECT_EQ(p.items[1].quantity, 3.0);
    EXPECT_EQ(p.items[2].name, "Taco");
    EXPECT_EQ(p.items[3].notes, std::vector<std::string>{"caliente"});
    ASSERT_EQ(p.items[3].modifiers.size(), 3u);
    EXPECT_EQ(p.items[3].modifiers[0].name, "Pan");
    EXPECT_EQ(p.items[3].modifiers[1].name, "Modificador");
    EXPECT_EQ(p.items[3].modifiers[2].quantity, 4.0);
}

TEST(ComandaPayload, QuantityAcceptsAnyNumber) {
    // Integers and decimals both end up as doubles. 18446744073709551615 has no exact double and
    // rounds to 2^64, as the expected literal does; -9223372036854775808 is -2^63 and is exact.
    auto p = read_ok(R"({"document_type":"comanda","created_at":"t",
        "items":[{"quantity":2},{"quantity":2.0},{"quantity":1e20},{"quantity":18446744073709551615},
                 {"quantity":-9223372036854775808}]})");
    ASSERT_EQ(p.items.size(), 5u);
    EXPECT_EQ(p.items[0].quantity, 2.0);
    EXPECT_EQ(p.items[1].quantity, 2.0);
    EXPECT_EQ(p.items[2].quantity, 1e20);
    EXPECT_EQ(p.items[3].quantity, 18446744073709551615.0);
    EXPECT_EQ(p.items[4].quantity, -9223372036854775808.0);
}

TEST(ComandaPayload, RejectsWrongTypesAndRanges) {
    // The object is left open on purpose: each tail starts with a comma, adds one bad value and
    // closes it.
    const char* head = R"({"document_type":"comanda","created_at":"t")";
    // Numbers are not converted between kinds here: a paper width of 80.0 or "80" is refused,
    // though 80 is fine. Null is refused for everything except the optional print texts. Arrays
    // with too many values fail too, such as a modifier of three or an item of five.
    const std::string tails[] = {
        R"(,"paper_width_mm":80.0})",
        R"(,"paper_width_mm":-1})",
        R"(,"paper_width_mm":70000})",
        R"(,"paper_width_mm":"80"})",
        R"(,"paper_width_mm":null})",
        R"(,"print":null})",
        R"(,"print":"Bar"})",
        R"(,"print":["Bar",null,null]})",
        R"(,"print":["Bar",null,null,null,null]})",
        R"(,"print":[null,null,null,null]})",
        R"(,"print":{"business_name":null}})",
        R"(,"print":{"area_name":5}})",
        R"(,"print":{"server_name":false}})",
        R"(,"items":null})",
        R"(,"items":{}})",
        R"(,"items":[5]})",
        R"(,"items":[{"quantity":"2"}]})",
        R"(,"items":[{"quantity":null}]})",
        R"(,"items":[{"quantity":true}]})",
        R"(,"items":[{"name":null}]})",
        R"(,"items":[{"name":3}]})",
        R"(,"items":[{"notes":null}]})",
        R"(,"items":[{"notes":[1]}]})",
        R"(,"items":[{"notes":"x"}]})",
        R"(,"items":[{"modifiers":null}]})",
        R"(,"items":[{"modifiers":[5]}]})",
        R"(,"items":[{"modifiers":[{"quantity":"1"}]}]})",
        R"(,"items":[{"modifiers":[[1,"a",2]]}]})",
        R"(,"items":[[1,"a",[],[],5]]})",
    };
    for (const auto& tail : tails) {
        std::string text = head + tail;
        auto v = json::parse(text);
        // The text has to be valid JSON, or the refusal below would prove nothing about
        // read_payload.
        ASSERT_TRUE(v) << text;
        auto p = read_payload(*v);
        EXPECT_FALSE(p) << text;
    }
    // Both document_type and created_at are required and must be strings. The outermost value must
    // be an object; the array form works only for the records inside it.
    const char* others[] = {
        R"({"created_at":"t"})",
        R"({"document_type":"comanda"})",
        R"({"document_type":null,"created_at":"t"})",
        R"({"document_type":"comanda","created_at":null})",
        R"({"document_type":"comanda","created_at":20250305})",
        R"(["comanda","t"])",
        R"("comanda")",
    };
    for (const char* text : others) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_FALSE(read_payload(*v)) << text;
    }
}

}  // namespace
}  // namespace zelmorant::comanda
