/*
 * Compares the test page byte for byte with a copy assembled here from its ESC/POS commands, for
 * several paper widths. The width changes nothing but the length of the ruled line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station_commands/base/test_page.hpp"

namespace zelmorant::station_commands {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> expected_page(std::size_t rule) {
    // Kept apart from the letters that follow: in "\x1bE" the E would be read as another hex
    // digit. The zero bytes are built as std::string(1, '\0') because a literal would end at the
    // zero.
    const std::string esc = "\x1b", gs = "\x1d";
    std::string page = esc + "@" + esc + "@" + esc + "a\x01" + esc + "E\x01" + "Zelmorant Station\n" + esc + "E" +
                       std::string(1, '\0') + esc + "a" + std::string(1, '\0') + "Impresora lista para usar\n" +
                       std::string(rule, '=') + "\n" + "\n\n\n\n" + gs + "V" + std::string(1, '\0');
    return bytes_of(page);
}

TEST(TestPage, RuleWidthFollowsOnlyEightyMillimetres) {
    struct Case {
        std::optional<std::uint64_t> width;
        std::size_t rule;
        std::size_t length;
    };
    // The page has 68 bytes besides the rule, so 68 + 48 = 116 for width 80 and 68 + 32 = 100
    // otherwise. 81 and 800 show that the match is exact, not a threshold.
    const std::vector<Case> cases{
        {80, 48, 116}, {std::nullopt, 32, 100}, {58, 32, 100}, {0, 32, 100}, {81, 32, 100}, {800, 32, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width ? std::to_string(*c.width) : "none");
        auto page = test_bytes(c.width);
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_EQ(page->size(), c.length);
        EXPECT_EQ(*page, expected_page(c.rule));
    }
}

TEST(TestPage, SameWidthGivesSameBytes) {
    EXPECT_EQ(*test_bytes(80), *test_bytes(80));
    EXPECT_EQ(*test_bytes(std::nullopt), *test_bytes(58));
}

}  // namespace
}  // namespace zelmorant::station_commands
