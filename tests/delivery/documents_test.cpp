/*
 * Checks the printer bytes that encode() produces for comanda and factura documents written as
 * JSON text, and the messages it gives for input it refuses. Successful cases pass through
 * encode_ok and are compared with arrays assembled by cat, or are taken apart by split_stream when
 * the check concerns lines rather than exact bytes. Refusals pass through encode_error, where
 * "unsupported document" marks an unrecognised document type and other messages mean that a
 * recognised type had unreadable content. Both helpers record a failure and carry on with an empty
 * result, so callers compare against something non-empty.
 */
#include "delivery/documents.hpp"

#include <gtest/gtest.h>

#include "delivery/comanda/layout.hpp"
#include "delivery/comanda/payload.hpp"
#include "documents_stream.hpp"
#include "escpos/test_images.hpp"

namespace zelmorant::delivery {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::command;
using testing::line;

// A parse failure is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The test then goes on with a default Json, so later failures may merely follow from
// this one.
json::Json parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Json{};
}

Bytes encode_ok(const std::string& text) {
    auto r = encode(parse(text));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? *r : Bytes{};
}

// Unexpected success returns an empty string, which matches none of the messages expected by the
// callers.
std::string encode_error(const std::string& text) {
    auto r = encode(parse(text));
    EXPECT_FALSE(r) << text;
    return r ? "" : r.error().message();
}

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ESC @ resets the printer, and a comanda starts with it twice. An empty factura has it once;
// there the second one comes from a begin action.
const Bytes kPrefix{0x1B, 0x40, 0x1B, 0x40};
// Four line feeds followed by GS V 0, the cut. The last ticket line brings its own line feed, so
// these four are extra blank paper.
const Bytes kFeedCut{0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};

// The closing brace is left off so that a test can append further members and then "}". Both
// quantities are given but no names, which brings the fallback texts into the output.
const std::string kWorkedTicket = R"({"document_type":"comanda","created_at":"2025-03-05T20:07:00Z","print":{},
    "items":[{"quantity":2,"modifiers":[{"quantity":0.5}]}])";

TEST(DeliveryEncode, ComandaWorkedExampleByteForByte) {
    // Centring rounds the left margin down: (32 - 9) / 2 gives 11 spaces before the 9-letter
    // heading, and (32 - 7) / 2 gives 12 before DETALLE. Date and time fill the row, 10 + 17 + 5 =
    // 32. The hour is printed six hours behind UTC, so 20:07Z becomes 14:07.
    const std::string at32 = std::string(11, ' ') + "Zelmorant\nMesero: Sin asignar\n05/03/2025" +
                             std::string(17, ' ') + "14:07\n" + std::string(32, '=') + "\n" + std::string(12, ' ') +
                             "DETALLE\n2 x Artículo\n  + 0.5 x Modificador\n";
    // The same sums at 48 columns: margins of 19 and 20, and 10 + 33 + 5 = 48 for the date row.
    const std::string at48 = std::string(19, ' ') + "Zelmorant\nMesero: Sin asignar\n05/03/2025" +
                             std::string(33, ' ') + "14:07\n" + std::string(48, '=') + "\n" + std::string(20, ' ') +
                             "DETALLE\n2 x Artículo\n  + 0.5 x Modificador\n";
    EXPECT_EQ(encode_ok(kWorkedTicket + "}"), cat({kPrefix, bytes(at32), kFeedCut}));
    EXPECT_EQ(encode_ok(kWorkedTicket + R"(,"paper_width_mm":58})"), cat({kPrefix, bytes(at32), kFeedCut}));
    EXPECT_EQ(encode_ok(kWorkedTicket + R"(,"paper_width_mm":80})"), cat({kPrefix, bytes(at48), kFeedCut}));
}

TEST(DeliveryEncode, ComandaWidthFollowsThePaper) {
    // 80 is the one value here that widens the ticket. Other whole numbers, including 0 and 65535,
    // fall back to 32 columns instead of failing.
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 32},
        {R"(,"paper_width_mm":80)", 48},
        {R"(,"paper_width_mm":58)", 32},
        {R"(,"paper_width_mm":76)", 32},
        {R"(,"paper_width_mm":112)", 32},
        {R"(,"paper_width_mm":0)", 32},
        {R"(,"paper_width_mm":65535)", 32},
    };
    for (auto [member, width] : cases) {
        auto parts = testing::split_stream(encode_ok(kWorkedTicket + member + "}"));
        ASSERT_TRUE(parts) << member;
        // Lines are compared whole, so a rule of 48 signs does not satisfy a search for 32.
        EXPECT_NE(std::find(parts->begin(), parts->end(), line(std::string(width, '='))), parts->end()) << member;
    }
    // Unlike an unfamiliar width, a value of the wrong form is an error: a fraction, a negative,
    // 70000, a string or an explicit null. Leaving the member out is allowed, null is not.
    for (const char* member : {R"(,"paper_width_mm":80.0)", R"(,"paper_width_mm":-1)", R"(,"paper_width_mm":70000)",
                               R"(,"paper_width_mm":"80")", R"(,"paper_width_mm":null)"}) {
        auto message = encode_error(kWorkedTicket + member + "}");
        EXPECT_NE(message, "unsupported document") << member;
        EXPECT_NE(message.find("paper_width_mm"), std::string::npos) << message;
    }
}

