/*
 * Checks the text layout of an order ticket down to the byte, spaces included. Some tests build a
 * Payload, run it through format and split the result into lines; others call quantity_text,
 * date_line, wrap, centered and wrapped directly. Widths count UTF-8 bytes, not visible
 * characters, so accented letters and emoji take more room than they seem to. The last test sends
 * awkward words through the header, names, notes and modifiers at several widths and checks rules
 * instead of exact text.
 */
#include "delivery/comanda/layout.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace zelmorant::comanda {
namespace {

using Lines = std::vector<std::string>;

// Writes a margin as a count. A centered line gets half the free bytes, rounded down: nine bytes
// of "Zelmorant" at width 32 leave 23, so the margin is sp(11).
std::string sp(std::size_t n) {
    return std::string(n, ' ');
}
// Repeats a whole string, which std::string(n, c) cannot do for a letter of several bytes. rep(kE,
// 16) is 16 letters but 32 bytes, exactly one full line at width 32.
std::string rep(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kE = "\xC3\xA9";              // é, 2 bytes
const std::string kPizza = "\xF0\x9F\x8D\x95";  // U+1F355, 4 bytes
// This space and the next two separate words just as an ASCII space does: wrap turns them into one
// plain space between words and drops them at the ends.
const std::string kNbsp = "\xC2\xA0";
const std::string kNarrowNbsp = "\xE2\x80\xAF";
const std::string kIdeographicSpace = "\xE3\x80\x80";
const std::string kZeroWidthSpace = "\xE2\x80\x8B";  // not white space

// Splits a ticket into lines without their newlines. Text after the last newline would be lost, so
// the ticket is first expected to end in one; empty lines are kept, which lets the width test
// notice them.
Lines lines_of(const std::string& ticket) {
    EXPECT_FALSE(ticket.empty());
    EXPECT_EQ(ticket.back(), '\n');
    Lines out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < ticket.size(); ++i)
        if (ticket[i] == '\n') {
            out.push_back(ticket.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// The smallest payload that gives a full header: a business name, the default server line and a
// readable date. 20:07 UTC is 14:07 on the same day in Guatemala, the local time the expected date
// lines show.
Payload ticket(std::vector<Item> items = {}) {
    Payload p;
    p.document_type = "comanda";
    p.created_at = "2025-03-05T20:07:00Z";
    p.print.business_name = "Zelmorant";
    p.items = std::move(items);
    return p;
}

// The lines after the "DETALLE" heading.
Lines item_lines(const Payload& p, std::size_t width = 32) {
    auto all = lines_of(format(p, width));
    // The heading is centered, so it has a margin in front and only its end can be compared. The
    // first match wins, so a header text ending in the same word would cut the ticket too early.
    auto it = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.ends_with("DETALLE"); });
    EXPECT_NE(it, all.end());
    return it == all.end() ? Lines{} : Lines(it + 1, all.end());
}

// Name and modifier name are left at their struct defaults, and no server is given, so this also
// fixes the fallback texts "Artículo", "Modificador" and "Sin asignar".
TEST(ComandaFormat, WorkedExampleAt32And48) {
    Payload p;
    p.document_type = "comanda";
    p.created_at = "2025-03-05T20:07:00Z";
    p.print.business_name = "Zelmorant";
    Item item;
    item.quantity = 2;
    Modifier m;
    m.quantity = 0.5;
    item.modifiers.push_back(m);
    p.items.push_back(item);

    // At 32 the date takes 10 bytes and the time 5, so 17 spaces push the time to the right edge.
    // "DETALLE" leaves 25 free bytes and gets a margin of 12.
    EXPECT_EQ(format(p, 32), sp(11) +
                                 "Zelmorant\n"
                                 "Mesero: Sin asignar\n"
                                 "05/03/2025" +
                                 sp(17) + "14:07\n" + std::string(32, '=') + "\n" + sp(12) +
                                 "DETALLE\n"
                                 "2 x Artículo\n"
                                 "  + 0.5 x Modificador\n");
    // Only the margins, the gap and the rule grow with the paper: (48 - 9) / 2 is 19, (48 - 7) / 2
    // is 20, and 48 - 15 leaves 33 spaces before the time.
    EXPECT_EQ(format(p, 48), sp(19) +
                                 "Zelmorant\n"
                                 "Mesero: Sin asignar\n"
                                 "05/03/2025" +
                                 sp(33) + "14:07\n" + std::string(48, '=') + "\n" + sp(20) +
                                 "DETALLE\n"
                                 "2 x Artículo\n"
                                 "  + 0.5 x Modificador\n");
}

// Another document type gives an empty string, not an error, and the comparison is case-sensitive.
// A caller has to treat the empty result as nothing laid out.
TEST(ComandaFormat, OnlyComandaDocumentsAreLaidOut) {
    auto p = ticket();
    p.document_type = "factura";
    EXPECT_EQ(format(p, 32), "");
    p.document_type = "Comanda";
    EXPECT_EQ(format(p, 32), "");
}

TEST(ComandaFormat, WidthIsClampedTo24Through64) {
    // Each pair is the requested width and the one used. Both limits are included as they stand,
    // and values beyond them are pulled to the nearest limit, so 0 gives 24 and 100 gives 64.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 24},  {10, 24}, {24, 24}, {32, 32},
                                                         {48, 48}, {64, 64}, {100, 64}};
    for (auto [requested, used] : cases) {
        auto lines = lines_of(format(ticket(), requested));
        // The rule of equal signs spans the full width, so finding one of exactly this length
        // shows the width that was really used.
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(used, '=')), lines.end()) << requested;
    }
}

