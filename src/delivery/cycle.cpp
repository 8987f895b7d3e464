#include "delivery/cycle.hpp"

#include <utility>

#include "cloud/printer_adapter.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "config/config.hpp"
#include "delivery/documents.hpp"

namespace zelmorant::delivery {
namespace {

using transport::TransportError;

constexpr std::string_view kReacceptSql =
    "UPDATE print_job\n"
    "SET state='accepted', attempts=0, transmission_started=0, updated_at=datetime('now')\n"
    "WHERE delivery_id=?1 AND printer_id=?2 AND state='retryable_failed'";

constexpr std::string_view kMarkStateSql =
    "UPDATE print_job SET state=?2,transmission_started=?3,updated_at=datetime('now') WHERE delivery_id=?1";

// Inserts the delivery as a new job, or sets a 'retryable_failed' job of
// this printer back to 'accepted'; true when either changed a row.
Result<bool> accept_or_reaccept(db::Database& db, const cloud::Delivery& delivery, const std::string& printer_id) {
    auto inserted = db.accept_delivery(delivery.delivery_id, printer_id, delivery.payload);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted) return true;
    auto changed = db.connection().execute(kReacceptSql, delivery.delivery_id, printer_id);
    if (!changed) return fail(std::move(changed.error()));
    return *changed > 0;
}

// "print delivery was not sent" / "print delivery result is uncertain".
void warn_delivery(std::string_view message, const TransportError& error, std::string_view certainty,
                   std::string_view state, const db::PrintJobRow& job, const std::string& adapter_id,
                   std::uint64_t bytes_sent) {
    log::warn(kLogTarget, message,
              {{"source", std::string("station")},
               {"stage", std::string("transport")},
               {"code", error.code},
               {"certainty", std::string(certainty)},
               {"state", std::string(state)},
               {"delivery_id", job.delivery_id},
               {"adapter_id", adapter_id},
               {"attempt", static_cast<std::uint64_t>(job.attempts)},
               {"bytes_sent", bytes_sent}});
}

}  // namespace

WriteOutcome outcome_of(const transport::TransportStatus& result) {
    if (result) return WriteOutcome::Printed;
    return is_not_sent(result.error()) ? WriteOutcome::NotSent : WriteOutcome::Uncertain;
}

runtime::Task<Result<std::vector<cloud::Delivery>>> Seams::fetch_from_cloud(std::string adapter_id) {
    auto fetching = cloud::pending_deliveries(config::current(), std::move(adapter_id));
    co_return co_await std::move(fetching);
}

Status mark_local_state(Guarded<db::Database>& database, std::string_view delivery_id, std::string_view state,
                        bool transmission_started) {
    return database.with([&](db::Database& db) -> Status {
        auto changed = db.connection().execute(kMarkStateSql, delivery_id, state, transmission_started);
        if (!changed) return fail(std::move(changed.error()));
        return {};
    });
}

