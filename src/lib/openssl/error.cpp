/*
 * Both functions leave the thread's error queue empty, so a caller that clears it first gets a
 * reason from its own calls.
 */
#include "lib/openssl/error.hpp"

#include <string>

#include <openssl/err.h>

namespace zelmorant::openssl {

Error last_error(std::string_view fallback) {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        // The reason is null for a code OpenSSL has no text for; `text` then stays empty and the
        // fallback is used.
        if (const char* reason = ERR_reason_error_string(code)) text = reason;
    }
    ERR_clear_error();
    return Error(text.empty() ? std::string(fallback) : std::move(text));
}

void clear_errors() {
    ERR_clear_error();
}

}  // namespace zelmorant::openssl