TEST(ComandaFormat, HeaderLines) {
    struct Case {
        const char* name;
        PrintContext print;
        Lines header;  // the lines before the date line
    };
    auto ctx = [](std::string business, std::optional<std::string> area, std::optional<std::string> table,
                  std::optional<std::string> server) {
        // The values are set by position: business, area, table, server. Three of them share a
        // type, so reordering those fields in PrintContext would still compile and silently swap
        // the texts.
        return PrintContext{std::move(business), std::move(area), std::move(table), std::move(server)};
    };
    // Blank texts count as missing: area and table then lose their line, while the server falls
    // back to "Sin asignar". "Area: Salon principal del" is 25 bytes and " segundo" would make 33,
    // so the line breaks there, and the rest starts at the margin without an indent.
    const Case cases[] = {
        {"no business name", ctx("", {}, {}, {}), {"Mesero: Sin asignar"}},
        {"blank business name", ctx(" \t" + kNbsp, {}, {}, {}), {"Mesero: Sin asignar"}},
        {"business name trimmed", ctx("  Bar  ", {}, {}, {}), {sp(14) + "Bar", "Mesero: Sin asignar"}},
        {"long business name",
         ctx("Restaurante El Buen Sabor de la Abuela", {}, {}, {}),
         {"Restaurante El Buen Sabor de la", sp(13) + "Abuela", "Mesero: Sin asignar"}},
        {"area, table and server",
         ctx("Bar", " Terraza ", "\t5\n", " Ana  Luisa "),
         {sp(14) + "Bar", "Area: Terraza", "Mesa: 5", "Mesero: Ana Luisa"}},
        {"empty and blank texts",
         ctx("Bar", "", " " + kIdeographicSpace, "  "),
         {sp(14) + "Bar", "Mesero: Sin asignar"}},
        {"long area wraps at the margin",
         ctx("", "Salon principal del segundo piso norte", {}, {}),
         {"Area: Salon principal del", "segundo piso norte", "Mesero: Sin asignar"}},
    };
    for (const auto& c : cases) {
        auto p = ticket();
        p.print = c.print;
        auto lines = lines_of(format(p, 32));
        // The date line ends the header, so everything before it is compared. This works because
        // ticket() dates the payload 5 March and no header text in the table starts with the same
        // digits.
        auto date =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("05/03"); });
        ASSERT_NE(date, lines.end()) << c.name;
        EXPECT_EQ(Lines(lines.begin(), date), c.header) << c.name;
    }
}

