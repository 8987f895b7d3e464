/*
 * Opens the sealed commands the cloud sends to the station. The station's key and the envelope's
 * ephemeral key give a shared secret, HKDF turns it into an AES-256-GCM key, and the plaintext is
 * parsed as JSON. The command's clear fields go in as authenticated data, so they are bound to the
 * payload without being encrypted. decrypt() and decrypt_blocking() differ only in how they fetch
 * the station's key; both end in open_envelope().
 */
#include <string_view>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/encoding.hpp"
#include "lib/openssl/aes_gcm.hpp"
#include "lib/openssl/hkdf.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::command_crypto {
namespace {

constexpr const char* kInvalidBase64 = "invalid base64url";
// 96 bits, the usual GCM nonce length.
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kDerivedKeySize = 32;

Result<openssl::SecureBytes> decode(std::string_view text) {
    auto bytes = encoding::base64url_decode(text);
    if (!bytes) return fail(kInvalidBase64);
    return openssl::SecureBytes::adopt(std::move(*bytes));
}

}  // namespace

Result<std::string> authenticated_data(const cloud::CloudCommand& f) {
    // Insertion order is the data's key order; strings are escaped as JSON
    // requires and nothing more ("/" and non-ASCII stay as they are).
    json::OrderedJson data;
    // The sealing side must produce the same bytes: a field added, renamed or moved here makes
    // authentication fail for commands sealed the old way.
    data["company_id"] = f.company_id;
    data["station_id"] = f.station_id;
    data["branch_id"] = f.branch_id;
    data["operation"] = f.operation;
    // A missing adapter is written as null, not left out, so the set of keys is always the same.
    data["adapter_id"] = f.adapter_id ? json::OrderedJson(*f.adapter_id) : json::OrderedJson(nullptr);
    data["nonce"] = f.nonce;
    data["expires_at"] = f.expires_at;
    try {
        // -1 gives compact output and `false` keeps non-ASCII text unescaped. `strict` throws on
        // invalid UTF-8 instead of replacing or dropping it, which would change the authenticated
        // bytes.
        return data.dump(-1, ' ', false, json::OrderedJson::error_handler_t::strict);
    } catch (const json::OrderedJson::exception& e) {
        return fail(e.what());
    }
}

Result<json::Json> decrypt_blocking(const cloud::CloudCommand& command) {
    // Checked before the key is fetched, because fetching creates and stores a key when there is
    // none.
    if (command.envelope.version != 1) return fail("unsupported envelope");
    auto key = secret_key_blocking();
    if (!key) return fail(std::move(key.error()));
    return open_envelope(*key, command);
}

runtime::Task<Result<json::Json>> decrypt(cloud::CloudCommand command) {
    if (command.envelope.version != 1) co_return fail("unsupported envelope");
    auto key = co_await secret_key();
    if (!key) co_return fail(std::move(key.error()));
    co_return open_envelope(*key, command);
}

Result<json::Json> open_envelope(const SecretKey& key, const cloud::CloudCommand& command) {
    const cloud::CommandEnvelope& envelope = command.envelope;
    // Repeated here for callers that bring their own key and skip the checks above.
    if (envelope.version != 1) return fail("unsupported envelope");

    auto ephemeral_bytes = decode(envelope.ephemeral_public_key);
    if (!ephemeral_bytes) return fail(std::move(ephemeral_bytes.error()));
    auto ephemeral = openssl::P256PublicKey::from_sec1(*ephemeral_bytes);
    if (!ephemeral) return fail(std::move(ephemeral.error()));

    auto shared = key.ecdh(*ephemeral);
    if (!shared) return fail(std::move(shared.error()));

    auto salt = decode(envelope.salt);
    if (!salt) return fail(std::move(salt.error()));
    auto derived = openssl::hkdf_sha256(*salt, *shared, encoding::bytes_of(kCommandKeyLabel), kDerivedKeySize);
    if (!derived) return fail("derive command key");

    auto iv = decode(envelope.iv);
    if (!iv) return fail(std::move(iv.error()));
    if (iv->size() != kIvSize) return fail("invalid iv");

    auto ciphertext = decode(envelope.ciphertext);
    if (!ciphertext) return fail(std::move(ciphertext.error()));

    auto aad = authenticated_data(command);
    if (!aad) return fail(std::move(aad.error()));

    auto plain = openssl::aes256gcm_open(*derived, *iv, encoding::bytes_of(*aad), *ciphertext);
    if (!plain) return fail(std::move(plain.error()));
    // The outer result reports a failed operation; an empty inner value means the tag did not
    // match, through another key, a changed ciphertext or a changed clear field.
    if (!*plain) return fail("command authentication failed");

    const auto& bytes = **plain;
    return json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zelmorant::command_crypto
