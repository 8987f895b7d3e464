#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "delivery/documents.hpp"
#include "delivery/write.hpp"

namespace zelmorant::delivery {

// Claims per job and listing: a job that failed twice waits until the cloud
// lists its delivery again.
inline constexpr std::uint32_t kMaxAttempts = 2;

// Log target of the delivery warnings.
inline constexpr std::string_view kLogTarget = "zelmorant_station_lib::delivery";

// What one write (with its retry) amounts to.
enum class WriteOutcome {
    Printed,    // 'printed', transmission_started 1
    NotSent,    // 'retryable_failed', transmission_started 0
    Uncertain,  // 'uncertain', transmission_started 1
};

WriteOutcome outcome_of(const transport::TransportStatus& result);

// The pending deliveries of an adapter, in the cloud's order.
using Fetcher = std::function<runtime::Task<Result<std::vector<cloud::Delivery>>>(std::string adapter_id)>;

// A stored payload's text to the printer's bytes (delivery::render). Runs on
// the blocking pool; anything it throws makes the payload unrenderable.
using Renderer = std::function<Result<std::vector<std::uint8_t>>(std::string payload_text)>;

// What the cycle reaches besides the database; the defaults are the
// station's own: the cloud at the compiled-in address, the real transports,
// the station's renderer and the system clock.
struct Seams {
    Fetcher fetch = fetch_from_cloud;
    Transports transports = station_transports();
    Renderer render = delivery::render;
    std::function<time::SystemTime()> now = time::now;

    // cloud::pending_deliveries with config::current().
    static runtime::Task<Result<std::vector<cloud::Delivery>>> fetch_from_cloud(std::string adapter_id);
};

// One delivery cycle of one printer: fetch its adapter's pending
// deliveries, record each new one as a job, then claim, render, write, store
// and audit its jobs one at a time until none is claimable. Fails only on a
// key-store, fetch or database error; a failed job is no error of the cycle.
runtime::Task<Status> poll(Guarded<db::Database>& database, db::PrinterRow printer, Seams seams = {});

// The steps of one job picked for the claim (the oldest claimable one):
// render, claim with its "delivery.printing" event, write, then store the
// outcome with its event. An error ends the cycle.
runtime::Task<Status> process_job(Guarded<db::Database>& database, db::PrinterRow printer, std::string adapter_id,
                                  db::PrintJobRow job, Seams seams);

// Stores a job's state alone (under the lock, released before returning).
Status mark_local_state(Guarded<db::Database>& database, std::string_view delivery_id, std::string_view state,
                        bool transmission_started);

// Builds and queues one audit event of a delivery step; reads the setting
// "station_id" and inserts under one hold of the lock.
Status audit_delivery(Guarded<db::Database>& database, std::string_view adapter_id, std::string_view delivery_id,
                      std::string_view event_type, std::optional<std::string_view> state, std::string_view stage,
                      std::uint32_t attempt, std::string_view certainty, std::optional<std::uint64_t> bytes_sent,
                      std::optional<std::string_view> error_code, const json::Json& payload,
                      time::SystemTime occurred_at = time::now());

}  // namespace zelmorant::delivery
