/*
 * Checks sha256 against known digests, passing each message once as text and once as bytes. The
 * text result is compared with the expected hex and the byte result with the text result.
 */
#include "lib/openssl/digest.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace zelmorant::openssl {
namespace {

// FIPS 180-4 examples, through both forms of the call.
TEST(Sha256, KnownAnswers) {
    // The 56-byte message takes two blocks: with one padding byte and the 8-byte length it exceeds
    // 64 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto from_text = sha256(text);
        ASSERT_TRUE(from_text) << from_text.error().chain_text();
        EXPECT_EQ(encoding::hex_lower(*from_text), expected);
        auto from_bytes = sha256(encoding::bytes_of(text));
        ASSERT_TRUE(from_bytes) << from_bytes.error().chain_text();
        EXPECT_EQ(*from_bytes, *from_text);
    }
}

}  // namespace
}  // namespace zelmorant::openssl
