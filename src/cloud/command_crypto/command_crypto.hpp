#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The clear fields of a command that its envelope's authenticated data binds.
struct ClearFields {
    std::int64_t company_id = 0;
    std::string station_id;
    std::int64_t branch_id = 0;
    std::string operation;
    std::optional<std::string> adapter_id;
    std::string nonce;
    std::string expires_at;
};

// A sealed payload; the four texts are URL-safe base64 without padding.
struct Envelope {
    std::uint8_t version = 0;
    std::string ephemeral_public_key;
    std::string salt;
    std::string iv;
    std::string ciphertext;
};

// The stored command key; a missing key is created and stored. Creation is
// serialised in the process, so concurrent first callers get one key.
Result<SecretKey> secret_key();

// The public key as the sync sends it: uncompressed SEC1 point as URL-safe
// base64 without padding (87 characters). Creates the key pair when none is
// stored.
Result<std::string> public_key();

// The authenticated data: compact JSON of the clear fields in their fixed
// order.
Result<std::string> authenticated_data(const ClearFields& fields);

// Opens an envelope sealed to the station's key for these clear fields and
// returns its payload (any JSON value). Each call reads the key store.
Result<json::Json> decrypt(const ClearFields& fields, const Envelope& envelope);

}  // namespace zelmorant::command_crypto
