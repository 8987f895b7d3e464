#pragma once

#include <string_view>

#include "common/error.hpp"

namespace zelmorant::openssl {

// An error whose message is OpenSSL's reason for the most recent failure on
// this thread ("point is not on curve", ...), or `fallback` when OpenSSL
// queued none. Empties the thread's error queue.
Error last_error(std::string_view fallback);

// Empties the thread's error queue.
void clear_errors();

}  // namespace zelmorant::openssl
