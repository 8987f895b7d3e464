/*
 * Turns raw P-256 bytes into checked EVP keys and derives shared secrets from them. Both key
 * classes keep an EVP key for OpenSSL beside plain encoded bytes for callers, and set both before
 * a key is handed out. Public input is decoded to a curve point and re-encoded; private input is
 * range-checked and its public point computed. generate feeds its new scalar through from_scalar,
 * so both kinds of private key are built the same way. Each operation clears the error queue
 * first, so a reported reason belongs to it.
 */
#include "lib/openssl/p256.hpp"

#include <openssl/obj_mac.h>

#include "lib/openssl/error.hpp"

namespace zelmorant::openssl {
namespace {

// Must name the same curve as the NID in p256_group: points are computed with that group, then
// imported under this name.
constexpr const char* kGroupName = SN_X9_62_prime256v1;

Result<EcGroup> p256_group() {
    EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return fail(last_error("P-256 group unavailable"));
    return group;
}

// An EVP key from OSSL parameters of the P-256 group.
Result<Pkey> key_from_params(const OSSL_PARAM* params, int selection) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return fail(last_error("EC key context unavailable"));
    // Null asks EVP_PKEY_fromdata to allocate the key, which the returned handle then owns.
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) <= 0)
        return fail(last_error("invalid EC key"));
    return Pkey(raw);
}

}  // namespace

Result<P256PublicKey> P256PublicKey::from_sec1(std::span<const std::uint8_t> encoded) {
    clear_errors();
    // The length is tested first, so an empty span is refused without reading its first byte.
    const bool uncompressed = encoded.size() == kP256UncompressedSize && encoded[0] == 0x04;
    const bool compressed = encoded.size() == kP256CompressedSize && (encoded[0] == 0x02 || encoded[0] == 0x03);
    // OpenSSL would also take the hybrid form and the lone 0x00 of infinity.
    if (!uncompressed && !compressed) return fail("invalid encoding");

    auto group = p256_group();
    if (!group) return fail(group.error());
    BnCtx bn(BN_CTX_new());
    EcPoint point(EC_POINT_new(group->get()));
    if (!bn || !point) return fail(last_error("out of memory"));
    // For the compressed form this also solves the curve equation for Y, the prefix choosing the
    // even (0x02) or odd (0x03) root; an X with no matching point fails here.
    if (EC_POINT_oct2point(group->get(), point.get(), encoded.data(), encoded.size(), bn.get()) != 1)
        return fail(last_error("invalid encoding"));
    if (EC_POINT_is_at_infinity(group->get(), point.get())) return fail("point at infinity");
    if (EC_POINT_is_on_curve(group->get(), point.get(), bn.get()) != 1)
        return fail(last_error("point is not on curve"));

    P256PublicKey key;
    // Stores one form whatever came in: a 33-byte compressed key also ends up as 65 bytes, and the
    // EVP key below is built from those.
    if (EC_POINT_point2oct(group->get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, key.point_.data(),
                           key.point_.size(), bn.get()) != key.point_.size())
        return fail(last_error("invalid encoding"));

    // The builder refers to the pushed bytes until OSSL_PARAM_BLD_to_param runs, so `key.point_`
    // must not change or move before that.
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point_.data(), key.point_.size()))
        return fail(last_error("out of memory"));
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params) return fail(last_error("out of memory"));
    auto pkey = key_from_params(params.get(), EVP_PKEY_PUBLIC_KEY);
    if (!pkey) return fail(pkey.error());
    key.pkey_ = std::move(*pkey);
    return key;
}

Result<P256PrivateKey> P256PrivateKey::generate() {
    clear_errors();
    Pkey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!generated) return fail(last_error("EC key generation failed"));
    // OpenSSL allocates the number because `raw` is null; `d` takes it over and wipes it at the
    // end.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        return fail(last_error("EC key generation failed"));
    BigNum d(raw);
    SecureBytes scalar(kP256ScalarSize);
    // Pads on the left to 32 bytes, the only length from_scalar takes. A scalar below 2^248 would
    // otherwise come out shorter and be refused.
    if (BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(scalar.size())) != static_cast<int>(scalar.size()))
        return fail(last_error("EC key generation failed"));
    // from_scalar makes its own copy, so the local buffer can be wiped on return.
    return from_scalar(scalar);
}

Result<P256PrivateKey> P256PrivateKey::from_scalar(std::span<const std::uint8_t> scalar) {
    clear_errors();
    if (scalar.size() != kP256ScalarSize) return fail("invalid private key length");
    auto group = p256_group();
    if (!group) return fail(group.error());

    BigNum d(BN_secure_new());
    BnCtx bn(BN_CTX_secure_new());
    if (!d || !bn) return fail(last_error("out of memory"));
    // Set before the scalar is used, so that arithmetic honouring the flag avoids timing that
    // depends on its value.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (!BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return fail(last_error("out of memory"));
    // Borrowed from the group: it must not be freed and is valid only while `group` lives.
    const BIGNUM* order = EC_GROUP_get0_order(group->get());
    // Zero would give the point at infinity, and n or more would repeat a smaller scalar: n + 1
    // has the same public point as 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return fail("private key out of range");

    P256PrivateKey key;
    EcPoint q(EC_POINT_new(group->get()));
    // With no second point or multiplier this is d times the curve's generator, the public point.
    if (!q || EC_POINT_mul(group->get(), q.get(), d.get(), nullptr, nullptr, bn.get()) != 1 ||
        EC_POINT_point2oct(group->get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, key.public_.data(), key.public_.size(),
                           bn.get()) != key.public_.size())
        return fail(last_error("public point computation failed"));

    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.public_.data(), key.public_.size()))
        return fail(last_error("out of memory"));
    // A secure BIGNUM puts the scalar in the parameters' secure part, which
    // OSSL_PARAM_free wipes.
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params) return fail(last_error("out of memory"));
    auto pkey = key_from_params(params.get(), EVP_PKEY_KEYPAIR);
    if (!pkey) return fail(pkey.error());
    key.pkey_ = std::move(*pkey);
    // A copy, since the span's bytes belong to the caller. It is made last, once the scalar has
    // passed every check.
    key.scalar_ = SecureBytes(scalar);
    return key;
}

Result<SecureBytes> P256PrivateKey::ecdh(const P256PublicKey& peer) const {
    clear_errors();
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
        return fail(last_error("ECDH failed"));
    std::size_t size = 0;
    // With a null buffer this only reports the length needed. Anything but 32 stops here, before a
    // buffer is allocated.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0 || size != kP256ScalarSize)
        return fail(last_error("ECDH failed"));
    SecureBytes shared(size);
    // `size` is now the capacity on the way in and the bytes written on the way out, so it is
    // checked again.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) <= 0 || size != kP256ScalarSize)
        return fail(last_error("ECDH failed"));
    return shared;
}

}  // namespace zelmorant::openssl
