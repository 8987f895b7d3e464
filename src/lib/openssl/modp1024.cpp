/*
 * Does Diffie-Hellman in a fixed 1024-bit group by turning plain numbers into EVP keys. Incoming
 * numbers are range-checked, then group_key joins them with p and g. generate starts from a key
 * holding the group alone, while from_exponent computes the public value itself; both then read
 * the public bytes back through public_of. shared_secret wraps the peer's number in a public-only
 * key and derives against the stored one. Each public operation that calls OpenSSL clears the
 * error queue first, so last_error does not pick up an older failure.
 */
#include "lib/openssl/modp1024.hpp"

#include <openssl/dh.h>

#include "lib/openssl/error.hpp"

namespace zelmorant::openssl {
namespace {

constexpr int kSize = static_cast<int>(kModp1024Size);

// Passing null makes OpenSSL allocate a new number, so each caller owns its copy and in_range may
// change its own.
BigNum prime() {
    return BigNum(BN_get_rfc2409_prime_1024(nullptr));
}

// Whether 2 <= value <= p - 2.
Result<bool> in_range(const BIGNUM* value) {
    BigNum p = prime();
    // p becomes p - 2 here, so 2 and p - 2 pass while 0, 1 and p - 1 are refused. As a peer's
    // value, those three would confine the secret to 0, 1 or p - 1 whatever the exponent.
    if (!p || BN_sub_word(p.get(), 2) != 1) return fail(last_error("out of memory"));
    return BN_cmp(value, BN_value_one()) > 0 && BN_cmp(value, p.get()) <= 0;
}

// A DH key of the group from its public and, when given, private value.
Result<Pkey> group_key(const BIGNUM* public_value, const BIGNUM* exponent) {
    BigNum p = prime();
    BigNum g(BN_new());
    ParamBuild build(OSSL_PARAM_BLD_new());
    // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so they must
    // stay alive until then.
    if (!p || !g || !build || BN_set_word(g.get(), 2) != 1 ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        (public_value && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_value)) ||
        (exponent && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, exponent)))
        return fail(last_error("out of memory"));
    // A secure exponent goes to the parameters' secure part, wiped on free.
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params) return fail(last_error("out of memory"));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return fail(last_error("DH key context unavailable"));
    // The selection follows what was pushed: an exponent imports the pair, a public value alone
    // the public half, and neither gives just p and g, the template generate needs.
    const int selection = exponent ? EVP_PKEY_KEYPAIR : public_value ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) return fail(last_error("invalid DH key"));
    return Pkey(raw);
}

Result<Modp1024Value> public_of(EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    // With `raw` null, OpenSSL allocates the number and the caller must free it, hence the handle
    // below.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) return fail(last_error("invalid DH key"));
    BigNum y(raw);
    Modp1024Value out{};
    // Pads on the left to the fixed size: a value of 127 bytes gets one leading zero. A result
    // other than 128 means it did not fit.
    if (BN_bn2binpad(y.get(), out.data(), kSize) != kSize) return fail(last_error("invalid DH key"));
    return out;
}

}  // namespace

Result<Modp1024PrivateKey> Modp1024PrivateKey::generate() {
    clear_errors();
    auto group = group_key(nullptr, nullptr);
    if (!group) return fail(group.error());
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group->get(), nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
        return fail(last_error("DH key generation failed"));
    Modp1024PrivateKey key;
    // The key takes ownership before public_of runs, so an early return still frees it.
    key.pkey_.reset(raw);
    auto y = public_of(raw);
    if (!y) return fail(y.error());
    key.public_ = *y;
    return key;
}

Result<Modp1024PrivateKey> Modp1024PrivateKey::from_exponent(std::span<const std::uint8_t> exponent) {
    clear_errors();
    BigNum x(BN_secure_new());
    if (!x || exponent.empty() || !BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), x.get()))
        return fail("invalid DH exponent");
    auto ok = in_range(x.get());
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("invalid DH exponent");
    // Must be set before BN_mod_exp, which chooses its constant-time path from this flag.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    BigNum p = prime();
    BigNum g(BN_new());
    BigNum y(BN_new());
    BnCtx bn(BN_CTX_new());
    // Computes y = 2^x mod p; an exponent of 10 gives 1024.
    if (!p || !g || !y || !bn || BN_set_word(g.get(), 2) != 1 ||
        BN_mod_exp(y.get(), g.get(), x.get(), p.get(), bn.get()) != 1)
        return fail(last_error("out of memory"));
    auto pkey = group_key(y.get(), x.get());
    if (!pkey) return fail(pkey.error());
    Modp1024PrivateKey key;
    key.pkey_ = std::move(*pkey);
    auto out = public_of(key.pkey_.get());
    if (!out) return fail(out.error());
    key.public_ = *out;
    return key;
}

Result<SecureBytes> Modp1024PrivateKey::shared_secret(std::span<const std::uint8_t> peer_public) const {
    clear_errors();
    // Up to 256 bytes are accepted to leave room for leading zeros; the value itself is judged by
    // in_range.
    if (peer_public.empty() || peer_public.size() > 2 * kModp1024Size) return fail("invalid DH public value");
    BigNum y(BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
    if (!y) return fail(last_error("out of memory"));
    auto ok = in_range(y.get());
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("invalid DH public value");
    auto peer = group_key(y.get(), nullptr);
    if (!peer) return fail(peer.error());

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
    // Without padding OpenSSL drops leading zero bytes of the secret, so roughly one result in 256
    // would be shorter than 128 bytes and fail the length check below.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) <= 0)
        return fail(last_error("DH setup failed"));
    SecureBytes out(kModp1024Size);
    // Goes in as the buffer's capacity and comes out as the number of bytes written.
    std::size_t n = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0) return fail(last_error("DH failed"));
    if (n != out.size()) return fail("DH failed");
    return out;
}

}  // namespace zelmorant::openssl
