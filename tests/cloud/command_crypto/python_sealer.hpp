#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/json.hpp"

namespace zelmorant::command_crypto::testing {

// One envelope to seal with the independent Python sealer.
struct SealItem {
    cloud::CloudCommand command;  // its clear fields; the envelope is made
    std::string payload;
    std::size_t salt_len = 16;
    bool compressed = false;
};

struct Sealed {
    cloud::CloudCommand command;  // the item's command with its new envelope
    std::string aad;              // the sealer's own authenticated data
};

// Seals each item to `public_key` (base64url SEC1) with fresh randomness.
std::vector<Sealed> python_seal(const std::string& public_key, const std::vector<SealItem>& items);

// Whether Python loads `public_key` and finds it equal to the point of the
// private scalar `private_key` (both base64url).
bool python_public_key_matches(const std::string& public_key, const std::string& private_key);

json::Json fields_json(const cloud::CloudCommand& command);
cloud::CommandEnvelope envelope_of(const json::Json& value);

}  // namespace zelmorant::command_crypto::testing
