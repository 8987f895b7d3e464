#pragma once

#include <string>
#include <string_view>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "lib/openssl/p256.hpp"

namespace zelmorant::command_crypto {

// Key-store account of the station's command private key.
inline constexpr std::string_view kCommandKeyAccount = "command-p256";
// HKDF "info" of the envelope; the cloud seals with the same label.
inline constexpr std::string_view kCommandKeyLabel = "zelmorant-station-command-v1";

// The station's P-256 command private key; wiped when dropped.
using SecretKey = openssl::P256PrivateKey;

// The stored command key; a missing key is created and stored. Creation is
// serialised in the process, so concurrent first callers get one key. Runs
// on the key-store worker within the key store's call limit; a call past it
// is a key-store read failure. A key-store read that fails (a locked
// keyring) is returned: no key is made in its place.
runtime::Task<Result<SecretKey>> secret_key();

// The public key as the sync sends it: uncompressed SEC1 point as URL-safe
// base64 without padding (87 characters). Creates the key pair when none is
// stored.
runtime::Task<Result<std::string>> public_key();

// The authenticated data of a command: compact JSON of its clear fields in
// their fixed order ("command_id" and the envelope are not part of it).
Result<std::string> authenticated_data(const cloud::CloudCommand& command);

// Opens the command's envelope with the station's key, bound to the
// command's clear fields, and returns the payload (any JSON value). Each
// call reads the key store; nothing else is changed.
runtime::Task<Result<json::Json>> decrypt(cloud::CloudCommand command);

// The same, calling the key store on this thread: for blocking workers and
// tests.
Result<SecretKey> secret_key_blocking();
Result<std::string> public_key_blocking();
Result<json::Json> decrypt_blocking(const cloud::CloudCommand& command);

// Opens the envelope with a key already read.
Result<json::Json> open_envelope(const SecretKey& key, const cloud::CloudCommand& command);

}  // namespace zelmorant::command_crypto
