#include <mutex>
#include <optional>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/encoding.hpp"
#include "credentials/credentials.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::command_crypto {
namespace {

constexpr const char* kInvalidBase64 = "invalid base64url";

// Held while a missing key is created, so that two first callers cannot
// store two different keys.
std::mutex creation_mutex;

// The key of its stored text, which it wipes.
Result<SecretKey> parse_stored(std::string& text) {
    auto decoded = encoding::base64url_decode(text);
    openssl::cleanse(text);
    if (!decoded) return fail(kInvalidBase64);
    openssl::SecureBytes scalar = openssl::SecureBytes::adopt(std::move(*decoded));
    auto key = SecretKey::from_scalar(scalar);
    if (!key) return fail("invalid command private key");
    return key;
}

// The stored key, or nullopt when there is none.
Result<std::optional<SecretKey>> load_stored() {
    auto stored = credentials::get_optional_blocking(kCommandKeyAccount);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return std::optional<SecretKey>{};
    auto key = parse_stored(**stored);
    if (!key) return fail(std::move(key.error()));
    return std::optional<SecretKey>{std::move(*key)};
}

std::string public_text(const SecretKey& key) {
    return encoding::base64url_encode(key.public_point());
}

// The public key of the stored text last read, by that text's digest: every
// sync pass asks for it, and deriving it from the private key takes a
// scalar multiplication. The stored text is read on every call all the same.
struct DerivedPublicKey {
    openssl::Sha256Digest stored_digest;
    std::string text;
};
std::mutex derived_mutex;
std::optional<DerivedPublicKey> derived;

}  // namespace

Result<SecretKey> secret_key_blocking() {
    auto stored = load_stored();
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(**stored);

    std::lock_guard lock(creation_mutex);
    // Another caller may have stored one while this one waited.
    stored = load_stored();
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(**stored);

    auto key = SecretKey::generate();
    if (!key) return fail(std::move(key.error()));
    std::string text = encoding::base64url_encode(key->scalar().span());
    auto written = credentials::set_blocking(kCommandKeyAccount, text);
    openssl::cleanse(text);
    if (!written) return fail(std::move(written.error()));
    return std::move(*key);
}

Result<std::string> public_key_blocking() {
    auto stored = credentials::get_optional_blocking(kCommandKeyAccount);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) {
        auto created = secret_key_blocking();
        if (!created) return fail(std::move(created.error()));
        return public_text(*created);
    }
    auto digest = openssl::sha256(**stored);
    if (digest) {
        std::lock_guard lock(derived_mutex);
        if (derived && derived->stored_digest == *digest) {
            openssl::cleanse(**stored);
            return derived->text;
        }
    }
    auto key = parse_stored(**stored);
    if (!key) return fail(std::move(key.error()));
    std::string text = public_text(*key);
    if (digest) {
        std::lock_guard lock(derived_mutex);
        derived = DerivedPublicKey{*digest, text};
    }
    return text;
}

// The creation lock is taken on a blocking worker only, never on the
// runtime's threads.
runtime::Task<Result<SecretKey>> secret_key() {
    co_return co_await credentials::bounded<SecretKey>(credentials::Operation::ReadOptional,
                                                       [] { return secret_key_blocking(); });
}

runtime::Task<Result<std::string>> public_key() {
    co_return co_await credentials::bounded<std::string>(credentials::Operation::ReadOptional,
                                                         [] { return public_key_blocking(); });
}

}  // namespace zelmorant::command_crypto
