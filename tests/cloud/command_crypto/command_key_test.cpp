/*
 * Checks how the station's P-256 command key is created, validated, read and shared between
 * threads. Each test installs a scripted key store, puts a scalar or a failure into it and then
 * asks for the key through the blocking functions. The store's write count tells reuse from
 * replacement, and a Python implementation confirms that a returned point belongs to the stored
 * scalar. The store must be installed first, since setting an entry and reading the key both go to
 * whichever store is installed at that moment.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/encoding.hpp"
#include "credentials/credentials.hpp"
#include "python_sealer.hpp"
#include "scripted_store.hpp"

namespace zelmorant::command_crypto {
namespace {

using testing::install_scripted_store;

// The order n of the P-256 group, big-endian.
const std::string kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Expects an even number of digits, two per byte: 62 zeros followed by "01" give 31 zero bytes and
// a final 0x01. An odd last digit would become a byte of its own, and text that is not hex makes
// std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Encodes without checking length or range, so tests can also store scalars that are no valid
// keys.
std::string stored_text(std::vector<std::uint8_t> bytes) {
    return encoding::base64url_encode(bytes);
}

TEST(CommandKey, CreatedOnFirstUseStoredAndReused) {
    auto store = install_scripted_store();
    auto first = public_key_blocking();
    ASSERT_TRUE(first) << first.error().message();
    // The 65 bytes of an uncompressed point take 87 characters in unpadded base64url (520 bits at
    // 6 per character, rounded up); the 32-byte scalar below takes 43.
    EXPECT_EQ(first->size(), 87u);
    EXPECT_EQ(store->writes, 1);

    auto stored = credentials::get_blocking(kCommandKeyAccount);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 43u);
    auto scalar = encoding::base64url_decode(*stored);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->size(), 32u);

    auto second = public_key_blocking();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(store->writes, 1);  // not cached, but never replaced

    auto point = encoding::base64url_decode(*first);
    ASSERT_TRUE(point);
    ASSERT_EQ(point->size(), 65u);
    // 0x04 marks the uncompressed form: x and y follow with 32 bytes each, which makes up the 65.
    EXPECT_EQ((*point)[0], 0x04);

    // An independent implementation loads the point and finds it belongs to
    // the stored scalar.
    EXPECT_TRUE(testing::python_public_key_matches(*first, *stored));
}

TEST(CommandKey, KeyDeletedByResetIsReplaced) {
    install_scripted_store();
    auto first = public_key_blocking();
    ASSERT_TRUE(first);
    // With the entry gone, the next call must create a new key and not return a remembered one.
    ASSERT_TRUE(credentials::delete_blocking(kCommandKeyAccount));
    auto second = public_key_blocking();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
}

TEST(CommandKey, StoredValuesThatAreNotKeys) {
    struct Case {
        std::string name;
        std::string stored;
        std::string error;
    };
    const auto n = from_hex(kOrderHex);
    auto n_minus_1 = n;
    // The order ends in 0x51, so subtracting or adding one changes the last byte alone, to 0x50 or
    // 0x52, with no borrow or carry.
    n_minus_1.back() -= 1;
    auto n_plus_1 = n;
    n_plus_1.back() += 1;
    // The encoding is checked before the scalar. 43 characters carry 258 bits, two more than 32
    // bytes need, and a final "B" sets one of these spare bits, so it fails as base64url. Empty
    // text decodes to no bytes and then fails as a key: an empty entry does not count as an absent
    // one, which would be filled with a new key.
    const std::vector<Case> cases = {
        {"trailing padding", stored_text(std::vector<std::uint8_t>(32, 0x01)) + "=", "invalid base64url"},
        {"standard alphabet", std::string(42, 'A') + "+", "invalid base64url"},
        {"non-zero trailing bits", std::string(42, 'A') + "B", "invalid base64url"},
        {"32 zero bytes", stored_text(std::vector<std::uint8_t>(32, 0)), "invalid command private key"},
        {"the group order", stored_text(n), "invalid command private key"},
        {"order plus one", stored_text(n_plus_1), "invalid command private key"},
        {"all ones", stored_text(std::vector<std::uint8_t>(32, 0xff)), "invalid command private key"},
        {"31 bytes", stored_text(std::vector<std::uint8_t>(31, 0x11)), "invalid command private key"},
        {"33 bytes", stored_text(std::vector<std::uint8_t>(33, 0x01)), "invalid command private key"},
        {"empty", "", "invalid command private key"},
    };
    for (const auto& c : cases) {
        auto store = install_scripted_store();
        ASSERT_TRUE(credentials::set_blocking(kCommandKeyAccount, c.stored));
        // Clears the count left by the line above, so that the zero expected later covers the key
        // calls alone.
        store->writes = 0;
        // The second round shows that a failed call changes nothing for the next one.
        for (int call = 0; call < 2; ++call) {
            auto key = public_key_blocking();
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().message(), c.error) << c.name;
            auto secret = secret_key_blocking();
            ASSERT_FALSE(secret) << c.name;
            EXPECT_EQ(secret.error().message(), c.error) << c.name;
        }
        // A stored value is never replaced by the station itself.
        EXPECT_EQ(store->writes, 0) << c.name;
        EXPECT_EQ(*credentials::get_blocking(kCommandKeyAccount), c.stored) << c.name;
    }

    // The extremes of the range are keys.
    for (auto scalar : {n_minus_1, from_hex(std::string(62, '0') + "01")}) {
        // 1 and n - 1 are the lowest and highest valid scalars; their outer neighbours, 0 and n,
        // are refused above.
        install_scripted_store();
        ASSERT_TRUE(credentials::set_blocking(kCommandKeyAccount, stored_text(scalar)));
        auto key = public_key_blocking();
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_TRUE(testing::python_public_key_matches(*key, stored_text(scalar)));
    }
}

TEST(CommandKey, KnownScalarGivesItsPoint) {
    // d = 1: the public point is the group's generator.
    install_scripted_store();
    ASSERT_TRUE(credentials::set_blocking(kCommandKeyAccount, stored_text(from_hex(std::string(62, '0') + "01"))));
    auto key = public_key_blocking();
    ASSERT_TRUE(key);
    // The marker byte, then x and y of the generator. Comparing with constants pins the order of
    // bytes and coordinates without help from Python.
    EXPECT_EQ(encoding::hex_lower(*encoding::base64url_decode(*key)),
              "04"
              "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

// The public key is read from the store on every call and follows a key
// replaced in the store, back and forth; a stored text that is no key fails
// even right after a good one.
TEST(CommandKey, ThePublicKeyFollowsTheStoredKey) {
    install_scripted_store();
    const std::string one = stored_text(from_hex(std::string(62, '0') + "01"));
    const std::string two = stored_text(from_hex(std::string(62, '0') + "02"));
    std::vector<std::string> seen;
    // Returning to the first key after the second would expose a remembered point that is not
    // matched against the stored text.
    for (const std::string& stored : {one, two, one, two}) {
        ASSERT_TRUE(credentials::set_blocking(kCommandKeyAccount, stored));
        auto key = public_key_blocking();
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_TRUE(testing::python_public_key_matches(*key, stored));
        seen.push_back(*key);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
    ASSERT_TRUE(credentials::set_blocking(kCommandKeyAccount, stored_text(from_hex(kOrderHex))));
    auto invalid = public_key_blocking();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "invalid command private key");
}

TEST(CommandKey, KeyStoreFailuresAreReturnedUnchanged) {
    auto store = install_scripted_store();
    store->fail_reads = true;
    auto key = public_key_blocking();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "secure store read failed");
    EXPECT_EQ(key.error().chain().front(), "keyring locked");
    // A store that refuses the entry handle: its error as it is.
    store = install_scripted_store();
    // Set on the inner store, this text arrives as the message itself, whereas the failed read
    // above was wrapped and kept its text as the cause.
    store->inner.fail_with("no key store");
    auto refused = secret_key_blocking();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no key store");

    // A failed write: the new key is not used and nothing is stored.
    store = install_scripted_store();
    // A key handed out without being stored could not open what is sealed to it later, so a failed
    // write has to fail the call.
    store->fail_writes = true;
    auto created = public_key_blocking();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "secure store write failed");
    EXPECT_EQ(store->inner.size(), 0u);
    store->fail_writes = false;
    auto later = public_key_blocking();
    ASSERT_TRUE(later);
    EXPECT_EQ(store->inner.size(), 1u);
}

TEST(CommandKey, ConcurrentFirstCallersShareOneKey) {
    auto store = install_scripted_store();
    // Slow reads make every caller find the entry absent before any writes.
    store->read_delay = std::chrono::milliseconds(20);
    constexpr int kCallers = 8;
    std::vector<std::string> keys(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&keys, i] {
            // Each thread writes only its own element of a vector that is already full size, so no
            // lock is needed and the joins make the results readable.
            auto k = public_key_blocking();
            keys[i] = k ? *k : "error: " + k.error().message();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
    // Eight identical errors would also leave one entry in the set; the length shows that it is a
    // key.
    EXPECT_EQ(keys[0].size(), 87u) << keys[0];
    // Callers that lose the race must take over the key already written, not overwrite it.
    EXPECT_EQ(store->writes, 1);
}

}  // namespace
}  // namespace zelmorant::command_crypto