// Notes come before modifiers, and blank notes give no line. An empty name leaves just "2 x",
// without a trailing space and without the default name. Continuations of notes and modifiers are
// indented by two spaces, those of item names are not: "10 x Hamburguesa doble con" is 26 bytes, "
// tocino" would make 33, so it moves to the margin.
TEST(ComandaFormat, ItemNotesAndModifiers) {
    Item taco;
    taco.quantity = 3;
    taco.name = "Taco  al\tpastor";
    taco.notes = {"  sin cebolla ", "", " \t ", "con mucha salsa verde de la casa y limon"};
    taco.modifiers = {Modifier{1.5, "Queso"}, Modifier{1, ""},
                      Modifier{2, "Guacamole con totopos y pico de gallo extra"}};
    Item unnamed;
    unnamed.quantity = 2;
    unnamed.name = "";
    Item long_name;
    long_name.quantity = 10;
    long_name.name = "Hamburguesa doble con tocino y queso cheddar";
    EXPECT_EQ(item_lines(ticket({taco, unnamed, long_name})),
              (Lines{"3 x Taco al pastor", "  - sin cebolla", "  - con mucha salsa verde de la", "  casa y limon",
                     "  + 1.5 x Queso", "  + 1 x", "  + 2 x Guacamole con totopos y", "  pico de gallo extra", "2 x",
                     "10 x Hamburguesa doble con", "tocino y queso cheddar"}));
}