TEST(DeliveryEncode, ComandaStreamIsFramedAndEveryLineFits) {
    // Inputs chosen to strain the layout: an unreadable date with no items, array forms in place
    // of objects, blank names and notes, tabs and no-break spaces, and long runs of multi-byte
    // characters without a place to break.
    const std::string payloads[] = {
        R"({"document_type":"comanda","created_at":"nope"})",
        R"({"document_type":"comanda","created_at":"2006-07-15T12:00:00Z","paper_width_mm":80,
            "print":["Cafetería  La  Esquina del Centro Histórico de la Ciudad", " Terraza ", "12", "  "],
            "items":[[1.5,"Café\tcon\u00a0leche y canela de la casa", ["sin azúcar", " ", "extra caliente por favor y rápido"],
                      [[2,"Crema batida con chispas de chocolate y caramelo"],[1,""]]],
                     {"name":"🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕🍕","quantity":0.1}]})",
        R"({"document_type":"comanda","created_at":"2025-03-05T20:07:00Z","print":{"business_name":"   "},
            "items":[{"name":"ñññññññññññññññññññññññññññññññññññññññññññññ","notes":["\n\t"]}]})",
    };
    for (const auto& text : payloads) {
        auto payload = parse(text);
        auto stream = encode_ok(text);
        // The expected text comes from the same reader and formatter that the comanda code offers,
        // so the comparison below proves the framing and not the layout itself.
        auto ticket = comanda::read_payload(payload);
        ASSERT_TRUE(ticket);
        const std::size_t width = ticket_width(ticket->paper_width_mm);
        // The stream is exactly the framing around the laid-out ticket.
        EXPECT_EQ(stream, cat({kPrefix, bytes(comanda::format(*ticket, width)), kFeedCut})) << text;

        auto parts = testing::split_stream(stream);
        ASSERT_TRUE(parts) << text;
        // Two resets, at least one text line, four blank lines and the cut make 8. The iterator
        // arithmetic below relies on this minimum.
        ASSERT_GE(parts->size(), 8u);
        EXPECT_EQ((*parts)[0], command("init"));
        EXPECT_EQ((*parts)[1], command("init"));
        EXPECT_EQ(std::vector<testing::StreamPart>(parts->end() - 5, parts->end()),
                  (std::vector<testing::StreamPart>{line(""), line(""), line(""), line(""), command("cut")}));
        for (auto it = parts->begin() + 2; it != parts->end() - 5; ++it) {
            EXPECT_EQ(it->kind, testing::StreamPart::Line);
            EXPECT_FALSE(it->text.empty()) << text;  // one line feed before the four
            // size() counts bytes, so an ñ in UTF-8 uses two of the columns and the limit is
            // stricter than one on visible characters.
            EXPECT_LE(it->text.size(), width) << it->text;
        }
    }
}

TEST(DeliveryEncode, UnsupportedDocuments) {
    // The type must match exactly, without trimming or case folding, and must be a string inside
    // an object. Most entries carry a valid empty actions list, so the type alone causes the
    // refusal.
    const char* cases[] = {
        R"({"created_at":"t"})",
        R"({"document_type":"Comanda","created_at":"t"})",
        R"({"document_type":"FACTURA","actions":[]})",
        R"({"document_type":" comanda","created_at":"t"})",
        R"({"document_type":"factura ","actions":[]})",
        R"({"document_type":5,"actions":[]})",
        R"({"document_type":null,"actions":[]})",
        R"({"document_type":["factura"],"actions":[]})",
        R"({"document_type":"boleta","actions":[]})",
        R"({"document_type":"","actions":[]})",
        R"(["factura",[]])",
        R"("factura")",
        R"(null)",
        R"(42)",
    };
    for (const char* c : cases) EXPECT_EQ(encode_error(c), "unsupported document") << c;
}

