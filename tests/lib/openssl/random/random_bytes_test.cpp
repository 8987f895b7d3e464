#include "lib/openssl/random/random_bytes.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zelmorant::openssl {
namespace {

TEST(RandomBytes, FillsTheWholeBufferAnew) {
    EXPECT_TRUE(random_bytes({}));

    // Zero-filled first: a part left unfilled would stay zero. 4096 random
    // bytes hold about 16 zeros; 128 of them would be a fault, not chance.
    std::vector<std::uint8_t> buffer(4096, 0);
    ASSERT_TRUE(random_bytes(buffer));
    EXPECT_LT(std::count(buffer.begin(), buffer.end(), 0), 128);

    std::array<std::uint8_t, 32> first{}, second{};
    ASSERT_TRUE(random_bytes(first));
    ASSERT_TRUE(random_bytes(second));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace zelmorant::openssl