TEST(ComandaFormat, QuantityText) {
    // Whole numbers print as signed 64-bit integers and stop at the ends of that range, so 1e20
    // and infinity both give 9223372036854775807. 9223372036854774784 is the largest double below
    // 2^63 and still prints exactly. Fractions use the shortest digits that read back as the same
    // double, without an exponent, and negative zero loses its sign.
    const std::pair<double, const char*> cases[] = {
        {2, "2"},
        {2.0, "2"},
        {-1, "-1"},
        {-3, "-3"},
        {0, "0"},
        {-0.0, "0"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {0.0000001, "0.0000001"},
        {0.30000000000000004, "0.30000000000000004"},
        {123456789.125, "123456789.125"},
        {1e15 + 0.5, "1000000000000000.5"},
        {1e20, "9223372036854775807"},
        {-1e20, "-9223372036854775808"},
        {9223372036854775808.0, "9223372036854775807"},
        {9223372036854774784.0, "9223372036854774784"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {std::numeric_limits<double>::infinity(), "9223372036854775807"},
    };
    for (auto [q, text] : cases) EXPECT_EQ(quantity_text(q), text) << q;
}

// The offset has to come from the zone's history, not from a fixed UTC-6: some dates in 1974, 1991
// and 2006 fall at UTC-5. Seconds are cut, not rounded, so 20:07:59.999999 still prints as 14:07.
TEST(ComandaFormat, DateLineInGuatemala) {
    struct Case {
        const char* created_at;
        std::optional<std::string> line;  // at width 32
    };
    auto at = [](const char* date, const char* time) { return std::string(date) + sp(17) + time; };
    // The 2006 rows sit on both sides of each change. At 06:00 UTC on 30 April local midnight is
    // skipped and the clock shows 01:00; at 05:00 UTC on 1 October midnight goes back to 23:00, so
    // the date stays 30 September. A text without an offset is rejected, because its instant is
    // unknown.
    const Case cases[] = {
        {"2025-03-05T20:07:00Z", at("05/03/2025", "14:07")},
        {"2025-03-05T14:07:00-06:00", at("05/03/2025", "14:07")},
        {"2025-03-06T01:37:00+05:30", at("05/03/2025", "14:07")},
        {"2025-03-05t20:07:00z", at("05/03/2025", "14:07")},
        {"2025-03-05T20:07:59.999999Z", at("05/03/2025", "14:07")},
        // Around local midnight and the new year.
        {"2025-03-06T05:59:59Z", at("05/03/2025", "23:59")},
        {"2025-03-06T06:00:00Z", at("06/03/2025", "00:00")},
        {"2025-01-01T05:30:00Z", at("31/12/2024", "23:30")},
        {"2024-03-01T05:00:00Z", at("29/02/2024", "23:00")},
        // Daylight saving time of 2006 (UTC-5 from 30 April to 1 October).
        {"2006-04-30T05:59:00Z", at("29/04/2006", "23:59")},
        {"2006-04-30T06:00:00Z", at("30/04/2006", "01:00")},
        {"2006-07-15T12:00:00Z", at("15/07/2006", "07:00")},
        {"2006-09-30T23:30:00-05:00", at("30/09/2006", "23:30")},
        {"2006-10-01T04:59:00Z", at("30/09/2006", "23:59")},
        {"2006-10-01T05:00:00Z", at("30/09/2006", "23:00")},
        {"2006-10-01T12:00:00Z", at("01/10/2006", "06:00")},
        // Earlier periods of the zone.
        {"1991-06-01T12:00:00Z", at("01/06/1991", "07:00")},
        {"1983-12-01T12:00:00Z", at("01/12/1983", "06:00")},
        {"1974-01-10T03:00:00Z", at("09/01/1974", "22:00")},
        // Unreadable texts give no line.
        {"", std::nullopt},
        {"2025-03-05", std::nullopt},
        {"2025-03-05T20:07:00", std::nullopt},
        {"05/03/2025 14:07", std::nullopt},
        {"2025-02-30T10:00:00Z", std::nullopt},
        {"2025-03-05T25:00:00Z", std::nullopt},
        {"ayer", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(date_line(c.created_at, 32), c.line) << c.created_at;
    EXPECT_EQ(date_line("2025-03-05T20:07:00Z", 48), "05/03/2025" + sp(33) + "14:07");
}

TEST(ComandaFormat, UnreadableDateOnlyDropsItsLine) {
    auto good = lines_of(format(ticket(), 32));
    auto p = ticket();
    p.created_at = "not a date";
    auto bad = lines_of(format(p, 32));
    ASSERT_EQ(bad.size() + 1, good.size());
    // The date is the third line, after the business name and the server, so its index is 2.
    // Adding an area or table to ticket() would move it.
    good.erase(good.begin() + 2);
    EXPECT_EQ(bad, good);
}

struct WrapCase {
    std::size_t width;
    std::string text;
    Lines lines;
};

// Words are joined while the line still fits: "aaaa bbbb" fills width 9 exactly, and three
// two-byte letters with two spaces fill 8. A word longer than the width starts on a new line and
// is cut between characters, never inside one, so "x" and 16 two-byte letters break after 31
// bytes. Its remainder stays open for the next word, as in "aaaaaaaa xyz".
TEST(ComandaWrap, Table) {
    const WrapCase cases[] = {
        {32, "", {}},
        {32, " \t\r\n ", {}},
        {32, kNbsp + kIdeographicSpace, {}},
        {32, "uno  dos\tTres\ncuatro", {"uno dos Tres cuatro"}},
        {32, "\tPollo\t\tasado\t", {"Pollo asado"}},
        {32, "uno" + kNbsp + "dos" + kNarrowNbsp + "tres" + kIdeographicSpace + "cuatro", {"uno dos tres cuatro"}},
        {32, "uno" + kZeroWidthSpace + "dos", {"uno" + kZeroWidthSpace + "dos"}},
        {10, "aaaa bbbb cccc", {"aaaa bbbb", "cccc"}},
        {9, "aaaa bbbb", {"aaaa bbbb"}},
        {8, kE + " " + kE + " " + kE + " " + kE, {kE + " " + kE + " " + kE, kE}},
        // A word of 40 letters: 32, then the rest, which the next word joins.
        {32, std::string(40, 'a') + " xyz", {std::string(32, 'a'), "aaaaaaaa xyz"}},
        {32, "ab " + std::string(70, 'b') + " c", {"ab", std::string(32, 'b'), std::string(32, 'b'), "bbbbbb c"}},
        {32, std::string(32, 'a'), {std::string(32, 'a')}},
        {32, std::string(64, 'a'), {std::string(32, 'a'), std::string(32, 'a')}},
        // One letter and 16 two-byte letters: cut after 31 bytes.
        {32, "x" + rep(kE, 16), {"x" + rep(kE, 15), kE}},
        {32, rep(kE, 16) + "x", {rep(kE, 16), "x"}},
        {32, rep(kPizza, 9), {rep(kPizza, 8), kPizza}},
        {32, "a" + rep(kPizza, 8) + " b", {"a" + rep(kPizza, 7), kPizza + " b"}},
        {32, "Sopa " + kPizza + kPizza, {"Sopa " + kPizza + kPizza}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.lines) << c.width << " '" << c.text << "'";
}

TEST(ComandaWrap, CenteredAndWrapped) {
    struct Case {
        std::string text;
        Lines lines;
    };
    // Each wrapped line is centered by itself: 36 letters give a full line without margin, then
    // four letters after (32 - 4) / 2 = 14 spaces. A single free byte, as with 31 letters, rounds
    // down to no margin.
    const Case centred[] = {
        {"Artículo", {sp(11) + "Artículo"}},
        {"DETALLE", {sp(12) + "DETALLE"}},
        {"  Zelmorant\t", {sp(11) + "Zelmorant"}},
        {kPizza, {sp(14) + kPizza}},
        {std::string(31, 'a'), {std::string(31, 'a')}},
        {std::string(32, 'a'), {std::string(32, 'a')}},
        {std::string(36, 'a'), {std::string(32, 'a'), sp(14) + "aaaa"}},
        {" \t ", {}},
    };
    for (const auto& c : centred) {
        // The entry already in the vector shows that centered appends and leaves earlier lines
        // alone, even when a blank text adds nothing.
        Lines out{"before"};
        centered(out, c.text, 32);
        Lines expected{"before"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(out, expected) << c.text;
    }

    Lines out;
    // The indent counts towards the width, so the long word is cut after 30 letters, not 32. It
    // does not fit beside the dash, which therefore stays alone on the first line.
    wrapped(out, "  - " + std::string(35, 'n') + " fin ", 32, "  ");
    EXPECT_EQ(out, (Lines{"  -", "  " + std::string(30, 'n'), "  nnnnn fin"}));
    out.clear();
    wrapped(out, " 2 x " + std::string(35, 'n'), 32, "");
    EXPECT_EQ(out, (Lines{"2 x", std::string(32, 'n'), "nnn"}));
    out.clear();
    // A blank text adds no line at all, not even one that holds just the indent.
    wrapped(out, "\t", 32, "  ");
    EXPECT_TRUE(out.empty());
}

TEST(ComandaFormat, EveryLineFitsTheWidth) {
    std::vector<Item> items;
    // The mix covers words too long for every tested width, multi-byte letters that do not divide
    // evenly into odd widths, and two entries that are only white space.
    const std::string words[] = {
        "Pollo", kE + kE + kE, kPizza + kPizza + kPizza, std::string(70, 'w'), rep(kE, 40), "x" + rep(kPizza, 20), "\t",
        kNbsp,   "Artículo"};
    for (int i = 0; i < 30; ++i) {
        Item item;
        item.quantity = i % 3 == 0 ? 0.1 * i : i;
        // An Item starts with a default name, which would otherwise come before the words added
        // here.
        item.name.clear();
        for (int k = 0; k <= i % 7; ++k) item.name += words[(i + k) % 9] + (k % 2 ? " " : "  ");
        item.notes = {words[i % 9] + " " + words[(i + 4) % 9], words[(i + 2) % 9]};
        item.modifiers = {Modifier{1e-7 * i, words[(i + 5) % 9] + words[(i + 3) % 9]}};
        items.push_back(item);
    }
    auto p = ticket(items);
    p.print = PrintContext{rep(kPizza + " ", 30), words[3], words[4], words[5]};
    // All these widths lie within 24 to 64, so none is clamped and each line can be held to w
    // itself. The odd ones force cuts where two-byte and four-byte characters do not fill the
    // line.
    for (std::size_t w : {24u, 25u, 31u, 32u, 33u, 47u, 48u, 64u}) {
        auto text = format(p, w);
        ASSERT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << w;
        for (const auto& line : lines_of(text)) {
            EXPECT_LE(line.size(), w) << w << " '" << line << "'";
            EXPECT_FALSE(line.empty()) << w;
            // A cut inside a multi-byte character would leave a broken sequence at the end of one
            // line and the start of the next.
            EXPECT_TRUE(text::is_valid_utf8(line)) << w << " '" << line << "'";
            EXPECT_EQ(text::trim_end(line), line) << w;
        }
    }
}

}  // namespace
}  // namespace zelmorant::comanda
