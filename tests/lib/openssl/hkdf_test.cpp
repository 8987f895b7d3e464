/*
 * Derives 42 bytes from one input key with each pairing of four salts and two infos that must all
 * count as empty, and expects the same output.
 */
#include "lib/openssl/hkdf.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace zelmorant::openssl {
namespace {

// RFC 5869 test case 3: zero-length salt and info.
TEST(Hkdf, EmptySaltAndInfoInEveryForm) {
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    const std::string okm = "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
    // An empty vector with reserved storage gives a zero-length span whose pointer is not null,
    // unlike a default span.
    std::vector<std::uint8_t> reserved;
    reserved.reserve(16);
    const std::vector<std::uint8_t> zeros(32, 0);  // an empty salt means HashLen zero bytes
    const std::span<const std::uint8_t> salts[] = {{}, std::span<const std::uint8_t>(), reserved, zeros};
    for (auto salt : salts)
        for (auto info : {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(reserved)}) {
            auto out = hkdf_sha256(salt, ikm, info, 42);
            ASSERT_TRUE(out) << out.error().chain_text();
            EXPECT_EQ(encoding::hex_lower(std::span<const std::uint8_t>(out->data(), out->size())), okm);
        }
}

}  // namespace
}  // namespace zelmorant::openssl
