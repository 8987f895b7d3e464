/*
 * Checks the opening of sealed commands against a separate Python sealer. The fixture creates a
 * station key in a scripted store and keeps its public half; Python seals payloads to it together
 * with the command's clear fields, and decrypt_blocking must recover the JSON using the private
 * half in the store. The failure tests alter a sealed command and compare the error text, which
 * also pins the order of the steps: version, key store, ephemeral key, salt, iv, ciphertext.
 * Installing another store in the middle of a test changes the key used for opening.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/encoding.hpp"
#include "credentials/credentials.hpp"
#include "python_sealer.hpp"
#include "scripted_store.hpp"

namespace zelmorant::command_crypto {
namespace {

using testing::install_scripted_store;
using testing::python_seal;
using testing::SealItem;

using cloud::CloudCommand;
using cloud::CommandEnvelope;

// The values follow the member order: command id, company, station, branch, operation, adapter,
// nonce, expiry, envelope. The envelope stays empty until the command is sealed.
CloudCommand sample_command() {
    return CloudCommand{"9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f",
                        42,
                        "5a3c1e4e-8f7b-4c1d-9d2e-0b6f3a9c7e11",
                        7,
                        "add_wifi",
                        std::string("adapter-9"),
                        "n-0001",
                        "2030-01-02T03:04:05.678Z",
                        {}};
}

// The command with another envelope.
CloudCommand with(CloudCommand command, const CommandEnvelope& envelope) {
    // The command is a copy, so the caller's sealed command stays intact for the next case.
    command.envelope = envelope;
    return command;
}

// Counts bits from the low end of each byte: bit 10 is in byte 1 under the mask 0x04. The change
// is made on decoded bytes and encoded again, so the text remains valid base64url and the failure
// comes from authentication, not from decoding. The bit must lie below eight times the decoded
// length.
std::string flip_bit(const std::string& b64, std::size_t bit) {
    auto bytes = *encoding::base64url_decode(b64);
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return encoding::base64url_encode(bytes);
}

std::string b64(std::vector<std::uint8_t> bytes) {
    return encoding::base64url_encode(bytes);
}

class EnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = install_scripted_store();
        // Asking for the public key also creates and stores the private one, which the tests rely
        // on for opening.
        auto key = public_key_blocking();
        ASSERT_TRUE(key) << key.error().message();
        station_key = *key;
    }
    testing::Sealed seal_one(const CloudCommand& fields, const std::string& payload, std::size_t salt_len = 16,
                             bool compressed = false) {
        // The sealer takes a list and returns one result per item; at(0) throws if nothing came
        // back.
        return python_seal(station_key, {SealItem{fields, payload, salt_len, compressed}}).at(0);
    }

    // Kept so that a test can make its reads fail, or install it again after using another store.
    std::shared_ptr<testing::ScriptedStore> store;
    // The public half only, in base64url, as the sealer expects it.
    std::string station_key;
};

TEST_F(EnvelopeTest, PythonSealedEnvelopesOpen) {
    CloudCommand plain = sample_command();
    CloudCommand no_adapter = plain;
    // Absent and empty adapter ids are separate cases because they are authenticated differently,
    // as null and as "".
    no_adapter.adapter_id.reset();
    CloudCommand empty_adapter = plain;
    empty_adapter.adapter_id = "";
    // Gathers what two JSON writers could render differently: characters with short escapes, other
    // control characters, and slash, DEL, U+2028 and an emoji. The NUL is appended as a counted
    // string because a literal would end at it. The extreme 64-bit ids would lose digits if either
    // side passed them through a double.
    CloudCommand awkward{
        "id",
        std::numeric_limits<std::int64_t>::min(),
        "quote\" backslash\\ slash/ tab\t nl\n cr\r bs\b ff\f nul" + std::string(1, '\0') + " x1f\x1f del\x7f",
        std::numeric_limits<std::int64_t>::max(),
        "test",
        std::string("ñandú \u2028 \U0001F5A8"),
        "",
        "2030-01-02t03:04:05+02:00",
        {}};
    CloudCommand negative = plain;
    negative.company_id = -1;
    negative.branch_id = 0;

    struct Case {
        std::string name;
        SealItem item;
    };
    const std::vector<Case> cases = {
        {"object payload", {plain, R"({"host":"10.0.0.5","port":9100,"paper_width_mm":80})"}},
        {"no adapter id", {no_adapter, R"({"a":1})"}},
        {"empty adapter id", {empty_adapter, R"({"a":1})"}},
        {"escaped and non-ASCII clear fields", {awkward, R"(["x"])"}},
        {"negative ids", {negative, "{}"}},
        {"null payload", {plain, "null"}},
        {"number payload", {plain, "12.5"}},
        {"array payload with white space", {plain, " [1, \"dos\", true] \n"}},
        {"non-ASCII string payload", {plain, "\"línea €\""}},
        {"empty salt", {plain, R"({"s":0})", 0}},
        {"long salt", {plain, R"({"s":77})", 77}},
        {"compressed ephemeral key", {plain, R"({"c":true})", 16, true}},
        {"empty plaintext", {plain, ""}},
    };
    std::vector<SealItem> items;
    for (const auto& c : cases) items.push_back(c.item);
    // All cases are sealed in one call and matched to their results by index, so the sizes have to
    // agree before the loop starts.
    auto sealed = python_seal(station_key, items);
    ASSERT_EQ(sealed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Both sides write the same authenticated data.
        auto aad = authenticated_data(c.item.command);
        // Compared before opening, so a difference in the clear fields shows up as differing text
        // and not just as a failed authentication.
        ASSERT_TRUE(aad) << c.name;
        EXPECT_EQ(*aad, sealed[i].aad) << c.name;

        auto opened = decrypt_blocking(sealed[i].command);
        if (c.item.payload.empty()) {
            // An empty plaintext opens but is no JSON value.
            ASSERT_FALSE(opened) << c.name;
            // Any other message shows that the seal was accepted and that a later step refused the
            // text.
            EXPECT_NE(opened.error().message(), "command authentication failed") << c.name;
            continue;
        }
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
        EXPECT_EQ(*opened, *json::parse(c.item.payload)) << c.name;
        // Opening is repeatable.
        auto again = decrypt_blocking(sealed[i].command);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, *opened) << c.name;
    }
}

// Made once by seal_envelope.py with fixed station and ephemeral scalars, salt
// and iv; opens without Python.
TEST(KnownEnvelope, Opens) {
    install_scripted_store();
    ASSERT_TRUE(credentials::set_blocking(kCommandKeyAccount, "Vsk6dHqWiJdI4RbltL3NDyDf7Q-CUxEo1fK2XOcFoo3"));
    // Checks the fixed key on its own first, so that a fault in the key is not mistaken for one in
    // the envelope.
    EXPECT_EQ(*public_key_blocking(),
              "BOWkXawiWr0eIXqlDD2pb--SmFas0WCfgu3732gOYlXg9b5FzIbahiLIUqi4LoTz3BU6EdUlsr1MDvCI-Mgbn6s");
    // In member order: version, ephemeral public key, salt, iv, ciphertext.
    const CommandEnvelope envelope{
        1, "BPxVDAlMj91XzQjBsE7KmCuG5mfqu_2H84A2OyzUPWFdpv1ufgiTJRH-tfzJTslJ6WoSCraGLw-hRQ7zd7mhT80",
        "AAECAwQFBgcICQoLDA0ODw", "ZGVmZ2hpamtsbW5v", "J4-m4sTD8clG1cGBKKGg3A2UIfkWX3LZtrKWWAmZmZ7eMdqyBA"};
    // Apart from the command id, these fields were authenticated when the envelope was made;
    // changing one character of them stops it from opening.
    const CloudCommand command{"c-1",
                               42,
                               "5a3c1e4e-8f7b-4c1d-9d2e-0b6f3a9c7e11",
                               7,
                               "test",
                               std::nullopt,
                               "n-0001",
                               "2030-01-02T03:04:05.678Z",
                               envelope};
    auto opened = decrypt_blocking(command);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, json::Json({{"paper_width_mm", 58}}));
}

// The text is compared byte by byte because a sealer has to reproduce it exactly: fixed member
// order, no white space, the expiry as the text received, and no command id.
TEST_F(EnvelopeTest, AuthenticatedDataIsExact) {
    CloudCommand f{"ignored", -12, "st\"a\\t/ion", 0, "op\x01\t", std::nullopt, "ñ\x7f", "2030-01-02T03:04:05Z", {}};
    // The quote, the backslash, 0x01 and the tab are escaped, while slash, ñ and DEL stay as they
    // are. DEL needs an ordinary literal between the raw ones, since a raw string would keep \x7f
    // as four characters.
    EXPECT_EQ(*authenticated_data(f),
              R"({"company_id":-12,"station_id":"st\"a\\t/ion","branch_id":0,"operation":"op\u0001\t",)"
              R"("adapter_id":null,"nonce":"ñ)"
              "\x7f"
              R"(","expires_at":"2030-01-02T03:04:05Z"})");
    f.adapter_id = "";
    EXPECT_NE(authenticated_data(f)->find(R"("adapter_id":"",)"), std::string::npos);
}

TEST_F(EnvelopeTest, EveryTamperFailsAuthentication) {
    const auto sealed = seal_one(sample_command(), R"({"secret":"payload of some length"})");
    const CloudCommand& fields = sealed.command;
    // The unchanged command must open, or the failures below would prove nothing.
    ASSERT_TRUE(decrypt_blocking(fields));

    // The command id is not bound.
    CloudCommand other_id = fields;
    other_id.command_id = "another-id";
    EXPECT_TRUE(decrypt_blocking(other_id));

    // Covers each authenticated field. Dropping and emptying the adapter id are separate changes
    // because null and "" differ in the authenticated text. The last case names the same instant
    // in another spelling and still fails, since the text is bound and not the time.
    const std::vector<std::pair<std::string, std::function<void(CloudCommand&)>>> field_changes = {
        {"company_id", [](CloudCommand& f) { f.company_id += 1; }},
        {"station_id", [](CloudCommand& f) { f.station_id[0] = 'b'; }},
        {"branch_id", [](CloudCommand& f) { f.branch_id = 8; }},
        {"operation", [](CloudCommand& f) { f.operation = "remove"; }},
        {"adapter_id dropped", [](CloudCommand& f) { f.adapter_id.reset(); }},
        {"adapter_id emptied", [](CloudCommand& f) { f.adapter_id = ""; }},
        {"adapter_id changed", [](CloudCommand& f) { f.adapter_id = "adapter-8"; }},
        {"nonce", [](CloudCommand& f) { f.nonce = "n-0002"; }},
        {"expires_at later", [](CloudCommand& f) { f.expires_at = "2031-01-02T03:04:05.678Z"; }},
        {"expires_at same moment, other text", [](CloudCommand& f) { f.expires_at = "2030-01-02T03:04:05.678+00:00"; }},
    };
    for (const auto& [name, change] : field_changes) {
        // A new copy for each change, so exactly one difference is tested at a time.
        CloudCommand changed = fields;
        change(changed);
        auto r = decrypt_blocking(changed);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "command authentication failed") << name;
    }

    // Keeps the clear fields and swaps only the envelope. The single message expected for all
    // these cases does not tell the sender which part was wrong.
    auto expect_auth_failure = [&](const CommandEnvelope& e, const std::string& what) {
        auto r = decrypt_blocking(with(fields, e));
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().message(), "command authentication failed") << what;
    };
    // The ciphertext includes its 16-byte tag, so the tag's bits are flipped too. The payload has
    // 35 bytes, which gives 51 bytes and 408 flips.
    const std::size_t ct_bits = encoding::base64url_decode(sealed.command.envelope.ciphertext)->size() * 8;
    for (std::size_t bit = 0; bit < ct_bits; ++bit) {
        CommandEnvelope e = sealed.command.envelope;
        e.ciphertext = flip_bit(e.ciphertext, bit);
        expect_auth_failure(e, "ciphertext bit " + std::to_string(bit));
    }
    // The iv has 12 bytes, and a flipped bit keeps that length, so the length check passes and
    // authentication must catch the change.
    for (std::size_t bit = 0; bit < 12 * 8; ++bit) {
        CommandEnvelope e = sealed.command.envelope;
        e.iv = flip_bit(e.iv, bit);
        expect_auth_failure(e, "iv bit " + std::to_string(bit));
    }
    // seal_one uses a 16-byte salt unless told otherwise, so this loop reaches each of its bits.
    // The salt is not among the clear fields, yet changing it must fail just the same.
    for (std::size_t bit = 0; bit < 16 * 8; ++bit) {
        CommandEnvelope e = sealed.command.envelope;
        e.salt = flip_bit(e.salt, bit);
        expect_auth_failure(e, "salt bit " + std::to_string(bit));
    }
    {
        // Truncated and extended ciphertexts.
        auto ct = *encoding::base64url_decode(sealed.command.envelope.ciphertext);
        CommandEnvelope e = sealed.command.envelope;
        // Dropping the last byte cuts into the tag. Adding one, below, moves the place where the
        // tag is expected to start.
        e.ciphertext = b64(std::vector<std::uint8_t>(ct.begin(), ct.end() - 1));
        expect_auth_failure(e, "ciphertext one byte short");
        auto longer = ct;
        longer.push_back(0);
        e.ciphertext = b64(longer);
        expect_auth_failure(e, "ciphertext one byte longer");
    }
    {
        // Another valid ephemeral point: a different shared secret.
        auto other = seal_one(fields, "{}");
        CommandEnvelope e = sealed.command.envelope;
        // Taken from a second sealing, so it is a well-formed point on the curve that passes the
        // key checks and fails only at authentication.
        e.ephemeral_public_key = other.command.envelope.ephemeral_public_key;
        expect_auth_failure(e, "other ephemeral key");
    }
    {
        // Sealed to another station's key.
        auto foreign_store = install_scripted_store();
        // The newly installed store is empty, so this call creates a second station key in it.
        auto foreign_key = public_key_blocking();
        ASSERT_TRUE(foreign_key);
        auto foreign = python_seal(*foreign_key, {SealItem{fields, "{}"}}).at(0);
        // Puts the fixture's key back in use. Without this the foreign key would still be
        // installed and the envelope would open.
        credentials::install_store(store);
        expect_auth_failure(foreign.command.envelope, "sealed to another key");
    }
}

TEST_F(EnvelopeTest, UnsupportedVersionTouchesNoKeyStore) {
    const auto sealed = seal_one(sample_command(), "{}");
    // 0 and 2 are the neighbours of the supported version 1, and 255 is the largest value that the
    // 8-bit field holds.
    for (int version : {0, 2, 255}) {
        auto fresh = install_scripted_store();
        // Any use of the store would now fail with this text, so both the message and the counters
        // show that the version is checked first.
        fresh->inner.fail_with("must not be used");
        CommandEnvelope e = sealed.command.envelope;
        e.version = static_cast<std::uint8_t>(version);
        auto r = decrypt_blocking(with(sealed.command, e));
        ASSERT_FALSE(r) << version;
        EXPECT_EQ(r.error().message(), "unsupported envelope") << version;
        EXPECT_EQ(fresh->reads, 0) << version;
        EXPECT_EQ(fresh->writes, 0) << version;
    }
}

TEST_F(EnvelopeTest, KeyStoreErrorsComeFirstAfterTheVersion) {
    const auto sealed = seal_one(sample_command(), "{}");
    // Set only after sealing, and no key is cached, so opening has to run into the failing read.
    store->fail_reads = true;
    CommandEnvelope e = sealed.command.envelope;
    e.iv = "!";  // a later step would fail too
    auto r = decrypt_blocking(with(sealed.command, e));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "secure store read failed");
}

TEST_F(EnvelopeTest, WithoutAStoredKeyOneIsCreatedAndAuthenticationFails) {
    const auto sealed = seal_one(sample_command(), "{}");
    auto fresh = install_scripted_store();
    auto r = decrypt_blocking(sealed.command);
    ASSERT_FALSE(r);
    // The new key cannot match the one used for sealing. The sender therefore sees a failed
    // authentication, not a missing key, and the single write shows that a key now exists.
    EXPECT_EQ(r.error().message(), "command authentication failed");
    EXPECT_EQ(fresh->writes, 1);
}

TEST_F(EnvelopeTest, MalformedEnvelopes) {
    const auto sealed = seal_one(sample_command(), "{}");
    const CloudCommand& fields = sealed.command;
    const auto point = *encoding::base64url_decode(sealed.command.envelope.ephemeral_public_key);

    // Changes one byte in a copy, leaving the valid point untouched for the other cases.
    auto with_point_byte = [&](std::size_t index, std::uint8_t value) {
        auto p = point;
        p[index] = value;
        return b64(p);
    };
    // All coordinate bytes are 0xff, which makes x = 2^256 - 1, larger than the field prime p. The
    // marker and length are right, so only the range is wrong.
    std::vector<std::uint8_t> x_too_big(65, 0xff);
    x_too_big[0] = 0x04;
    // The compressed form: 0x02 for an even y, then x in 32 bytes, most significant first.
    std::vector<std::uint8_t> compressed_no_root(33, 0);
    compressed_no_root[0] = 0x02;
    compressed_no_root[32] = 0x01;  // x = 1: x^3 - 3x + b has no square root mod p

    struct Case {
        std::string name;
        std::function<void(CommandEnvelope&)> change;
        std::string error;
    };
    const std::string not_base64 = "invalid base64url";
    // A point of the wrong form, length or range gives "invalid encoding"; a well-formed one with
    // the last bit of y flipped has its own message. The salt "AB" holds 12 bits for one byte and
    // sets a spare bit. A 12-byte iv fills exactly 16 characters and needs no padding, so an added
    // "=" is refused. Ciphertexts shorter than a tag fail like a forged one, with no separate
    // message.
    const std::vector<Case> cases = {
        // ephemeral public key
        {"ephemeral padded", [&](CommandEnvelope& e) { e.ephemeral_public_key += "="; }, not_base64},
        {"ephemeral standard alphabet", [&](CommandEnvelope& e) { e.ephemeral_public_key[3] = '+'; }, not_base64},
        {"ephemeral empty", [&](CommandEnvelope& e) { e.ephemeral_public_key = ""; }, "invalid encoding"},
        {"ephemeral 64 bytes",
         [&](CommandEnvelope& e) {
             // The braces build a vector from the iterator range, which is the point without its
             // last byte.
             e.ephemeral_public_key = b64({point.begin(), point.end() - 1});
         },
         "invalid encoding"},
        {"ephemeral hybrid form",
         [&](CommandEnvelope& e) {
             // Markers 0x06 and 0x07 also state whether y is even or odd. Taking that bit from the
             // last byte of y makes the hybrid form consistent, so it is refused for its form
             // alone.
             e.ephemeral_public_key = with_point_byte(0, static_cast<std::uint8_t>(0x06 | (point[64] & 1)));
         },
         "invalid encoding"},
        {"ephemeral point at infinity", [&](CommandEnvelope& e) { e.ephemeral_public_key = b64({0x00}); },
         "invalid encoding"},
        {"ephemeral off the curve",
         [&](CommandEnvelope& e) { e.ephemeral_public_key = with_point_byte(64, point[64] ^ 1); },
         "point is not on curve"},
        {"ephemeral coordinate above p", [&](CommandEnvelope& e) { e.ephemeral_public_key = b64(x_too_big); },
         "invalid encoding"},
        {"ephemeral compressed, no such x",
         [&](CommandEnvelope& e) { e.ephemeral_public_key = b64(compressed_no_root); }, "invalid compressed point"},
        // salt
        {"salt padded", [&](CommandEnvelope& e) { e.salt += "=="; }, not_base64},
        {"salt non-zero trailing bits", [&](CommandEnvelope& e) { e.salt = "AB"; }, not_base64},
        // iv
        {"iv of 16 bytes", [&](CommandEnvelope& e) { e.iv = b64(std::vector<std::uint8_t>(16, 1)); }, "invalid iv"},
        {"iv of 11 bytes", [&](CommandEnvelope& e) { e.iv = b64(std::vector<std::uint8_t>(11, 1)); }, "invalid iv"},
        {"iv empty", [&](CommandEnvelope& e) { e.iv = ""; }, "invalid iv"},
        {"iv with trailing =", [&](CommandEnvelope& e) { e.iv += "="; }, not_base64},
        {"iv with white space", [&](CommandEnvelope& e) { e.iv = " " + e.iv; }, not_base64},
        // ciphertext
        {"ciphertext slash", [&](CommandEnvelope& e) { e.ciphertext[0] = '/'; }, not_base64},
        {"ciphertext of 15 bytes", [&](CommandEnvelope& e) { e.ciphertext = b64(std::vector<std::uint8_t>(15, 7)); },
         "command authentication failed"},
        {"ciphertext empty", [&](CommandEnvelope& e) { e.ciphertext = ""; }, "command authentication failed"},
        {"ciphertext of a bare tag", [&](CommandEnvelope& e) { e.ciphertext = b64(std::vector<std::uint8_t>(16, 7)); },
         "command authentication failed"},
        // the first failing step decides
        {"bad ephemeral before bad iv",
         [&](CommandEnvelope& e) {
             // Both parts are broken from here on; the message reveals which was looked at first.
             e.ephemeral_public_key = b64({0x00});
             e.iv = "";
         },
         "invalid encoding"},
        {"bad salt before bad iv",
         [&](CommandEnvelope& e) {
             // "*" is outside the alphabet, while an empty iv would give "invalid iv". The
             // base64url error thus shows that the salt is decoded first.
             e.salt = "*";
             e.iv = "";
         },
         not_base64},
        {"bad iv before bad ciphertext",
         [&](CommandEnvelope& e) {
             // The empty iv decodes but has the wrong length. Its length is checked before the
             // ciphertext is decoded, otherwise the "*" would decide the message.
             e.iv = "";
             e.ciphertext = "*";
         },
         "invalid iv"},
        {"bad version before everything",
         [&](CommandEnvelope& e) {
             e.version = 3;
             e.ephemeral_public_key = "*";
         },
         "unsupported envelope"},
    };
    for (const auto& c : cases) {
        // Each case starts again from the sealed envelope, so changes do not add up.
        CommandEnvelope e = sealed.command.envelope;
        c.change(e);
        auto r = decrypt_blocking(with(fields, e));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST_F(EnvelopeTest, PlaintextThatIsNotJson) {
    const CloudCommand fields = sample_command();
    // Sealed correctly, so each passes authentication and fails only at parsing: an unclosed
    // object, trailing text, a repeated key, bare words and a trailing comma.
    const std::vector<std::string> payloads = {"{", "{} x", R"({"a":1,"a":2})", "not json", "[1,]"};
    std::vector<SealItem> items;
    for (const auto& p : payloads) items.push_back({fields, p});
    auto sealed = python_seal(station_key, items);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto r = decrypt_blocking(sealed[i].command);
        ASSERT_FALSE(r) << payloads[i];
        // The parser's message must come through unchanged, so it is compared with a direct parse
        // of the same text and not with a fixed string.
        EXPECT_EQ(r.error().message(), json::parse(payloads[i]).error().message()) << payloads[i];
    }
}

}  // namespace
}  // namespace zelmorant::command_crypto
