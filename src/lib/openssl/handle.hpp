/*
 * Ties each OpenSSL object to a unique_ptr whose free function is part of its type, so a chain of
 * setup steps can return at a failure and still release what was built before it.
 */
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace zelmorant::openssl {

// Owning handles for OpenSSL objects; each frees with the matching call.
template <class T, void (*Free)(T*)>
struct Deleter {
    // unique_ptr calls this for a non-null pointer only, so a handle around a failed allocation
    // frees nothing.
    void operator()(T* p) const noexcept { Free(p); }
};
// Two handles with different free functions are different types: a BIGNUM freed without wiping
// could not be moved into a BigNum.
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Pkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = Handle<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Handle<EVP_KDF_CTX, EVP_KDF_CTX_free>;
// Private scalars live in these: BN_clear_free wipes them.
using BigNum = Handle<BIGNUM, BN_clear_free>;
using BnCtx = Handle<BN_CTX, BN_CTX_free>;
using EcGroup = Handle<EC_GROUP, EC_GROUP_free>;
using EcPoint = Handle<EC_POINT, EC_POINT_clear_free>;
using ParamBuild = Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Handle<OSSL_PARAM, OSSL_PARAM_free>;

}  // namespace zelmorant::openssl
