/*
 * Encodes lists of actions and compares the whole output with bytes written out by hand, so an
 * extra, missing or misplaced byte fails. Expected bytes either include the initialise command
 * that starts every encoding or get it from with_prefix. The failure test calls encode directly,
 * because encode_ok treats an error as a test failure.
 */
#include "escpos/encoder.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "test_images.hpp"

namespace zelmorant::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes its own copy, so the caller's table row stays unchanged.
Bytes with_prefix(Bytes body) {
    body.insert(body.begin(), {0x1B, 0x40});
    return body;
}

// A failed encode is reported here and gives empty Bytes, which match no expectation because even
// an empty list encodes to two bytes.
Bytes encode_ok(const std::vector<Action>& actions) {
    auto r = encode(actions);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Bytes{};
}

TEST(EscposEncode, EmptyListIsTheInitialiseCommandAlone) {
    EXPECT_EQ(encode_ok({}), (Bytes{0x1B, 0x40}));
}

TEST(EscposEncode, EachActionAppendsItsBytes) {
    struct Case {
        const char* name;
        Action action;
        Bytes bytes;
    };
    // Text gains an LF only when it does not already end in one. Feed sends one LF for 0 or no
    // value and at most ten, so 255 gives 10. Align needs an exact lower-case name; other strings
    // give left.
    const Case cases[] = {
        {"begin", Begin{}, {0x1B, 0x40}},
        {"text", Text{"Hola"}, {'H', 'o', 'l', 'a', 0x0A}},
        {"text ending in LF", Text{"Hola\n"}, {'H', 'o', 'l', 'a', 0x0A}},
        {"empty text", Text{""}, {0x0A}},
        {"text with two LF", Text{"a\n\n"}, {'a', 0x0A, 0x0A}},
        {"text keeps UTF-8", Text{"Artículo"}, {'A', 'r', 't', 0xC3, 0xAD, 'c', 'u', 'l', 'o', 0x0A}},
        {"text keeps CR, tab, controls", Text{"a\r\tb\x1b"}, {'a', 0x0D, 0x09, 'b', 0x1B, 0x0A}},
        {"text ending in CR", Text{"a\r"}, {'a', 0x0D, 0x0A}},
        {"feed absent", Feed{}, {0x0A}},
        {"feed 0", Feed{0}, {0x0A}},
        {"feed 3", Feed{3}, {0x0A, 0x0A, 0x0A}},
        {"feed 9", Feed{9}, Bytes(9, 0x0A)},
        {"feed 10", Feed{10}, Bytes(10, 0x0A)},
        {"feed 255", Feed{255}, Bytes(10, 0x0A)},
        {"cut", Cut{}, {0x1D, 0x56, 0x00}},
        {"feed cut paper", FeedCutPaper{}, {0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00}},
        {"align center", Align{"center"}, {0x1B, 0x61, 0x01}},
        {"align right", Align{"right"}, {0x1B, 0x61, 0x02}},
        {"align left", Align{"left"}, {0x1B, 0x61, 0x00}},
        {"align CENTER", Align{"CENTER"}, {0x1B, 0x61, 0x00}},
        {"align empty", Align{""}, {0x1B, 0x61, 0x00}},
        {"align center with blank", Align{"center "}, {0x1B, 0x61, 0x00}},
        {"bold", Bold{}, {0x1B, 0x45, 0x01}},
        {"clear formatting", ClearFormatting{}, {0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_ok({c.action}), with_prefix(c.bytes)) << c.name;
}

TEST(EscposEncode, ConcatenatesActionsInOrder) {
    const std::vector<Action> actions{Begin{},           Align{"center"}, Bold{}, Text{"TOTAL"},
                                      ClearFormatting{}, Feed{2},         Cut{}};
    // The initialise command appears twice: once from the encoder, once from Begin.
    Bytes expected{0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 'T',  'O',  'T', 'A',
                   'L',  0x0A, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
    EXPECT_EQ(encode_ok(actions), expected);
}

TEST(EscposEncode, ImageBlockIsAppendedInPlace) {
    auto file = testing::grey_png(9, 2, [](int, int) { return 0; });
    const std::vector<Action> actions{Text{"a"}, Image{testing::base64(file)}, Cut{}};
    // Nine columns need two bytes a row: eight black pixels fill 0xFF and the ninth sets the top
    // bit, 0x80. No LF separates the raster from the cut.
    Bytes expected{0x1B, 0x40, 'a', 0x0A, 0x1D, 0x76, 0x30, 0x00, 2, 0, 2, 0, 0xFF, 0x80, 0xFF, 0x80, 0x1D, 0x56, 0x00};
    EXPECT_EQ(encode_ok(actions), expected);
}

TEST(EscposEncode, FailingImageFailsTheWholeList) {
    auto good = testing::base64(testing::grey_png(8, 1, [](int, int) { return 0; }));
    // Valid actions stand on both sides of the bad image, so neither earlier output nor later
    // actions may rescue the list.
    const std::vector<Action> actions{Text{"before"}, Image{good}, Image{"not base64!"}, Text{"after"}};
    auto r = encode(actions);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid image base64");
}

}  // namespace
}  // namespace zelmorant::escpos
