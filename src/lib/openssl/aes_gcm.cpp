/*
 * Opens an AES-256-GCM message: it splits off the tag, feeds the associated data and then the
 * ciphertext, and checks the tag last. Callers must tell two outcomes apart: an empty optional
 * means the input was not accepted as authentic, while an error means a wrong key or nonce length
 * or a failed cipher call.
 */
#include "lib/openssl/aes_gcm.hpp"

#include <array>
#include <climits>

#include "lib/openssl/error.hpp"
#include "lib/openssl/handle.hpp"

namespace zelmorant::openssl {

Result<std::optional<SecureBytes>> aes256gcm_open(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> sealed) {
    clear_errors();
    if (key.size() != 32) return fail("invalid AES-256 key length");
    if (nonce.size() != 12) return fail("invalid GCM nonce length");
    if (sealed.size() < kGcmTagSize) return std::optional<SecureBytes>{};
    if (aad.size() > INT_MAX || sealed.size() > INT_MAX) return std::optional<SecureBytes>{};

    // For 20 bytes of input the body is the first 4 and the tag the last 16.
    const auto body = sealed.first(sealed.size() - kGcmTagSize);
    std::array<std::uint8_t, kGcmTagSize> tag{};
    std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1)
        return fail(last_error("AES-GCM setup failed"));
    int n = 0;
    // A null output marks the data as authenticated only; it has to go in before the ciphertext.
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail(last_error("AES-GCM setup failed"));
    SecureBytes plain(body.size());
    int written = 0;
    if (!body.empty()) {
        if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body.data(), static_cast<int>(body.size())) != 1)
            return fail(last_error("AES-GCM decryption failed"));
        // Saved because the final call overwrites n.
        written = n;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return fail(last_error("AES-GCM setup failed"));
    std::uint8_t tail[16];
    // The tag is compared here, so the plaintext must not be handed out earlier; on a mismatch it
    // is dropped with the buffer.
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &n) != 1) {
        clear_errors();
        return std::optional<SecureBytes>{};
    }
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(n) != plain.size())
        return fail("AES-GCM decryption failed");
    return std::optional<SecureBytes>{std::move(plain)};
}

}  // namespace zelmorant::openssl
