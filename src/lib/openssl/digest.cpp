/*
 * Computes SHA-256 in a single OpenSSL call, with text hashed as its raw bytes.
 */
#include "lib/openssl/digest.hpp"

#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "lib/openssl/error.hpp"

namespace zelmorant::openssl {

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The reported length must match as well, so a digest is returned only when completely filled.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        return fail(last_error("SHA-256 failed"));
    return digest;
}

Result<Sha256Digest> sha256(std::string_view text) {
    return sha256(encoding::bytes_of(text));
}

}  // namespace zelmorant::openssl
