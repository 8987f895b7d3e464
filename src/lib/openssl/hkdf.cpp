#include "lib/openssl/hkdf.hpp"

#include "lib/openssl/error.hpp"
#include "lib/openssl/handle.hpp"

namespace zelmorant::openssl {
namespace {

// An empty span may have no data pointer, which OpenSSL refuses even with
// a length of zero: it is given a real (empty) buffer.
OSSL_PARAM octets(const char* key, std::span<const std::uint8_t> data) {
    static std::uint8_t none = 0;
    return OSSL_PARAM_construct_octet_string(key, data.empty() ? &none : const_cast<std::uint8_t*>(data.data()),
                                             data.size());
}

}  // namespace

Result<SecureBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key_material,
                                std::span<const std::uint8_t> info, std::size_t length) {
    clear_errors();
    Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return fail(last_error("HKDF unavailable"));
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return fail(last_error("HKDF unavailable"));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        octets(OSSL_KDF_PARAM_KEY, key_material),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return fail(last_error("HKDF failed"));
    return out;
}

}  // namespace zelmorant::openssl
