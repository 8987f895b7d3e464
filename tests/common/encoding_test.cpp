/*
 * Pins the text forms of base64, base64url and UUIDs with round trips and with lists of inputs
 * that must be refused. The encoders are compared with literal texts and not only with their
 * decoders, so a mistake made in both directions still shows. A refused input gives a result that
 * tests false, and the loops print the text in question when a check fails.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/encoding.hpp"
#include "common/uuid.hpp"

namespace zelmorant {
namespace {

using encoding::bytes_of;

std::string text_of(const encoding::Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Base64, StandardRoundTripsAndRejectsNonCanonical) {
    // The lengths cover every remainder of three: "f" leaves one byte and needs two pads, "fo"
    // leaves two and needs one, "foo" none. The last pair yields both + and /.
    const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                      {"f", "Zg=="},
                                                                      {"fo", "Zm8="},
                                                                      {"foo", "Zm9v"},
                                                                      {"foob", "Zm9vYg=="},
                                                                      {"fooba", "Zm9vYmE="},
                                                                      {"foobar", "Zm9vYmFy"},
                                                                      {"\xfb\xff", "+/8="}};
    for (const auto& [plain, enc] : vectors) {
        EXPECT_EQ(encoding::base64_encode(bytes_of(plain)), enc);
        auto d = encoding::base64_decode(enc);
        ASSERT_TRUE(d) << enc;
        EXPECT_EQ(text_of(*d), plain);
    }
    // "Zh==" has the right shape, but h is 33 (100001), and its low four bits belong to no byte;
    // only "Zg==" with zeros there is canonical. "Zm9=" fails in the same way on its last two
    // bits.
    for (const char* bad :
         {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-_8=", "Z===", "====", "Zm=v", "Zg==Zg=="})
        EXPECT_FALSE(encoding::base64_decode(bad)) << bad;
}

TEST(Base64Url, UnpaddedStrict) {
    std::string raw = "\xfb\xff\xfe";
    EXPECT_EQ(encoding::base64url_encode(bytes_of(raw)), "-__-");
    EXPECT_EQ(text_of(*encoding::base64url_decode("-__-")), raw);
    // Thirty bytes give 40 characters and the two left over give 3, with no pad after them.
    EXPECT_EQ(encoding::base64url_encode(bytes_of(std::string(32, 'x'))).size(), 43u);
    // A lone "Z" carries six bits, too few for a byte.
    for (const char* bad : {"Zg==", "Zg=", "+/8", "Z", "Zh", "Zm9", "Zm9v "})
        EXPECT_FALSE(encoding::base64url_decode(bad)) << bad;
    EXPECT_TRUE(encoding::base64url_decode("Zg"));
    EXPECT_TRUE(encoding::base64url_decode("Zm8"));
}

TEST(UuidTest, ParsesAcceptedForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const std::string& form :
         {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
          std::string("67e5504410b1426f9247bb680e5fe0c8"), std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
          std::string("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
        auto u = Uuid::parse(form);
        ASSERT_TRUE(u) << form;
        EXPECT_EQ(u->to_string(), canonical);
    }
    for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                            "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8",
                            "67e55044-10b1-426f-9247-bb680e5fe0c8 "})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(UuidTest, NewV4HasVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = Uuid::new_v4();
        // The version is the high half of byte 6, and the variant is the top two bits of byte 8,
        // binary 10.
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        EXPECT_EQ(u.bytes()[8] >> 6, 2);
        auto text = u.to_string();
        EXPECT_EQ(text.size(), 36u);
        EXPECT_EQ(Uuid::parse(text)->to_string(), text);
        seen.insert(text);
    }
    // The set drops repeats, so a full count means no two ids were equal.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zelmorant
