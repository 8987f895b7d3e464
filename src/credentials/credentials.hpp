#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "credentials/key_store.hpp"

namespace zelmorant::credentials {

// The process-wide key store (the Secret Service unless replaced, e.g. by a
// test's MemoryKeyStore).
void install_store(std::shared_ptr<KeyStore> store);
std::shared_ptr<KeyStore> store();

// The value, or nullopt when the store has no entry.
Result<std::optional<std::string>> get_optional(std::string_view account);
// The value; an absent entry is an error.
Result<std::string> get(std::string_view account);
Status set(std::string_view account, std::string_view value);
// Removes the entry; a missing entry is an error.
Status delete_(std::string_view account);

// The rate-limited key-store warning (one per 60 s across the process, the
// first failure after start always warns).
void warn_limited(std::string_view operation);
// `now_seconds`: a monotonic reading in whole seconds, above 0.
void warn_limited(std::string_view operation, std::uint64_t now_seconds);
// Resets the process-wide warning time (tests).
void reset_warning_time();

}  // namespace zelmorant::credentials
