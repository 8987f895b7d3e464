// Print jobs and the audit queue.

#include "db/database.hpp"
#include "db/query.hpp"

namespace zelmorant::db {

namespace {

// NOLINTBEGIN(bugprone-macro-parentheses): var is the name the macro declares
#define ZM_READ(var, expr) \
    auto var = (expr);     \
    if (!var) return fail(std::move(var.error()))
// NOLINTEND(bugprone-macro-parentheses)

Result<PrintJobRow> job_from_row(const sqlite::Statement& s) {
    // The column numbers follow the order of kJobColumns, so a column added or moved there has to
    // be renumbered here too. The macro returns from this function at the first column that cannot
    // be read.
    ZM_READ(delivery_id, s.text(0));
    ZM_READ(printer_id, s.text(1));
    ZM_READ(payload, s.text(2));
    ZM_READ(state, s.text(3));
    ZM_READ(attempts, s.integer<std::uint32_t>(4));
    ZM_READ(started, s.boolean(5));
    return PrintJobRow{
        std::move(*delivery_id), std::move(*printer_id), std::move(*payload), std::move(*state), *attempts, *started};
}

Result<AuditQueueRow> audit_from_row(const sqlite::Statement& s) {
    AuditQueueRow row;
    // Counts the columns as read() is called, so the order of the calls below is the column
    // mapping. It has to match the SELECT list in pending_audit_events, from event_id at 0 to
    // sync_attempts at 18.
    int i = 0;
    auto read = [&](auto& field) -> Status {
        using T = std::remove_reference_t<decltype(field)>;
        // The field's own type decides how the column is read; changing a type in AuditQueueRow
        // changes the read with it.
        auto v = s.get<T>(i++);
        if (!v) return fail(std::move(v.error()));
        field = std::move(*v);
        return {};
    };
    // A braced list is evaluated strictly left to right, which keeps i++ in step with the columns;
    // as arguments of an ordinary function call the reads could run in any order. All the reads
    // are done before the loop body looks at the first status, and the error returned is that of
    // the leftmost column that failed.
    for (Status st : {read(row.event_id), read(row.adapter_id), read(row.delivery_id), read(row.correlation_id),
                      read(row.event_type), read(row.payload), read(row.occurred_at), read(row.source), read(row.state),
                      read(row.stage), read(row.attempt), read(row.error_code), read(row.certainty),
                      read(row.bytes_sent), read(row.adapter_version), read(row.station_version), read(row.station_id),
                      read(row.trace_id), read(row.sync_attempts)}) {
        if (!st) return fail(std::move(st.error()));
    }
    return row;
}

#undef ZM_READ

// Ends in an open comparison: each user appends the number of its own max_attempts parameter. With
// a maximum of 3, a job with attempts=2 can still be claimed and one with attempts=3 cannot.
constexpr std::string_view kClaimable = "state IN ('accepted','retryable_failed') AND attempts < ";

constexpr std::string_view kJobColumns = "delivery_id,printer_id,payload,state,attempts,transmission_started";

// Jobs accepted in the same second keep the order the cloud listed them in.
constexpr std::string_view kClaimOrder = " ORDER BY created_at ASC, rowid ASC LIMIT 1";

// Setting attempts back to 0 is what makes a job that had used up its attempts match kClaimable
// again. The state test keeps a job that is printing, printed or uncertain from being started
// over.
constexpr std::string_view kReaccept =
    "UPDATE print_job\n"
    "SET state='accepted', attempts=0, transmission_started=0, updated_at=datetime('now')\n"
    "WHERE delivery_id=?1 AND printer_id=?2 AND state='retryable_failed'";

// The event stays unsynced, and pending_audit_events passes over it until next_sync_at is reached.
// The delay is the same 30 seconds however high sync_attempts has grown.
constexpr std::string_view kReschedule =
    "UPDATE audit_queue\n"
    "SET sync_attempts=sync_attempts+1,next_sync_at=datetime('now','+30 seconds'),last_sync_error=?2\n"
    "WHERE event_id=?1";

// Takes the outcome of building an event, so that a failed build and a failed insert reach the
// caller as one Status. An event id that is already queued counts as success: the false from
// enqueue_audit_event is dropped here.
Status enqueue_built(Database& db, const Result<AuditQueueRow>& row) {
    if (!row) return fail(row.error());
    auto stored = db.enqueue_audit_event(*row);
    if (!stored) return fail(std::move(stored.error()));
    return {};
}

}  // namespace

// Returns true for a new job and false for a known delivery id, whose row keeps its payload and
// state. The columns not named in the INSERT, attempts among them, start from the table's
// defaults.
Result<bool> Database::accept_delivery(std::string_view delivery_id, std::string_view printer_id,
                                       const json::Json& payload) {
    // Only a job already known under this delivery id counts as a duplicate;
    // any other constraint failure is reported.
    auto n = conn_.execute(
        "INSERT INTO print_job(delivery_id,printer_id,payload,state,created_at,updated_at) "
        "VALUES (?1,?2,?3,'accepted',datetime('now'),datetime('now')) "
        "ON CONFLICT(delivery_id) DO NOTHING",
        delivery_id, printer_id, json::dump(payload));
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// Picks the oldest claimable job and claims it in a second statement. If the picked row changed in
// between, the result is empty although other jobs may still be waiting, so an empty result does
// not prove that the queue is empty.
Result<std::optional<PrintJobRow>> Database::claim_next_job(std::string_view printer_id, std::uint32_t max_attempts) {
    std::string pick = "SELECT delivery_id FROM print_job WHERE printer_id=?1 AND ";
    pick.append(kClaimable).append("?2").append(kClaimOrder);
    auto picked = detail::query_value<std::string>(conn_, pick, printer_id, max_attempts);
    if (!picked) return fail(std::move(picked.error()));
    // Two layers: the outer Result carries a database error, the inner optional is empty when no
    // row matched.
    if (!*picked) return std::optional<PrintJobRow>();

    return claim_and_reread(**picked, printer_id, max_attempts);
}

// The attempt is counted when the job is claimed, not when it ends, so a run that is cut short has
// used one up. With max_attempts 3 and attempts=2 the UPDATE stores 3, and the job cannot be
// claimed again unless kReaccept resets it. It opens no transaction itself; claim_job and
// claim_and_finish_job call it inside theirs.
Result<std::optional<PrintJobRow>> Database::claim_and_reread(std::string_view delivery_id, std::string_view printer_id,
                                                              std::uint32_t max_attempts) {
    // Repeats the whole condition of the pick: a row that changed in between
    // is not claimed.
    std::string claim =
        "UPDATE print_job SET state='printing',attempts=attempts+1,transmission_started=0,"
        "updated_at=datetime('now') WHERE delivery_id=?1 AND printer_id=?2 AND ";
    claim.append(kClaimable).append("?3");
    auto claimed = conn_.execute(claim, delivery_id, printer_id, max_attempts);
    if (!claimed) return fail(std::move(claimed.error()));
    if (*claimed == 0) return std::optional<PrintJobRow>();
    // Read back after the UPDATE, so the caller and the event built from the row see 'printing'
    // and the raised attempt count.
    return job(delivery_id);
}

Result<std::optional<PrintJobRow>> Database::job(std::string_view delivery_id) {
    std::string sql = "SELECT ";
    sql.append(kJobColumns).append(" FROM print_job WHERE delivery_id=?1");
    return detail::query_one<PrintJobRow>(conn_, sql, job_from_row, delivery_id);
}

// Stores the listed jobs and their events in one transaction, so that no job is accepted without
// its event. The result counts new jobs and re-accepted ones: a list with one new delivery, one
// 'retryable_failed' and one already printed gives 2.
Result<std::uint32_t> Database::accept_deliveries(std::string_view printer_id,
                                                  const std::vector<ListedDelivery>& deliveries,
                                                  const DeliveryEvent& accepted_event) {
    if (deliveries.empty()) return 0u;
    return detail::in_transaction(conn_, [&]() -> Result<std::uint32_t> {
        std::uint32_t accepted = 0;
        for (const auto& delivery : deliveries) {
            auto inserted = accept_delivery(delivery.delivery_id, printer_id, delivery.payload);
            if (!inserted) return fail(std::move(inserted.error()));
            if (!*inserted) {
                // Known already: only a 'retryable_failed' job of this printer
                // comes back; any other state, or another printer's job, stays.
                auto changed = conn_.execute(kReaccept, delivery.delivery_id, printer_id);
                if (!changed) return fail(std::move(changed.error()));
                // Skips the event as well as the count. A delivery listed twice in one call ends
                // here the second time, because its row is by then 'accepted' and kReaccept does
                // not match it.
                if (*changed == 0) continue;
            }
            if (auto queued = enqueue_built(*this, accepted_event(delivery.delivery_id)); !queued)
                return fail(std::move(queued.error()));
            ++accepted;
        }
        return accepted;
    });
}

// Makes the same choice as claim_next_job but changes nothing. The row is no reservation:
// claim_job tests the whole condition again and comes back empty if the job is no longer
// claimable.
Result<std::optional<PrintJobRow>> Database::next_claimable_job(std::string_view printer_id,
                                                                std::uint32_t max_attempts) {
    std::string pick = "SELECT ";
    pick.append(kJobColumns).append(" FROM print_job WHERE printer_id=?1 AND ");
    pick.append(kClaimable).append("?2").append(kClaimOrder);
    return detail::query_one<PrintJobRow>(conn_, pick, job_from_row, printer_id, max_attempts);
}

// Claims one given job and queues its event in the same transaction. Here a failed event fails the
// claim too, whereas finish_job keeps the new state without its event.
Result<std::optional<PrintJobRow>> Database::claim_job(std::string_view delivery_id, std::string_view printer_id,
                                                       std::uint32_t max_attempts, const JobEvent& event) {
    return detail::in_transaction(conn_, [&]() -> Result<std::optional<PrintJobRow>> {
        auto row = claim_and_reread(delivery_id, printer_id, max_attempts);
        // Passes on both an error and an empty result, so no event is built for a job that was not
        // claimed.
        if (!row || !*row) return row;
        if (auto queued = enqueue_built(*this, event(**row)); !queued) return fail(std::move(queued.error()));
        return row;
    });
}

// The outer Result and the inner Status mean different things. An outer error means the step
// failed as a whole; an inner error means the state was written and only the event could not be
// queued. Both callers run this inside a transaction of their own.
Result<Status> Database::finish_in_transaction(std::string_view delivery_id, std::string_view state,
                                               bool transmission_started, const StepEvent& event) {
    // Has to come before the savepoint is opened: a rollback to the savepoint then takes back the
    // event but not this state.
    if (auto stored = set_job_state(delivery_id, state, transmission_started); !stored)
        return fail(std::move(stored.error()));
    auto savepoint = sqlite::Savepoint::open(conn_, "job_event");
    if (!savepoint) return fail(std::move(savepoint.error()));
    Status queued = enqueue_built(*this, event());
    if (queued) {
        // Releasing only merges the event into the surrounding transaction; it becomes permanent
        // when that one commits.
        if (auto released = savepoint->release(); !released) return fail(std::move(released.error()));
        return queued;
    }
    // Only the event is undone; when SQLite ended the whole transaction
    // instead, nothing is stored.
    if (auto undone = savepoint->rollback(); !undone) return fail(std::move(queued.error()));
    // The failure is returned as a value, not through fail(), so the surrounding transaction sees
    // a success and the state can be committed.
    return queued;
}

Result<Status> Database::finish_job(std::string_view delivery_id, std::string_view state, bool transmission_started,
                                    const StepEvent& event) {
    return detail::in_transaction(
        conn_, [&]() { return finish_in_transaction(delivery_id, state, transmission_started, event); });
}

// Claims and finishes in one transaction, so other connections do not see the job as 'printing' in
// between. An empty optional means the job could not be claimed; otherwise the Status tells
// whether the event was queued.
Result<std::optional<Status>> Database::claim_and_finish_job(std::string_view delivery_id, std::string_view printer_id,
                                                             std::uint32_t max_attempts, std::string_view state,
                                                             bool transmission_started, const JobEvent& event) {
    return detail::in_transaction(conn_, [&]() -> Result<std::optional<Status>> {
        auto row = claim_and_reread(delivery_id, printer_id, max_attempts);
        if (!row) return fail(std::move(row.error()));
        if (!*row) return std::optional<Status>();
        // The event gets the row as it was read after the claim: state 'printing' with the raised
        // attempt count, not the final state passed to this method.
        auto finished = finish_in_transaction(delivery_id, state, transmission_started, [&] { return event(**row); });
        if (!finished) return fail(std::move(finished.error()));
        return std::optional<Status>(std::move(*finished));
    });
}

// Writes the new state without looking at the old one; the checks on state and attempts belong to
// the claim.
Status Database::set_job_state(std::string_view delivery_id, std::string_view state, bool transmission_started) {
    return detail::as_status(
        conn_.execute("UPDATE print_job SET state=?2,transmission_started=?3,updated_at=datetime('now') "
                      "WHERE delivery_id=?1",
                      delivery_id, state, transmission_started));
}

// Empties the payload of finished jobs but keeps their rows, so accept_delivery still recognises
// their delivery ids. Jobs with an unsynced event are left alone. The subquery has to drop NULL
// delivery ids: in SQL a NOT IN over a list holding a NULL is never true, and a single such event
// would stop all clearing.
Result<RetentionCounts> Database::apply_retention() {
    return detail::in_transaction(conn_, [&]() -> Result<RetentionCounts> {
        // Reads only the finished jobs not yet cleared and the unsynced
        // events (print_job_retention_idx, audit_queue_due_idx). The rows are
        // written anew rather than updated in place: a row that shrinks in
        // place leaves its page mostly empty (a large payload's row may fill a
        // page alone), while a new row packs with the others. Every column
        // but the payload keeps its value; only the rowid changes, which
        // orders nothing but claimable jobs.
        auto cleared = conn_.execute(
            "REPLACE INTO print_job(delivery_id,printer_id,payload,state,attempts,transmission_started,"
            "created_at,updated_at) "
            "SELECT delivery_id,printer_id,'',state,attempts,transmission_started,created_at,updated_at "
            "FROM print_job WHERE state IN ('printed','uncertain') AND payload<>'' "
            "AND delivery_id NOT IN (SELECT delivery_id FROM audit_queue "
            "WHERE synced_at IS NULL AND delivery_id IS NOT NULL)");
        if (!cleared) return fail(std::move(cleared.error()));
        // Only synced events are deleted, however old the others are. The bound modifier is built
        // from the constant; a value of 7 would give '-7 days'.
        auto deleted = conn_.execute(
            "DELETE FROM audit_queue WHERE synced_at IS NOT NULL "
            "AND synced_at < datetime('now', ?1)",
            "-" + std::to_string(kSyncedAuditRetentionDays) + " days");
        if (!deleted) return fail(std::move(deleted.error()));
        return RetentionCounts{static_cast<std::uint64_t>(*cleared), static_cast<std::uint64_t>(*deleted)};
    });
}

// Returns false when the event id is already queued, and leaves that row as it is. The sync
// columns are not set here; pending_audit_events takes a NULL next_sync_at as due at once.
Result<bool> Database::enqueue_audit_event(const AuditQueueRow& row) {
    auto n = conn_.execute(
        "INSERT INTO audit_queue(event_id,adapter_id,delivery_id,correlation_id,event_type,"
        "payload,occurred_at,source,state,stage,attempt,error_code,certainty,bytes_sent,"
        "adapter_version,station_version,station_id,trace_id) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
        "ON CONFLICT(event_id) DO NOTHING",
        row.event_id, row.adapter_id, row.delivery_id, row.correlation_id, row.event_type, row.payload, row.occurred_at,
        row.source, row.state, row.stage, row.attempt, row.error_code, row.certainty, row.bytes_sent,
        row.adapter_version, row.station_version, row.station_id, row.trace_id);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// Also counts events still waiting for their next_sync_at, so it can be above zero while
// pending_audit_events returns nothing.
Result<std::uint32_t> Database::pending_audit_count(std::string_view adapter_id) {
    auto n = detail::query_value<std::uint32_t>(
        conn_, "SELECT COUNT(*) FROM audit_queue WHERE adapter_id=?1 AND synced_at IS NULL", adapter_id);
    if (!n) return fail(std::move(n.error()));
    return n->value_or(0);
}

// Returns due events in the order of their ids. Reading marks nothing: the same events come back
// until record_audit_results has stored an outcome for them.
Result<std::vector<AuditQueueRow>> Database::pending_audit_events(std::string_view adapter_id, std::uint32_t limit) {
    return detail::query_all<AuditQueueRow>(
        conn_,
        "SELECT event_id,adapter_id,delivery_id,correlation_id,event_type,payload,occurred_at,"
        "source,state,stage,attempt,error_code,certainty,bytes_sent,adapter_version,"
        "station_version,station_id,trace_id,sync_attempts FROM audit_queue "
        "WHERE adapter_id=?1 AND synced_at IS NULL "
        "AND (next_sync_at IS NULL OR next_sync_at <= datetime('now')) ORDER BY id LIMIT ?2",
        audit_from_row, adapter_id, limit);
}

// Stores the outcomes of a sync round in one transaction. An id in both lists ends up as synced,
// because kReschedule leaves synced_at alone and a row with synced_at set is no longer pending.
Status Database::record_audit_results(const std::vector<std::string>& synced,
                                      const std::vector<AuditReschedule>& rescheduled) {
    if (synced.empty() && rescheduled.empty()) return {};
    return detail::in_transaction(conn_, [&]() -> Status {
        for (const auto& event_id : synced) {
            auto r = conn_.execute(
                "UPDATE audit_queue SET synced_at=datetime('now'),next_sync_at=NULL,"
                "last_sync_error=NULL WHERE event_id=?1",
                event_id);
            if (!r) return fail(std::move(r.error()));
        }
        for (const auto& entry : rescheduled) {
            auto r = conn_.execute(kReschedule, entry.event_id, entry.reason);
            if (!r) return fail(std::move(r.error()));
        }
        return {};
    });
}

}  // namespace zelmorant::db
