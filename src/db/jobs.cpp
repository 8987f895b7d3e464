// Print jobs and the audit queue.

#include "db/database.hpp"
#include "db/query.hpp"

namespace zelmorant::db {

namespace {

#define ZM_READ(var, expr)     \
    auto var = (expr);         \
    if (!var) return fail(std::move(var.error()))

Result<PrintJobRow> job_from_row(const sqlite::Statement& s) {
    ZM_READ(delivery_id, s.text(0));
    ZM_READ(printer_id, s.text(1));
    ZM_READ(payload, s.text(2));
    ZM_READ(state, s.text(3));
    ZM_READ(attempts, s.integer<std::uint32_t>(4));
    ZM_READ(started, s.boolean(5));
    return PrintJobRow{std::move(*delivery_id), std::move(*printer_id), std::move(*payload),
                       std::move(*state), *attempts, *started};
}

Result<AuditQueueRow> audit_from_row(const sqlite::Statement& s) {
    AuditQueueRow row;
    int i = 0;
    auto read = [&](auto& field) -> Status {
        using T = std::remove_reference_t<decltype(field)>;
        auto v = s.get<T>(i++);
        if (!v) return fail(std::move(v.error()));
        field = std::move(*v);
        return {};
    };
    for (Status st : {read(row.event_id), read(row.adapter_id), read(row.delivery_id),
                      read(row.correlation_id), read(row.event_type), read(row.payload),
                      read(row.occurred_at), read(row.source), read(row.state), read(row.stage),
                      read(row.attempt), read(row.error_code), read(row.certainty),
                      read(row.bytes_sent), read(row.adapter_version), read(row.station_version),
                      read(row.station_id), read(row.trace_id), read(row.sync_attempts)}) {
        if (!st) return fail(std::move(st.error()));
    }
    return row;
}

#undef ZM_READ

constexpr std::string_view kClaimable =
    "state IN ('accepted','retryable_failed') AND attempts < ";

}  // namespace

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

Result<std::optional<PrintJobRow>> Database::claim_next_job(std::string_view printer_id,
                                                            std::uint32_t max_attempts) {
    std::string pick = "SELECT delivery_id FROM print_job WHERE printer_id=?1 AND ";
    pick.append(kClaimable).append("?2 ORDER BY created_at ASC, delivery_id ASC LIMIT 1");
    auto picked = detail::query_value<std::string>(conn_, pick, printer_id, max_attempts);
    if (!picked) return fail(std::move(picked.error()));
    if (!*picked) return std::optional<PrintJobRow>();

    std::string claim =
        "UPDATE print_job SET state='printing',attempts=attempts+1,transmission_started=0,"
        "updated_at=datetime('now') WHERE delivery_id=?1 AND printer_id=?2 AND ";
    claim.append(kClaimable).append("?3");
    auto claimed = conn_.execute(claim, **picked, printer_id, max_attempts);
    if (!claimed) return fail(std::move(claimed.error()));
    if (*claimed == 0) return std::optional<PrintJobRow>();

    return detail::query_one<PrintJobRow>(
        conn_,
        "SELECT delivery_id,printer_id,payload,state,attempts,transmission_started "
        "FROM print_job WHERE delivery_id=?1",
        job_from_row, **picked);
}

Result<bool> Database::enqueue_audit_event(const AuditQueueRow& row) {
    auto n = conn_.execute(
        "INSERT INTO audit_queue(event_id,adapter_id,delivery_id,correlation_id,event_type,"
        "payload,occurred_at,source,state,stage,attempt,error_code,certainty,bytes_sent,"
        "adapter_version,station_version,station_id,trace_id) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
        "ON CONFLICT(event_id) DO NOTHING",
        row.event_id, row.adapter_id, row.delivery_id, row.correlation_id, row.event_type,
        row.payload, row.occurred_at, row.source, row.state, row.stage, row.attempt,
        row.error_code, row.certainty, row.bytes_sent, row.adapter_version, row.station_version,
        row.station_id, row.trace_id);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

Result<std::uint32_t> Database::pending_audit_count(std::string_view adapter_id) {
    auto n = detail::query_value<std::uint32_t>(
        conn_, "SELECT COUNT(*) FROM audit_queue WHERE adapter_id=?1 AND synced_at IS NULL",
        adapter_id);
    if (!n) return fail(std::move(n.error()));
    return n->value_or(0);
}

Result<std::vector<AuditQueueRow>> Database::pending_audit_events(std::string_view adapter_id,
                                                                  std::uint32_t limit) {
    return detail::query_all<AuditQueueRow>(
        conn_,
        "SELECT event_id,adapter_id,delivery_id,correlation_id,event_type,payload,occurred_at,"
        "source,state,stage,attempt,error_code,certainty,bytes_sent,adapter_version,"
        "station_version,station_id,trace_id,sync_attempts FROM audit_queue "
        "WHERE adapter_id=?1 AND synced_at IS NULL "
        "AND (next_sync_at IS NULL OR next_sync_at <= datetime('now')) ORDER BY id LIMIT ?2",
        audit_from_row, adapter_id, limit);
}

}  // namespace zelmorant::db
