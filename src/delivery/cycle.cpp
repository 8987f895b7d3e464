/*
 * Runs one delivery cycle for a printer: fetch the pending deliveries, record them, then work the
 * claimable jobs one at a time. A job is rendered first, claimed next, written to the printer
 * after that, and its outcome is stored last. State changes in the cycle carry a function that
 * builds their audit event, so the database can handle both together. The database is reached
 * through short callbacks, none of which suspends, so it is not held while a fetch, a rendering or
 * a write is awaited.
 */
#include "delivery/cycle.hpp"

#include <optional>
#include <utility>

#include "cloud/printer_adapter.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "config/config.hpp"
#include "delivery/documents.hpp"

namespace zelmorant::delivery {
namespace {

using transport::TransportError;
using Bytes = std::vector<std::uint8_t>;

// "print delivery was not sent" / "print delivery result is uncertain".
void warn_delivery(std::string_view message, const TransportError& error, std::string_view certainty,
                   std::string_view state, const db::PrintJobRow& job, const std::string& adapter_id,
                   std::uint64_t bytes_sent) {
    // The attempt comes from job, so callers must pass the row returned by the claim and not the
    // one read before it.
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

// One audit row of a delivery step, with the setting "station_id" read now.
Result<db::AuditQueueRow> delivery_event(db::Database& db, std::string_view adapter_id, std::string_view delivery_id,
                                         std::string_view event_type, std::optional<std::string_view> state,
                                         std::string_view stage, std::uint32_t attempt, std::string_view certainty,
                                         std::optional<std::uint64_t> bytes_sent,
                                         std::optional<std::string_view> error_code, const json::Json& payload,
                                         time::SystemTime occurred_at) {
    // Copies a view into owned text, since the row can outlive what the view points to; none stays
    // none.
    auto text = [](std::optional<std::string_view> v) {
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    // Read through the Database the caller already holds. A failure here means there is no event,
    // and the caller must deal with that as a failed step.
    auto station_id = db.setting("station_id");
    if (!station_id) return fail(std::move(station_id.error()));
    db::AuditQueueRow row;
    // A new id on every call: building the event for the same step twice gives two different
    // events, not a duplicate that the unique column would refuse.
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
    // None and 0 differ: 0 says that no bytes went out, none says nothing about it.
    row.bytes_sent = bytes_sent;
    row.station_version = std::string(config::kVersion);
    row.station_id = std::move(*station_id);
    return row;
}

}  // namespace

// Reduces a transport result to the three cases that process_job handles. An error counts as not
// sent only when is_not_sent says so; any other may have left output on paper and becomes
// uncertain.
WriteOutcome outcome_of(const transport::TransportStatus& result) {
    if (result) return WriteOutcome::Printed;
    return is_not_sent(result.error()) ? WriteOutcome::NotSent : WriteOutcome::Uncertain;
}

runtime::Task<Result<std::vector<cloud::Delivery>>> Seams::fetch_from_cloud(std::string adapter_id) {
    auto fetching = cloud::pending_deliveries(config::current(), std::move(adapter_id));
    co_return co_await std::move(fetching);
}

// Sets the state alone and queues no audit event, unlike the steps in process_job.
Status mark_local_state(Guarded<db::Database>& database, std::string_view delivery_id, std::string_view state,
                        bool transmission_started) {
    return database.with([&](db::Database& db) { return db.set_job_state(delivery_id, state, transmission_started); });
}

Status audit_delivery(Guarded<db::Database>& database, std::string_view adapter_id, std::string_view delivery_id,
                      std::string_view event_type, std::optional<std::string_view> state, std::string_view stage,
                      std::uint32_t attempt, std::string_view certainty, std::optional<std::uint64_t> bytes_sent,
                      std::optional<std::string_view> error_code, const json::Json& payload,
                      time::SystemTime occurred_at) {
    // The event is built and queued inside one callback, so the station id is read in the same
    // access that stores the row. What enqueue_audit_event returns on success is dropped.
    return database.with([&](db::Database& db) -> Status {
        auto row = delivery_event(db, adapter_id, delivery_id, event_type, state, stage, attempt, certainty, bytes_sent,
                                  error_code, payload, occurred_at);
        if (!row) return fail(std::move(row.error()));
        auto stored = db.enqueue_audit_event(*row);
        if (!stored) return fail(std::move(stored.error()));
        return {};
    });
}

// Printer, job and seams are taken by value so that they live in the coroutine across its
// suspensions. The database is a reference and must outlive the task.
runtime::Task<Status> process_job(Guarded<db::Database>& database, db::PrinterRow printer, std::string adapter_id,
                                  db::PrintJobRow job, Seams seams) {
    // Copied because job is replaced by the claimed row further down, while the callbacks go on
    // using the id.
    const std::string id = job.delivery_id;
    // Rendering is CPU-bound (images): it runs on the blocking pool. What it
    // throws (std::bad_alloc on a huge invoice) is caught there, without
    // allocating, and makes the payload unrenderable like a render error.
    auto rendering = runtime::spawn_blocking(
        [renderer = seams.render, text = std::move(job.payload)]() mutable -> std::optional<Result<Bytes>> {
            try {
                return renderer(std::move(text));
            } catch (...) {
                // The empty optional stands for a throw, and an error inside it for a renderer
                // that reported failure. Both take the same branch below.
                return std::nullopt;
            }
        });
    auto rendered = co_await std::move(rendering);
    if (!rendered || !*rendered) {
        // The claim and its failure are one step. The render error's text is
        // dropped: audit events carry codes only.
        auto failed = database.with([&](db::Database& db) {
            // The job was not claimed before rendering, so this call has to do both. The false
            // says that transmission never started, which fits the event's 0 bytes and "not_sent".
            return db.claim_and_finish_job(
                id, printer.id, kMaxAttempts, "retryable_failed", false, [&](const db::PrintJobRow& claimed) {
                    // The attempt is taken from the claimed row, since job was read before the
                    // claim.
                    return delivery_event(db, adapter_id, id, "delivery.failed", "retryable_failed", "encode",
                                          claimed.attempts, "not_sent", 0, "payload_invalid",
                                          {{"outcome", "payload_invalid"}, {"retryable", true}}, seams.now());
                });
        });
        // Three results are peeled off in turn: a database failure, no claim, and the status of
        // the finished step. No claim is a success, because there is nothing left to do for this
        // job.
        if (!failed) co_return fail(std::move(failed.error()));
        if (!*failed) co_return Status{};  // no longer claimable
        co_return std::move(**failed);
    }

    // The claim commits only with its "delivery.printing" event: when the
    // event cannot be queued, nothing is written and the job stays claimable.
    auto claimed = database.with([&](db::Database& db) {
        // The claim must be committed before any byte goes out; otherwise a second worker could
        // claim the same job and print it twice.
        return db.claim_job(id, printer.id, kMaxAttempts, [&](const db::PrintJobRow& row) {
            return delivery_event(db, adapter_id, id, "delivery.printing", "printing", "transport", row.attempts,
                                  "not_sent", 0, std::nullopt, {{"outcome", "transmission_started"}}, seams.now());
        });
    });
    if (!claimed) co_return fail(std::move(claimed.error()));
    if (!*claimed) co_return Status{};  // no longer claimable
    // From here on job holds the claimed row, whose attempt number goes into the outcome event and
    // the log line. The document itself is already in rendered.
    job = std::move(**claimed);

    // Taken before the bytes are moved away on the next line; it becomes the byte count of the
    // printed event.
    const std::uint64_t length = (*rendered)->size();
    auto writing = write_with_one_retry(printer, std::move(**rendered), seams.transports);
    // The claim stands while this waits, with no outcome stored yet.
    auto result = co_await std::move(writing);

    // The outcome's state and its event are one step; an event that cannot
    // be queued leaves the state stored. Log lines follow the commit.
    auto finish = [&](std::string_view state, bool started, std::string_view event_type, std::string_view stage,
                      std::string_view certainty, std::uint64_t bytes_sent, std::optional<std::string_view> code,
                      const json::Json& payload) {
        return database.with([&](db::Database& db) {
            // The result has two layers: the outer one fails when the state could not be stored,
            // the inner one reports on the event. The branches below check the outer and return
            // the inner.
            return db.finish_job(id, state, started, [&] {
                return delivery_event(db, adapter_id, id, event_type, state, stage, job.attempts, certainty, bytes_sent,
                                      code, payload, seams.now());
            });
        });
    };
    switch (outcome_of(result)) {
        case WriteOutcome::Printed: {
            // A confirmed write counts the whole document as sent, so length is used and not a
            // figure from the transport.
            auto stored = finish("printed", true, "delivery.printed", "confirmed", "confirmed", length, std::nullopt,
                                 {{"outcome", "printed"}});
            if (!stored) co_return fail(std::move(stored.error()));
            // The inner status can still be an error although the printed state is stored; the
            // caller then learns that the event is missing.
            co_return std::move(*stored);
        }
        case WriteOutcome::NotSent: {
            const TransportError& error = result.error();
            // Started is false here, and the state is one that the claim index covers, so the job
            // can be tried again. The event reports 0 bytes to match.
            auto stored = finish("retryable_failed", false, "delivery.failed", "transport", "not_sent", 0, error.code,
                                 {{"outcome", "not_sent"}, {"retryable", true}});
            if (!stored) co_return fail(std::move(stored.error()));
            // Reached only once the state is stored, so the log does not announce a state that the
            // database lacks.
            warn_delivery("print delivery was not sent", error, "not_sent", "retryable_failed", job, adapter_id, 0);
            co_return std::move(*stored);
        }
        case WriteOutcome::Uncertain: {
            const TransportError& error = result.error();
            // Started stays true and the byte count comes from the error. The claim index leaves
            // "uncertain" out, so the job is not picked up again, which could print the ticket
            // twice. For the same reason the payload has no retryable mark.
            auto stored = finish("uncertain", true, "delivery.uncertain", "transport", "uncertain", error.bytes_written,
                                 error.code, {{"outcome", "uncertain"}});
            if (!stored) co_return fail(std::move(stored.error()));
            warn_delivery("print delivery result is uncertain", error, "uncertain", "uncertain", job, adapter_id,
                          error.bytes_written);
            co_return std::move(*stored);
        }
    }
    // The three cases above all return; this covers the path after the switch, since a coroutine
    // with a result must not run off its end.
    co_return Status{};
}

runtime::Task<Status> poll(Guarded<db::Database>& database, db::PrinterRow printer, Seams seams) {
    // A printer without an adapter has nothing to fetch, so the cycle ends as a success and its
    // local jobs are not looked at.
    if (!printer.adapter_id) co_return Status{};
    const std::string adapter_id = *printer.adapter_id;

    // The fetch reads the adapter key first; any failure ends the cycle
    // before a delivery is recorded or a local job is worked.
    auto fetching = seams.fetch(adapter_id);
    auto deliveries = co_await std::move(fetching);
    if (!deliveries) co_return fail(std::move(deliveries.error()));

    // The whole listing is accepted in one step, in the cloud's order, each
    // accepted delivery with its "delivery.accepted" event.
    std::vector<db::ListedDelivery> listed;
    // An empty listing does not end the cycle: jobs left from earlier cycles are still worked
    // below.
    listed.reserve(deliveries->size());
    for (const auto& delivery : *deliveries) listed.push_back({delivery.delivery_id, delivery.payload});
    auto accepted = database.with([&](db::Database& db) {
        // Called with the id of a delivery being accepted. Attempt 0 and 0 bytes say that no try
        // has been made yet.
        return db.accept_deliveries(printer.id, listed, [&](std::string_view delivery_id) {
            return delivery_event(db, adapter_id, delivery_id, "delivery.accepted", "queued", "queue", 0, "not_sent", 0,
                                  std::nullopt, {{"outcome", "accepted"}}, seams.now());
        });
    });
    if (!accepted) co_return fail(std::move(accepted.error()));

    for (;;) {
        // Asked again after each job instead of listing them once, because process_job changes the
        // states that the answer depends on. The attempt limit keeps a job that fails each time
        // from coming back without end.
        auto next = database.with([&](db::Database& db) { return db.next_claimable_job(printer.id, kMaxAttempts); });
        if (!next) co_return fail(std::move(next.error()));
        if (!*next) co_return Status{};
        // The printer, the adapter id and the seams are copied for each job because the next round
        // needs them again.
        auto working = process_job(database, printer, adapter_id, std::move(**next), seams);
        auto done = co_await std::move(working);
        // A job that could not be rendered or sent still counts as done once its state and event
        // are stored, and the loop goes on. An error here means that storing failed; the cycle
        // stops and leaves the remaining jobs for a later one.
        if (!done) co_return done;
    }
}

}  // namespace zelmorant::delivery
