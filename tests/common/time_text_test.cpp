/*
 * Pins down the text that time formatting writes and parsing accepts, to the nanosecond and at
 * both ends of the 64-bit range, then how the text helpers treat Unicode white space and malformed
 * UTF-8. Most expected instants are built from counts since the epoch, not by the parser, so a
 * parsing error cannot cancel itself out. Round trips then tie formatter and parser together.
 */
#include <limits>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/time.hpp"

namespace zelmorant {
namespace {

using namespace std::chrono;

// The sum is a 64-bit count of nanoseconds, so unix_s must stay within about 9.2 billion either
// side of zero.
time::SystemTime at(std::int64_t unix_s, std::int64_t ns = 0) {
    return time::SystemTime{seconds{unix_s}} + nanoseconds{ns};
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms gives .120,
// not .12, and 1 ns needs all nine.
TEST(Rfc3339, FormatUsesFewestExactFractionDigits) {
    const std::int64_t t = 1700000000;  // 2023-11-14T22:13:20Z
    EXPECT_EQ(time::format_rfc3339(at(t)), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(time::format_rfc3339(at(t, 120'000'000)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(time::format_rfc3339(at(t, 123'456'000)), "2023-11-14T22:13:20.123456+00:00");
    EXPECT_EQ(time::format_rfc3339(at(t, 123'456'789)), "2023-11-14T22:13:20.123456789+00:00");
    EXPECT_EQ(time::format_rfc3339(at(t, 1)), "2023-11-14T22:13:20.000000001+00:00");
    EXPECT_EQ(time::format_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
    // This form has six digits and a Z: 5,000 ns are 5 microseconds, hence .000005.
    EXPECT_EQ(time::format_rfc3339_micros_z(at(t, 5'000)), "2023-11-14T22:13:20.000005Z");
    EXPECT_EQ(time::format_utc_date(at(t)), "2023-11-14");
}

TEST(Rfc3339, ParseOffsetsZuluAndFractions) {
    const std::int64_t t = 1700000000;
    struct Case {
        std::string text;
        std::optional<time::SystemTime> expected;
    };
    // The offset is subtracted from the local time: 03:43:20 at +05:30 is 22:13:20 on the day
    // before. Text without an offset is refused, since it names no single instant.
    const std::vector<Case> cases = {
        {"2023-11-14T22:13:20Z", at(t)},
        {"2023-11-14T22:13:20z", at(t)},
        {"2023-11-14t22:13:20+00:00", at(t)},
        {"2023-11-14 22:13:20+00:00", at(t)},
        {"2023-11-14T16:13:20-06:00", at(t)},
        {"2023-11-15T03:43:20+05:30", at(t)},
        {"2023-11-14T22:13:20.5Z", at(t, 500'000'000)},
        {"2023-11-14T22:13:20.123456789123Z", at(t, 123'456'789)},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"2023-02-30T22:13:20Z", std::nullopt},
        {"2023-11-14T24:13:20Z", std::nullopt},
        {"2023-11-14T22:13:20+0600", std::nullopt},
        {"2023-11-14T22:13:20Z ", std::nullopt},
        {"2023-11-14", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(time::parse_rfc3339(c.text), c.expected) << c.text;
    // what we format, we read back
    auto now = time::now();
    // Equality is exact, so neither direction may lose a nanosecond of the current time.
    EXPECT_EQ(time::parse_rfc3339(time::format_rfc3339(now)), now);
}

TEST(Rfc3339, DatesOutsideTheRepresentableRangeDoNotRead) {
    using time::SystemTime;
    const auto lowest = SystemTime{std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()}};
    const auto highest = SystemTime{std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::max()}};
    // The range applies to the instant after the offset, not to the local time as written:
    // 2262-04-12T00:00:00 reads at +00:13, where it is 23:47:00 the day before, 16.854775807 s
    // below the highest value, but not at Z. One nanosecond outside either end gives nullopt
    // instead of a wrapped value.
    const std::vector<std::pair<std::string, std::optional<SystemTime>>> cases = {
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"1500-01-01T00:00:00Z", std::nullopt},
        {"1677-01-01T00:00:00Z", std::nullopt},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"1677-09-21T00:12:43.145224192Z", lowest},
        {"1677-09-20T18:12:43.145224192-06:00", lowest},
        {"2262-04-11T23:47:16.854775807Z", highest},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-12T00:00:00+00:13", highest - std::chrono::nanoseconds(854775807) - std::chrono::seconds(16)},
        {"2262-04-12T00:00:00Z", std::nullopt},
        {"2300-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:60.999999999Z", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(time::parse_rfc3339(text), expected) << text;
    // The ends of the range format and read back.
    EXPECT_EQ(time::format_rfc3339(lowest), "1677-09-21T00:12:43.145224192+00:00");
    EXPECT_EQ(time::format_rfc3339(highest), "2262-04-11T23:47:16.854775807+00:00");
    EXPECT_EQ(time::format_rfc3339(lowest + std::chrono::nanoseconds(1)), "1677-09-21T00:12:43.145224193+00:00");
    EXPECT_EQ(time::format_rfc3339_micros_z(lowest), "1677-09-21T00:12:43.145224Z");
    EXPECT_EQ(time::format_utc_date(lowest), "1677-09-21");
    // Times before the epoch need seconds rounded down: -1 ns is second -1 plus 999,999,999 ns.
    // Rounding toward zero would leave second 0 and a negative fraction.
    EXPECT_EQ(time::format_rfc3339(time::SystemTime{} - std::chrono::nanoseconds(1)),
              "1969-12-31T23:59:59.999999999+00:00");
}

TEST(UnicodeText, TrimAndSplitOnWhiteSpace) {
    // Each of these takes several bytes in UTF-8, so trimming has to recognise whole characters,
    // not single bytes.
    const std::string nbsp = "\u00a0", ideo = "\u3000", em = "\u2003", nel = "\u0085";
    EXPECT_EQ(text::trim(" \t" + nbsp + "año" + ideo + "\n"), "año");
    EXPECT_EQ(text::trim(em + nel), "");
    EXPECT_EQ(text::trim("\u200b x \u200b"), "\u200b x \u200b");  // zero width space is not white space
    EXPECT_EQ(text::trim_start("  a "), "a ");
    EXPECT_EQ(text::trim_end("  a "), "  a");
    const std::string sentence = "uno" + nbsp + "dos\t\ttrés " + em + "🍕 ";
    // The words are views into sentence, which must outlive them. A run of mixed white space
    // separates once and yields no empty words.
    auto words = text::split_white_space(sentence);
    EXPECT_EQ(words, (std::vector<std::string_view>{"uno", "dos", "trés", "🍕"}));
    EXPECT_TRUE(text::split_white_space(" \t ").empty());
    // invalid bytes stay inside words and are never trimmed
    EXPECT_EQ(text::trim(" \xff "), "\xff");
    // The stray lead byte must not swallow the space after it, or the two words would become one.
    EXPECT_EQ(text::split_white_space("a\xc2 b").size(), 2u);
}

TEST(UnicodeText, Utf8Decoding) {
    EXPECT_TRUE(text::is_valid_utf8("año 🍕"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
    std::string s = "é";
    EXPECT_TRUE(text::is_char_boundary(s, 0));
    // The letter takes two bytes, so index 1 falls inside it, while index 2, the end of the
    // string, counts as a boundary.
    EXPECT_FALSE(text::is_char_boundary(s, 1));
    EXPECT_TRUE(text::is_char_boundary(s, 2));
}

}  // namespace
}  // namespace zelmorant
