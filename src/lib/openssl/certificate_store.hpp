#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.hpp"

using X509_STORE = struct x509_store_st;

namespace zelmorant::openssl {

// Trusted certificates, parsed once and shared by every TLS connection that
// installs them. Verification only reads the store, so one store serves
// connections on any number of threads.
class CertificateStore {
public:
    // Every certificate of a PEM bundle (text around them is skipped); fails
    // on a broken certificate or a bundle without one.
    static Result<std::shared_ptr<const CertificateStore>> from_pem(std::string_view pem);

    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // How many certificates the bundle held.
    std::size_t size() const { return count_; }

    // Makes an SSL_CTX verify its peers against this store alone, replacing
    // whatever store it had.
    Status install(void* ssl_ctx) const;

private:
    CertificateStore(X509_STORE* store, std::size_t count) : store_(store), count_(count) {}
    X509_STORE* store_;
    std::size_t count_;
};

}  // namespace zelmorant::openssl
