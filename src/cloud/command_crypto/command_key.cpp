#include <mutex>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/encoding.hpp"
#include "credentials/credentials.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::command_crypto {
namespace {

constexpr const char* kInvalidBase64 = "invalid base64url";

// Held while a missing key is created, so that two first callers cannot
// store two different keys.
std::mutex creation_mutex;

// The stored key, or nullopt when there is none.
Result<std::optional<SecretKey>> load_stored() {
    auto stored = credentials::get_optional_blocking(kCommandKeyAccount);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return std::optional<SecretKey>{};
    auto decoded = encoding::base64url_decode(**stored);
    openssl::cleanse(**stored);
    if (!decoded) return fail(kInvalidBase64);
    openssl::SecureBytes scalar = openssl::SecureBytes::adopt(std::move(*decoded));
    auto key = SecretKey::from_scalar(scalar);
    if (!key) return fail("invalid command private key");
    return std::optional<SecretKey>{std::move(*key)};
}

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
    auto key = secret_key_blocking();
    if (!key) return fail(std::move(key.error()));
    return encoding::base64url_encode(key->public_point());
}

// The creation lock is taken on a blocking worker only, never on the
// runtime's threads.
runtime::Task<Result<SecretKey>> secret_key() {
    co_return co_await credentials::bounded<SecretKey>(credentials::Operation::ReadOptional,
                                                       [] { return secret_key_blocking(); });
}

runtime::Task<Result<std::string>> public_key() {
    auto key = co_await secret_key();
    if (!key) co_return fail(std::move(key.error()));
    co_return encoding::base64url_encode(key->public_point());
}

}  // namespace zelmorant::command_crypto
