// Known answers computed independently (Python integers and hashlib, the
// cipher from python3-cryptography): the client exponent x, the service's
// public value B, the shared secret B^x mod p (its first byte is zero) and
// HKDF-SHA-256 of it (no salt, no info, 16 bytes), then AES-128-CBC with
// PKCS#7 padding under that key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "lib/openssl/aes_cbc.hpp"
#include "lib/openssl/hkdf.hpp"
#include "lib/openssl/modp1024.hpp"

namespace zelmorant::openssl {
namespace {

// Two digits make a byte, so "0d0a" gives 13 and 10. An odd last digit is ignored, and std::stoi
// throws on a pair such as "zz".
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return encoding::hex_lower(bytes);
}

const std::string kExponent =
    "92e87f7788982a9bde65b6792589c33bd142ae6e9c5edd0231fac31b89211a2392e87f7788982a9bde65b6792589c33bd142ae6e9c5edd"
    "0231fac31b89211a2392e87f7788982a9bde65b6792589c33bd142ae6e9c5edd0231fac31b89211a2392e87f7788982a9bde65b67925"
    "89c33bd142ae6e9c5edd0231fac31b89211a23";
const std::string kPublic =
    "5d37f86521d727e5fc17eec92f65756cc4864b3427d80ac2d400f07893efdf18f051def58fa16cce747c004e5b71dc811d661b9ad250aa"
    "0e632f8d1a26529e0fec74998317a2d138d93161ea7a1a65d4023f43ebdbfd18c9f1c990b9fd52689892015670e6f970d44e1d674213"
    "2a81573fdc632318b86eb7e1efdd65a57abdfe";
const std::string kServicePublic =
    "e8796487271874dc35cab9a645af410224e6f97a4a218c1fff36bfe920857e757a51a1b892988dd92d61daa1ccfc0e96ec7e99c869c0"
    "3a6ee15109572398d937c7f0679b5587d1e32091f8a6ad41bf282be80164bc9fe2637f72707947d33282787222ed637810595b143767"
    "1382fc6d478823e435ca2655b567c4c5c518c213";
const std::string kShared =
    "00996f2c579ed1325fb22faf5dac715a40a90a19cdc11107fa527324215ee5cf39d639f92ce7ea63ecaaadb0ca6b7f1a86d5cb0623ff32"
    "1689a29a0a00a830f687f0ac4d1872016cccf6c1cc0b27810280fe3abdd54ef02975cd629a6f39308f0957c5e458d134d26c0f1f64f0"
    "210775ce80bc4205a5406833da311e241eb889";
const std::string kKey = "d6fa0c5b45a73286ddcf5b3ba8db53cf";
const std::string kIv = "000102030405060708090a0b0c0d0e0f";
// The prime p of the group, from RFC 2409.
const std::string kPrime =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404ddef9519b3cd3a43"
    "1b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c"
    "4b1fe649286651ece65381ffffffffffffffff";

// The fixed exponent makes the whole chain repeatable: public value, shared secret, then key. The
// secret must stay kModp1024Size bytes wide because HKDF hashes its bytes: without the leading 00
// the result would be the unpadded_key of the AES-CBC test below, not kKey.
TEST(Modp1024, KnownAnswerKeepsTheSharedSecretsLeadingZero) {
    auto key = Modp1024PrivateKey::from_exponent(from_hex(kExponent));
    ASSERT_TRUE(key) << key.error().chain_text();
    EXPECT_EQ(hex(key->public_value()), kPublic);

    auto shared = key->shared_secret(from_hex(kServicePublic));
    ASSERT_TRUE(shared) << shared.error().chain_text();
    EXPECT_EQ(shared->size(), kModp1024Size);
    EXPECT_EQ(hex(*shared), kShared);
    auto derived = hkdf_sha256({}, *shared, {}, 16);
    ASSERT_TRUE(derived);
    EXPECT_EQ(hex(*derived), kKey);

    // Leading zeros of the peer's value change nothing.
    auto longer = from_hex("0000" + kServicePublic);
    EXPECT_EQ(hex(key->shared_secret(longer).value()), kShared);
}

TEST(Modp1024, TwoGeneratedPartiesAgree) {
    for (int i = 0; i < 8; ++i) {
        auto a = Modp1024PrivateKey::generate();
        auto b = Modp1024PrivateKey::generate();
        ASSERT_TRUE(a && b);
        EXPECT_NE(hex(a->public_value()), hex(b->public_value()));
        auto ab = a->shared_secret(b->public_value());
        // Both sides reach g^(ab) mod p, one as B^a and the other as A^b, so the results have to
        // match byte for byte.
        auto ba = b->shared_secret(a->public_value());
        ASSERT_TRUE(ab && ba);
        EXPECT_EQ(ab->size(), kModp1024Size);
        EXPECT_EQ(hex(*ab), hex(*ba));
    }
}

TEST(Modp1024, ValuesOutsideTheGroupAreRefused) {
    auto key = Modp1024PrivateKey::generate();
    ASSERT_TRUE(key);
    // The prime ends in ff, so taking 1 or 2 from its last byte gives fe or fd with no borrow to
    // carry.
    auto p = from_hex(kPrime);
    auto p_minus_1 = p;
    p_minus_1.back() -= 1;
    // A 01 byte in front of the 128 bytes of p adds 2^1024, which makes a 129-byte number.
    auto above_p = std::vector<std::uint8_t>{0x01};
    above_p.insert(above_p.end(), p.begin(), p.end());
    // Raised to a positive exponent, 0 and 1 stay as they are and p - 1 gives just 1 or p - 1, so
    // the secret would hardly depend on the private key; p and above lie outside the residues. The
    // same list must be refused as exponents.
    const std::vector<std::vector<std::uint8_t>> bad = {{}, {0x00}, {0x01}, p_minus_1, p, above_p};
    for (const auto& value : bad) {
        EXPECT_FALSE(key->shared_secret(value)) << hex(value);
        EXPECT_FALSE(Modp1024PrivateKey::from_exponent(value)) << hex(value);
    }
    auto p_minus_2 = p;
    p_minus_2.back() -= 2;
    // The values 2 and p - 2 are the two ends of the accepted range, right next to the refused 1
    // and p - 1.
    EXPECT_TRUE(key->shared_secret(std::vector<std::uint8_t>{0x02}));
    EXPECT_TRUE(key->shared_secret(p_minus_2));
}

TEST(AesCbc, KnownAnswersAcrossPaddingLengths) {
    struct Case {
        std::string plain, cipher;
    };
    // The plaintexts have 0, 14 and 16 bytes. PKCS#7 adds 16, 2 and 16 bytes, so the ciphertexts
    // are one, one and two blocks long; input of whole blocks still gets a full block of padding.
    const Case cases[] = {
        {"", "712a7e215b198b781222e16a49a94ccf"},
        {"73746174696f6e2d6b657920c3b1", "0d0a151bddd639196e6cd8cc8cb6a0dd"},
        {"30313233343536373839616263646566", "cbe953078a5fac5c70858dd610c83ce82f9b8aa487d2181b5f17aa2b3e56a167"},
    };
    for (const auto& c : cases) {
        auto plain = aes128cbc_decrypt(from_hex(kKey), from_hex(kIv), from_hex(c.cipher));
        ASSERT_TRUE(plain) << c.cipher << ": " << plain.error().chain_text();
        EXPECT_EQ(hex(*plain), c.plain);
    }
}

TEST(AesCbc, MalformedInputAndWrongKeysFail) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kIv);
    // This is the 14-byte known answer from the test above, valid under key and iv, so each case
    // below spoils a single argument.
    const auto cipher = from_hex("0d0a151bddd639196e6cd8cc8cb6a0dd");
    // The key derived from the secret without its leading zero byte.
    const auto unpadded_key = from_hex("83e8ffd5d3a0c451d384b9692accf16b");
    struct Case {
        std::vector<std::uint8_t> key, iv, cipher;
        std::string message;
    };
    // Zero bytes are refused because padding makes at least one block. CBC has no integrity check,
    // so a wrong key shows just through bad padding. Some wrong keys would pass by chance, for
    // example when the last byte decrypts to 01; the two used here are fixed and do not.
    const Case cases[] = {
        {std::vector<std::uint8_t>(15), iv, cipher, "invalid AES-128 key length"},
        {std::vector<std::uint8_t>(32), iv, cipher, "invalid AES-128 key length"},
        {key, std::vector<std::uint8_t>(12), cipher, "invalid CBC IV length"},
        {key, iv, {}, "AES-CBC ciphertext is not whole blocks"},
        {key, iv, std::vector<std::uint8_t>(cipher.begin(), cipher.end() - 1),
         "AES-CBC ciphertext is not whole blocks"},
        {unpadded_key, iv, cipher, "AES-CBC padding is invalid"},
        {std::vector<std::uint8_t>(16), iv, cipher, "AES-CBC padding is invalid"},
    };
    for (const auto& c : cases) {
        auto plain = aes128cbc_decrypt(c.key, c.iv, c.cipher);
        ASSERT_FALSE(plain) << c.message;
        EXPECT_EQ(plain.error().message(), c.message);
    }
}

TEST(SecureBytes, TruncateWipesWhatItDrops) {
    SecureBytes bytes(std::vector<std::uint8_t>{1, 2, 3, 4});
    // The pointer is taken before truncating so that the dropped bytes can be read through it,
    // which works because truncate shortens the contents in place and keeps the storage.
    const std::uint8_t* storage = bytes.data();
    bytes.truncate(2);
    EXPECT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes.data(), storage);
    EXPECT_EQ(storage[2], 0);
    EXPECT_EQ(storage[3], 0);
    // Truncating to more than the current size changes nothing: 5 is above 2, so the size stays 2.
    bytes.truncate(5);
    EXPECT_EQ(bytes.size(), 2u);
}

}  // namespace
}  // namespace zelmorant::openssl
