/*
 * Turns the cloud's JSON answers into typed records, and an audit event back into JSON. Each
 * reader opens its value as a `json::Record` with the field names it knows, then fills the fields
 * one by one and returns the first error it meets. Larger answers are built from smaller readers:
 * a sync response reads a list of commands, and each command reads its envelope. An error deep
 * inside therefore travels up and fails the whole answer. The functions share no state.
 */
#include "cloud/records.hpp"

namespace zelmorant::cloud {
namespace {

// Reads the required array `field` of `record`, each element with `reader`.
template <class T, class Reader>
Result<std::vector<T>> read_list(const json::Record& record, std::string_view field, Reader reader) {
    // `list` is a Result holding a pointer to the array, so one star gives the pointer and two
    // give the JSON value.
    auto list = record.required(field);
    if (!list) return fail(list.error());
    if (!(*list)->is_array())
        return fail("invalid type: " + json::describe(**list) + ", expected a sequence for field `" +
                    std::string(field) + "`");
    std::vector<T> out;
    out.reserve((*list)->size());
    for (const auto& element : **list) {
        auto item = reader(element);
        // One bad element discards the whole list: if the second of three commands is malformed,
        // the first is dropped and the third is never read.
        if (!item) return fail(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// Unwraps each Result into a field, returning its error on failure.
#define ZM_READ(target, expr)                         \
    do {                                              \
        auto zm_value = (expr);                       \
        if (!zm_value) return fail(zm_value.error()); \
        (target) = std::move(*zm_value);              \
    } while (false)

}  // namespace

Result<CommandEnvelope> read_command_envelope(const json::Json& value) {
    auto r =
        json::Record::of(value, "CommandEnvelope", {"version", "ephemeral_public_key", "salt", "iv", "ciphertext"});
    if (!r) return fail(r.error());
    CommandEnvelope e;
    // The only limit set here is the type's range: 255 is read and 256 fails. Whether a version is
    // supported is not decided in this reader.
    ZM_READ(e.version, r->integer<std::uint8_t>("version"));
    ZM_READ(e.ephemeral_public_key, r->string("ephemeral_public_key"));
    ZM_READ(e.salt, r->string("salt"));
    ZM_READ(e.iv, r->string("iv"));
    ZM_READ(e.ciphertext, r->string("ciphertext"));
    return e;
}

Result<CloudCommand> read_cloud_command(const json::Json& value) {
    auto r = json::Record::of(value, "CloudCommand",
                              {"command_id", "company_id", "station_id", "branch_id", "operation", "adapter_id",
                               "nonce", "expires_at", "envelope"});
    if (!r) return fail(r.error());
    CloudCommand c;
    ZM_READ(c.command_id, r->string("command_id"));
    ZM_READ(c.company_id, r->integer<std::int64_t>("company_id"));
    ZM_READ(c.station_id, r->string("station_id"));
    ZM_READ(c.branch_id, r->integer<std::int64_t>("branch_id"));
    ZM_READ(c.operation, r->string("operation"));
    // An absent adapter id leaves the field empty and the read goes on, unlike the required fields
    // around it.
    ZM_READ(c.adapter_id, r->optional_string("adapter_id"));
    ZM_READ(c.nonce, r->string("nonce"));
    ZM_READ(c.expires_at, r->string("expires_at"));
    // `required` hands out a pointer and not a copy, so it is used straight away, while `value` is
    // still alive.
    const json::Json* envelope = nullptr;
    ZM_READ(envelope, r->required("envelope"));
    ZM_READ(c.envelope, read_command_envelope(*envelope));
    return c;
}

// The company name may be missing, but the "commands" key may not: a station with nothing to do
// needs an empty array, which gives an empty vector.
Result<SyncResponse> read_sync_response(const json::Json& value) {
    auto r = json::Record::of(value, "SyncResponse", {"company_name", "commands"});
    if (!r) return fail(r.error());
    SyncResponse s;
    ZM_READ(s.company_name, r->optional_string("company_name"));
    ZM_READ(s.commands, read_list<CloudCommand>(*r, "commands", read_cloud_command));
    return s;
}

Result<ClaimResponse> read_claim_response(const json::Json& value) {
    auto r = json::Record::of(value, "ClaimResponse", {"command"});
    if (!r) return fail(r.error());
    const json::Json* command = nullptr;
    ZM_READ(command, r->required("command"));
    ClaimResponse c;
    // The same reader as for a synced command, so a claimed command has to pass the same checks,
    // envelope included.
    ZM_READ(c.command, read_cloud_command(*command));
    return c;
}

Result<Delivery> read_delivery(const json::Json& value) {
    auto r = json::Record::of(value, "Delivery", {"delivery_id", "payload"});
    if (!r) return fail(r.error());
    Delivery d;
    ZM_READ(d.delivery_id, r->string("delivery_id"));
    const json::Json* payload = nullptr;
    ZM_READ(payload, r->required("payload"));
    // Copied, because the delivery outlives the parsed answer that `payload` points into.
    d.payload = *payload;
    return d;
}

Result<PendingDeliveriesResponse> read_pending_deliveries_response(const json::Json& value) {
    auto r = json::Record::of(value, "Response", {"deliveries"});
    if (!r) return fail(r.error());
    PendingDeliveriesResponse p;
    ZM_READ(p.deliveries, read_list<Delivery>(*r, "deliveries", read_delivery));
    return p;
}

Result<CloudAuditResult> read_cloud_audit_result(const json::Json& value) {
    auto r = json::Record::of(value, "CloudAuditResult", {"event_id", "status", "error"});
    if (!r) return fail(r.error());
    CloudAuditResult a;
    ZM_READ(a.event_id, r->string("event_id"));
    // Kept as plain text: an unfamiliar verdict is not a read error, and its meaning is left to
    // the caller.
    ZM_READ(a.status, r->string("status"));
    ZM_READ(a.error, r->optional_string("error"));
    return a;
}

// Results are taken as they come. Nothing here compares their number or ids with the events that
// were sent, so a caller has to match them by `event_id`.
Result<SendAuditEventsResponse> read_send_audit_events_response(const json::Json& value) {
    auto r = json::Record::of(value, "Response", {"results"});
    if (!r) return fail(r.error());
    SendAuditEventsResponse s;
    ZM_READ(s.results, read_list<CloudAuditResult>(*r, "results", read_cloud_audit_result));
    return s;
}

json::Json to_json(const CloudAuditEvent& event) {
    json::Json out = json::Json::object();
    out["event_id"] = event.event_id;
    if (event.delivery_id) out["delivery_id"] = *event.delivery_id;
    out["tipo"] = event.tipo;
    out["occurred_at"] = event.occurred_at;
    // `event` is const, so the payload is copied and the caller can still use the event after
    // building the body.
    out["payload"] = event.payload;
    return out;
}

#undef ZM_READ

}  // namespace zelmorant::cloud
