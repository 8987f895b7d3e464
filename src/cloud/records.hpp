#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelmorant::cloud {

// The sealed payload of a station command. The strings are unpadded
// base64url; they are only decoded when the envelope is opened.
struct CommandEnvelope {
    std::uint8_t version = 0;
    std::string ephemeral_public_key;
    std::string salt;
    std::string iv;
    std::string ciphertext;
};

// A station command as the cloud sends it.
struct CloudCommand {
    std::string command_id;
    std::int64_t company_id = 0;
    std::string station_id;
    std::int64_t branch_id = 0;
    std::string operation;
    std::optional<std::string> adapter_id;
    std::string nonce;
    std::string expires_at;
    CommandEnvelope envelope;
};

// The answer of the station sync.
struct SyncResponse {
    std::optional<std::string> company_name;
    std::vector<CloudCommand> commands;
};

// The answer of a command claim.
struct ClaimResponse {
    CloudCommand command;
};

// A print delivery; the payload is any JSON value, null included.
// NOLINTNEXTLINE(bugprone-exception-escape): json's noexcept default constructor never throws for null
struct Delivery {
    std::string delivery_id;
    json::Json payload;
};

// The answer of the pending-deliveries fetch.
struct PendingDeliveriesResponse {
    std::vector<Delivery> deliveries;
};

// One uploaded audit event.
struct CloudAuditEvent {
    std::string event_id;
    std::optional<std::string> delivery_id;  // the key is left out when absent
    std::string tipo;
    std::string occurred_at;
    json::Json payload;  // an object
};

// The cloud's verdict on one uploaded event.
struct CloudAuditResult {
    std::string event_id;
    std::string status;
    std::optional<std::string> error;
};

// The answer of the audit upload.
struct SendAuditEventsResponse {
    std::vector<CloudAuditResult> results;
};

// Strict readers: unknown keys are ignored; a missing required key, a value
// of the wrong type or an integer out of range fails the whole read. Each
// record may also come as an array of its values in field order.
Result<CommandEnvelope> read_command_envelope(const json::Json& value);
Result<CloudCommand> read_cloud_command(const json::Json& value);
Result<SyncResponse> read_sync_response(const json::Json& value);
Result<ClaimResponse> read_claim_response(const json::Json& value);
Result<Delivery> read_delivery(const json::Json& value);
Result<PendingDeliveriesResponse> read_pending_deliveries_response(const json::Json& value);
Result<CloudAuditResult> read_cloud_audit_result(const json::Json& value);
Result<SendAuditEventsResponse> read_send_audit_events_response(const json::Json& value);

// The event as an object with sorted keys; "delivery_id" only when present.
json::Json to_json(const CloudAuditEvent& event);

}  // namespace zelmorant::cloud
