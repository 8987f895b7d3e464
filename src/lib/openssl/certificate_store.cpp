/*
 * Parses a PEM bundle into an OpenSSL certificate store that several SSL contexts can share.
 * Reading goes on until the PEM reader finds no further start line, and a different error rejects
 * the whole bundle. The object holds one reference to the store, and each context it is installed
 * in gets another.
 */
#include "lib/openssl/certificate_store.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/openssl/error.hpp"

namespace zelmorant::openssl {
namespace {
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
}  // namespace

Result<std::shared_ptr<const CertificateStore>> CertificateStore::from_pem(std::string_view pem) {
    clear_errors();
    StorePtr store(X509_STORE_new(), &X509_STORE_free);
    if (!store) return fail(last_error("cannot create a certificate store"));
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return fail(last_error("cannot read the certificates"));
    std::size_t count = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        if (!cert) {
            // The end of the bundle shows as "no start line".
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
            return fail(last_error("invalid certificate").context("read trusted certificates"));
        }
        // The store takes its own reference, so the local one is released at the end of each
        // round.
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
            return fail(last_error("cannot add a certificate").context("read trusted certificates"));
        ++count;
    }
    // The normal end of the loop leaves the "no start line" error in the queue, where a later call
    // could report it as its own.
    clear_errors();
    if (count == 0) return fail("no certificate in the trusted bundle");
    return std::shared_ptr<const CertificateStore>(new CertificateStore(store.release(), count));
}

CertificateStore::~CertificateStore() {
    X509_STORE_free(store_);
}

Status CertificateStore::install(void* ssl_ctx) const {
    // SSL_CTX_set_cert_store takes over a reference. Without this extra one, freeing the context
    // would release the reference that the destructor here still drops.
    if (X509_STORE_up_ref(store_) != 1) return fail(last_error("cannot share the certificate store"));
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store_);
    return {};
}

}  // namespace zelmorant::openssl
