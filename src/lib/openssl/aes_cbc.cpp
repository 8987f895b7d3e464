/*
 * Decrypts a whole AES-128-CBC message in one call and returns the text without its padding. The
 * lengths are checked before OpenSSL sees the buffers, since it takes the key and IV as bare
 * pointers and the ciphertext length as an int.
 */
#include "lib/openssl/aes_cbc.hpp"

#include <climits>

#include "lib/openssl/error.hpp"
#include "lib/openssl/handle.hpp"

namespace zelmorant::openssl {

Result<SecureBytes> aes128cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                      std::span<const std::uint8_t> ciphertext) {
    clear_errors();
    if (key.size() != 16) return fail("invalid AES-128 key length");
    if (iv.size() != kAesBlockSize) return fail("invalid CBC IV length");
    if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0 || ciphertext.size() > INT_MAX)
        return fail("AES-CBC ciphertext is not whole blocks");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), key.data(), iv.data(), nullptr) != 1)
        return fail(last_error("AES-CBC setup failed"));
    SecureBytes plain(ciphertext.size());
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
        return fail(last_error("AES-CBC decryption failed"));
    int tail = 0;
    // The update holds back the last block until its padding can be checked. For 32 bytes of
    // ciphertext n is 16, and with 5 bytes of padding the tail is 11, so the result is cut to 27.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1) {
        clear_errors();
        return fail("AES-CBC padding is invalid");
    }
    plain.truncate(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    return plain;
}

}  // namespace zelmorant::openssl