TEST(DeliveryEncode, FacturaActionsByteForByte) {
    // Mixes object and array forms of an action, which must behave alike. The items member has no
    // effect on a factura, and neither does a value given to feedCutPaper.
    const std::string invoice = R"({"document_type":"factura","items":[{"name":"ignored"}],"actions":[
        {"action":"begin"},
        {"action":"align","value":"center"},
        {"action":"bold"},
        {"action":"text","value":"FACTURA"},
        {"action":"clearFormatting"},
        {"action":"text","value":"Artículo  Q25.00\n"},
        {"action":"text","value":""},
        ["feed",3],
        {"action":"feed"},
        {"action":"feed","value":200},
        ["align","right"],
        {"action":"align","value":"CENTER"},
        ["cut"],
        {"action":"feedCutPaper","value":"ignored"}]})";
    // Text gains a line feed unless it already ends in one, so an empty text becomes a single
    // feed. A feed without a value advances one line and 200 is capped at 10. clearFormatting
    // turns bold off and returns to left alignment, and "CENTER" falls back to left because the
    // match is case-sensitive.
    Bytes expected = cat({
        {0x1B, 0x40},
        {0x1B, 0x40},
        {0x1B, 0x61, 0x01},
        {0x1B, 0x45, 0x01},
        bytes("FACTURA\n"),
        {0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00},
        bytes("Artículo  Q25.00\n"),
        {0x0A},
        {0x0A, 0x0A, 0x0A},
        {0x0A},
        Bytes(10, 0x0A),
        {0x1B, 0x61, 0x02},
        {0x1B, 0x61, 0x00},
        {0x1D, 0x56, 0x00},
        kFeedCut,
    });
    EXPECT_EQ(encode_ok(invoice), expected);
    // An empty list is valid and yields the reset alone, with no feed or cut added.
    EXPECT_EQ(encode_ok(R"({"document_type":"factura","actions":[]})"), (Bytes{0x1B, 0x40}));
}

TEST(DeliveryEncode, UnreadableFacturas) {
    // A feed of 256 is refused although 200 is merely capped, so the range check is separate from
    // the cap. The array form ["feed"] needs its number, while the object form may omit it. A
    // valid begin ahead of an unknown action does not rescue the document.
    const char* cases[] = {
        R"({"document_type":"factura"})",
        R"({"document_type":"factura","actions":null})",
        R"({"document_type":"factura","actions":{}})",
        R"({"document_type":"factura","actions":"begin"})",
        R"({"document_type":"factura","actions":[{"action":"begin"},{"action":"italic"}]})",
        R"({"document_type":"factura","actions":[{"action":"feed","value":256}]})",
        R"({"document_type":"factura","actions":[{"action":"feed","value":2.5}]})",
        R"({"document_type":"factura","actions":[{"action":"text"}]})",
        R"({"document_type":"factura","actions":[null]})",
        R"({"document_type":"factura","actions":[["feed"]]})",
    };
    for (const char* c : cases) {
        auto message = encode_error(c);
        EXPECT_FALSE(message.empty()) << c;
        EXPECT_NE(message, "unsupported document") << c;
    }
}

TEST(DeliveryEncode, FacturaImages) {
    // Columns 0 to 3 are nearly black and the other twelve nearly white, so thresholding gives an
    // unambiguous pattern.
    auto logo = testing::base64(testing::grey_png(16, 2, [](int x, int) { return x < 4 ? 10 : 250; }));
    auto text = R"({"document_type":"factura","actions":[{"action":"text","value":"A"},
        {"action":"image","value":"data:image/png;base64,)" +
                logo + R"("},["image",")" + logo + R"("]]})";
    // Sixteen pixels take 2 bytes per row, and both sizes are stored low byte first: 2, 0 and 2,
    // 0. The four dark pixels set the high bits of the first byte, giving F0 00 for each of the
    // two rows. A data URI and bare base64 must produce this same block.
    Bytes block{0x1D, 0x76, 0x30, 0x00, 2, 0, 2, 0, 0xF0, 0x00, 0xF0, 0x00};
    EXPECT_EQ(encode_ok(text), cat({{0x1B, 0x40}, bytes("A\n"), block, block}));

    // A bad image in the middle fails the whole document.
    const std::pair<std::string, const char*> bad[] = {
        {"not base64", "invalid image base64"},
        {testing::base64(testing::gif()), "invalid image"},
    };
    // The messages tell the two stages apart: text that does not decode as base64, and decoded
    // bytes that are not an accepted image. A good logo comes first, so earlier output must not
    // hide the error.
    for (const auto& [value, message] : bad) {
        auto doc = R"({"document_type":"factura","actions":[{"action":"text","value":"A"},["image",")" + logo +
                   R"("],["image",")" + value + R"("],["text","B"],["cut"]]})";
        EXPECT_EQ(encode_error(doc), message);
    }
}

}  // namespace
}  // namespace zelmorant::delivery
