#pragma once

#include <string>
#include <string_view>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "lib/openssl/p256.hpp"

namespace zelmorant::command_crypto {

// Key-store account of the station's command private key.
inline constexpr std::string_view kCommandKeyAccount = "command-p256";
// HKDF "info" of the envelope; the cloud seals with the same label.
inline constexpr std::string_view kCommandKeyLabel = "zelmorant-station-command-v1";

// The station's P-256 command private key; wiped when dropped.
using SecretKey = openssl::P256PrivateKey;

// The stored command key; a missing key is created and stored. Creation is
// serialised in the process, so concurrent first callers get one key.
Result<SecretKey> secret_key();

// The public key as the sync sends it: uncompressed SEC1 point as URL-safe
// base64 without padding (87 characters). Creates the key pair when none is
// stored.
Result<std::string> public_key();

// The authenticated data of a command: compact JSON of its clear fields in
// their fixed order ("command_id" and the envelope are not part of it).
Result<std::string> authenticated_data(const cloud::CloudCommand& command);

// Opens the command's envelope with the station's key, bound to the
// command's clear fields, and returns the payload (any JSON value). Each
// call reads the key store; nothing else is changed.
Result<json::Json> decrypt(const cloud::CloudCommand& command);

}  // namespace zelmorant::command_crypto