Status audit_delivery(Guarded<db::Database>& database, std::string_view adapter_id, std::string_view delivery_id,
                      std::string_view event_type, std::optional<std::string_view> state, std::string_view stage,
                      std::uint32_t attempt, std::string_view certainty, std::optional<std::uint64_t> bytes_sent,
                      std::optional<std::string_view> error_code, const json::Json& payload,
                      time::SystemTime occurred_at) {
    auto text = [](std::optional<std::string_view> v) {
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    return database.with([&](db::Database& db) -> Status {
        auto station_id = db.setting("station_id");
        if (!station_id) return fail(std::move(station_id.error()));
        db::AuditQueueRow row;
        row.event_id = new_uuid_text();
        row.adapter_id = std::string(adapter_id);
        row.delivery_id = std::string(delivery_id);
        row.event_type = std::string(event_type);
        row.payload = json::dump(payload);
        row.occurred_at = time::format_rfc3339(occurred_at);
        row.source = "station";
        row.state = text(state);
        row.stage = std::string(stage);
        row.attempt = attempt;
        row.error_code = text(error_code);
        row.certainty = std::string(certainty);
        row.bytes_sent = bytes_sent;
        row.station_version = std::string(config::kVersion);
        row.station_id = std::move(*station_id);
        auto stored = db.enqueue_audit_event(row);
        if (!stored) return fail(std::move(stored.error()));
        return {};
    });
}

runtime::Task<Status> process_job(Guarded<db::Database>& database, db::PrinterRow printer, std::string adapter_id,
                                  db::PrintJobRow job, Seams seams) {
    const std::string& id = job.delivery_id;
    // Rendering is CPU-bound (images): it runs on the blocking pool.
    auto rendering = runtime::spawn_blocking([text = std::move(job.payload)]() mutable { return render(std::move(text)); });
    auto rendered = co_await std::move(rendering);
    if (!rendered) {
        // The render error's text is dropped: audit events carry codes only.
        if (auto s = mark_local_state(database, id, "retryable_failed", false); !s) co_return s;
        co_return audit_delivery(database, adapter_id, id, "delivery.failed", "retryable_failed", "encode",
                                 job.attempts, "not_sent", 0, "payload_invalid",
                                 {{"outcome", "payload_invalid"}, {"retryable", true}}, seams.now());
    }

    if (auto s = audit_delivery(database, adapter_id, id, "delivery.printing", "printing", "transport", job.attempts,
                                "not_sent", 0, std::nullopt, {{"outcome", "transmission_started"}}, seams.now());
        !s)
        co_return s;

    const std::uint64_t length = rendered->size();
    auto writing = write_with_one_retry(printer, std::move(*rendered), seams.transports);
    auto result = co_await std::move(writing);

    // Each outcome's state is stored before its log line and its event.
    switch (outcome_of(result)) {
        case WriteOutcome::Printed:
            if (auto s = mark_local_state(database, id, "printed", true); !s) co_return s;
            co_return audit_delivery(database, adapter_id, id, "delivery.printed", "printed", "confirmed",
                                     job.attempts, "confirmed", length, std::nullopt, {{"outcome", "printed"}},
                                     seams.now());
        case WriteOutcome::NotSent: {
            const TransportError& error = result.error();
            if (auto s = mark_local_state(database, id, "retryable_failed", false); !s) co_return s;
            warn_delivery("print delivery was not sent", error, "not_sent", "retryable_failed", job, adapter_id, 0);
            co_return audit_delivery(database, adapter_id, id, "delivery.failed", "retryable_failed", "transport",
                                     job.attempts, "not_sent", 0, error.code,
                                     {{"outcome", "not_sent"}, {"retryable", true}}, seams.now());
        }
        case WriteOutcome::Uncertain: {
            const TransportError& error = result.error();
            if (auto s = mark_local_state(database, id, "uncertain", true); !s) co_return s;
            warn_delivery("print delivery result is uncertain", error, "uncertain", "uncertain", job, adapter_id,
                          error.bytes_written);
            co_return audit_delivery(database, adapter_id, id, "delivery.uncertain", "uncertain", "transport",
                                     job.attempts, "uncertain", error.bytes_written, error.code,
                                     {{"outcome", "uncertain"}}, seams.now());
        }
    }
    co_return Status{};
}

runtime::Task<Status> poll(Guarded<db::Database>& database, db::PrinterRow printer, Seams seams) {
    if (!printer.adapter_id) co_return Status{};
    const std::string adapter_id = *printer.adapter_id;

    // The fetch reads the adapter key first; any failure ends the cycle
    // before a delivery is recorded or a local job is worked.
    auto fetching = seams.fetch(adapter_id);
    auto deliveries = co_await std::move(fetching);
    if (!deliveries) co_return fail(std::move(deliveries.error()));

    for (const auto& delivery : *deliveries) {
        auto accepted = database.with(
            [&](db::Database& db) { return accept_or_reaccept(db, delivery, printer.id); });
        if (!accepted) co_return fail(std::move(accepted.error()));
        if (!*accepted) continue;  // known in another state, or under another printer
        if (auto s = audit_delivery(database, adapter_id, delivery.delivery_id, "delivery.accepted", "queued",
                                    "queue", 0, "not_sent", 0, std::nullopt, {{"outcome", "accepted"}},
                                    seams.now());
            !s)
            co_return s;
    }

    for (;;) {
        auto claimed = database.with([&](db::Database& db) { return db.claim_next_job(printer.id, kMaxAttempts); });
        if (!claimed) co_return fail(std::move(claimed.error()));
        if (!*claimed) co_return Status{};
        auto working = process_job(database, printer, adapter_id, std::move(**claimed), seams);
        auto done = co_await std::move(working);
        if (!done) co_return done;
    }
}

}  // namespace zelmorant::delivery
