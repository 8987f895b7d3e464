#include "lib/openssl/secure_bytes.hpp"

#include <openssl/crypto.h>

namespace zelmorant::openssl {

void cleanse(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void cleanse(std::string& text) {
    // The whole capacity: a shorter text may have left older bytes behind.
    cleanse(text.data(), text.capacity());
    text.clear();
}

void cleanse(std::vector<std::uint8_t>& bytes) {
    cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
}

}  // namespace zelmorant::openssl
