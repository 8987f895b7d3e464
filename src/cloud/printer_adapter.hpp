#pragma once

#include <string>
#include <vector>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "db/database.hpp"

namespace zelmorant::cloud {

// Events per upload request.
inline constexpr std::uint32_t kAuditBatchLimit = 100;

// GET "/printer-adapter/pending-deliveries" with the adapter headers
// (operation "pending_deliveries"); the deliveries in the cloud's order.
runtime::Task<Result<std::vector<Delivery>>> pending_deliveries(config::Environment env, std::string adapter_id);

// POST "/printer-adapter/heartbeat" with {"estado":"active","presence":...}
// (operation "adapter_heartbeat"); presence is "online" or "offline". The
// answer's body is not read.
runtime::Task<Status> adapter_heartbeat(config::Environment env, std::string adapter_id, std::string presence);

// POST "/printer-adapter/audit-events" with {"events":[...]} (operation
// "audit_events"); the cloud's verdicts in its order.
runtime::Task<Result<std::vector<CloudAuditResult>>> send_audit_events(config::Environment env, std::string adapter_id,
                                                                       std::vector<CloudAuditEvent> events);

// The uploaded form of a queued row: its payload object with the row's
// bookkeeping columns put in. Fails with "audit_payload_invalid" when the
// payload is not a JSON object. A time stored as SQLite text
// ("YYYY-MM-DD HH:MM:SS", UTC) is sent as RFC 3339.
Result<CloudAuditEvent> cloud_event(const db::AuditQueueRow& row);

// Uploads the adapter's due events (at most 100, oldest first) and records
// each outcome: "applied" and "duplicate" mark the event synced; any other
// outcome reschedules it 30 seconds later with its reason. Results naming
// an event that was not sent are ignored. The lock is never held across the
// request.
runtime::Task<Status> sync_audit_queue(Guarded<db::Database>& database, config::Environment env,
                                       std::string adapter_id);

}  // namespace zelmorant::cloud
