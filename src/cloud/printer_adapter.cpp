/*
 * Speaks for one printer adapter to the cloud: it fetches pending deliveries, reports presence and
 * uploads queued audit events. The three calls share one course: a client, a request with the
 * adapter's key, the transfer, a status check, and a decoded answer where one is needed.
 * sync_audit_queue() builds on this: it reads a batch from the database, converts the rows,
 * uploads them and records an outcome for each event. Database access always finishes before a
 * co_await, so the guard is not held during a transfer.
 */
#include "cloud/printer_adapter.hpp"

#include <set>
#include <utility>

#include "cloud/client.hpp"
#include "common/time.hpp"
#include "credentials/credentials.hpp"

namespace zelmorant::cloud {
namespace {

constexpr std::string_view kPayloadInvalid = "audit_payload_invalid";

// A request of `method` to base + path with "x-adapter-id" and
// "x-adapter-key"; the key-store error when the key cannot be read.
runtime::Task<Result<RequestBuilder>> adapter_request(Client http, curl::Method method, std::string base_url,
                                                      std::string path, std::string adapter_id) {
    // Read anew for each request, so a replaced key takes effect without a restart.
    auto key = co_await credentials::get("adapter:" + adapter_id);
    if (!key) co_return fail(key.error());
    std::string url = base_url + path;
    // Every method other than Get becomes a POST.
    auto builder = method == curl::Method::Get ? http.get(std::move(url)) : http.post(std::move(url));
    builder.header("x-adapter-id", adapter_id).header("x-adapter-key", std::move(*key));
    co_return builder;
}

// "YYYY-MM-DD HH:MM:SS" (SQLite's datetime('now'), UTC) as
// "YYYY-MM-DDTHH:MM:SS+00:00"; any other text unchanged.
std::string rfc3339_time(const std::string& stored) {
    auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (stored[i] < '0' || stored[i] > '9') return false;
        return true;
    };
    // The length test has to come first: the digit checks and indexes after it read up to position
    // 18 without bounds checks.
    if (stored.size() != 19 || !digits(0, 4) || stored[4] != '-' || !digits(5, 2) || stored[7] != '-' ||
        !digits(8, 2) || stored[10] != ' ' || !digits(11, 2) || stored[13] != ':' || !digits(14, 2) ||
        stored[16] != ':' || !digits(17, 2))
        return stored;
    // Characters 0 to 9 are the date and those from 11 on the time; the space at 10 gives way to
    // "T".
    std::string converted = stored.substr(0, 10) + "T" + stored.substr(11) + "+00:00";
    // The pattern alone would let month 13 through, so the parser decides, and a refused text goes
    // out as it was stored.
    if (!time::parse_rfc3339(converted)) return stored;
    return converted;
}

using Reschedule = std::vector<db::AuditReschedule>;

// Each group of outcomes is recorded in one transaction.
Status reschedule_all(Guarded<db::Database>& database, const Reschedule& entries) {
    // The empty first list means that no event counts as delivered.
    return database.with([&](db::Database& d) { return d.record_audit_results({}, entries); });
}

}  // namespace

runtime::Task<Result<std::vector<Delivery>>> pending_deliveries(config::Environment env, std::string adapter_id) {
    auto http = client();
    if (!http) co_return fail(http.error());
    auto request = co_await adapter_request(*http, curl::Method::Get, env.api_base_url,
                                            "/printer-adapter/pending-deliveries", adapter_id);
    if (!request) co_return fail(request.error());
    // Held in a named variable, as in perform_request(), so that the co_await expression contains
    // no temporary.
    auto sending = request->send();
    auto response = co_await std::move(sending);
    if (!response) co_return fail(response.error());
    // Tested before decoding, since an error answer need not have the shape the reader expects.
    if (!is_success(*response)) co_return fail(http_error(*response, "pending_deliveries"));
    auto answer = decode(*response, read_pending_deliveries_response);
    if (!answer) co_return fail(answer.error());
    co_return std::move(answer->deliveries);
}

runtime::Task<Status> adapter_heartbeat(config::Environment env, std::string adapter_id, std::string presence) {
    auto http = client();
    if (!http) co_return fail(http.error());
    auto request =
        co_await adapter_request(*http, curl::Method::Post, env.api_base_url, "/printer-adapter/heartbeat", adapter_id);
    if (!request) co_return fail(request.error());
    // A braced list of pairs that start with a string becomes a JSON object, not an array.
    json::Json body = {{"estado", "active"}, {"presence", presence}};
    auto sending = request->json(body).send();
    auto response = co_await std::move(sending);
    if (!response) co_return fail(response.error());
    if (!is_success(*response)) co_return fail(http_error(*response, "adapter_heartbeat"));
    co_return Status{};
}

runtime::Task<Result<std::vector<CloudAuditResult>>> send_audit_events(config::Environment env, std::string adapter_id,
                                                                       std::vector<CloudAuditEvent> events) {
    auto http = client();
    if (!http) co_return fail(http.error());
    auto request = co_await adapter_request(*http, curl::Method::Post, env.api_base_url,
                                            "/printer-adapter/audit-events", adapter_id);
    if (!request) co_return fail(request.error());
    json::Json list = json::Json::array();
    // Keeps the order of the events, though the answer is matched by event id and not by position.
    for (const auto& event : events) list.push_back(to_json(event));
    json::Json body = {{"events", std::move(list)}};
    auto sending = request->json(body).send();
    auto response = co_await std::move(sending);
    if (!response) co_return fail(response.error());
    if (!is_success(*response)) co_return fail(http_error(*response, "audit_events"));
    auto answer = decode(*response, read_send_audit_events_response);
    if (!answer) co_return fail(answer.error());
    co_return std::move(answer->results);
}

Result<CloudAuditEvent> cloud_event(const db::AuditQueueRow& row) {
    auto payload = json::parse(row.payload);
    // The row's columns are merged into the payload as keys, which only an object can take.
    if (!payload || !payload->is_object()) return fail(std::string(kPayloadInvalid));
    json::Json& p = *payload;
    // A column with a value overwrites the payload's key of that name; an empty column leaves the
    // payload's own value alone. A payload {"state":"a","note":"b"} with state "c" in the row
    // becomes {"state":"c","note":"b"}.
    auto put = [&p](const char* key, const std::optional<std::string>& value) {
        if (value) p[key] = *value;
    };
    put("correlation_id", row.correlation_id);
    p["source"] = row.source;
    p["stage"] = row.stage;
    put("state", row.state);
    p["attempt"] = row.attempt;
    put("certainty", row.certainty);
    if (row.bytes_sent) p["bytes_sent"] = *row.bytes_sent;
    put("error_code", row.error_code);
    put("station_id", row.station_id);
    put("station_version", row.station_version);
    put("adapter_version", row.adapter_version);
    put("trace_id", row.trace_id);
    // `p` refers to the parsed payload, so moving it has to be the last use.
    return CloudAuditEvent{row.event_id, row.delivery_id, row.event_type, rfc3339_time(row.occurred_at), std::move(p)};
}

// The database is taken by reference and used again after the upload, so it must outlive the task;
// the other arguments are the task's own.
runtime::Task<Status> sync_audit_queue(Guarded<db::Database>& database, config::Environment env,
                                       std::string adapter_id) {
    auto rows = database.with([&](db::Database& d) { return d.pending_audit_events(adapter_id, kAuditBatchLimit); });
    if (!rows) co_return fail(rows.error());
    // An empty queue is a success and makes no request.
    if (rows->empty()) co_return Status{};

    std::vector<CloudAuditEvent> events;
    Reschedule invalid;
    for (const auto& row : *rows) {
        // Rows are judged one by one, so a single unreadable payload does not hold back the rest
        // of the batch.
        if (auto event = cloud_event(row))
            events.push_back(std::move(*event));
        else
            invalid.push_back({row.event_id, std::string(kPayloadInvalid)});
    }
    // Recorded before the upload, so these marks stay even when the transfer fails.
    if (!invalid.empty()) {
        auto marked = reschedule_all(database, invalid);
        if (!marked) co_return fail(marked.error());
    }
    // Rows were found but none could be converted; this is reported as an error, unlike an empty
    // queue.
    if (events.empty()) co_return fail(std::string(kPayloadInvalid));

    // The ids are copied now because `events` is moved into the upload. The vector keeps the order
    // and the set serves the lookups.
    std::vector<std::string> sent;
    std::set<std::string, std::less<>> sent_ids;
    for (const auto& event : events) {
        sent.push_back(event.event_id);
        sent_ids.insert(event.event_id);
    }

    auto uploading = send_audit_events(env, adapter_id, std::move(events));
    auto results = co_await std::move(uploading);
    // Without a usable answer nothing is known about single events, so the whole batch is
    // rescheduled. The upload's error is returned, unless recording fails too; then the database
    // error is.
    if (!results) {
        Reschedule failed;
        for (const auto& id : sent) failed.push_back({id, "audit_sync_failed"});
        auto marked = reschedule_all(database, failed);
        if (!marked) co_return fail(marked.error());
        co_return fail(results.error());
    }

    std::vector<std::string> synced;
    Reschedule failed;
    std::set<std::string, std::less<>> answered;
    for (const auto& result : *results) {
        // Only events of this request: a result naming any other event
        // (another adapter's, one never sent) must not touch its row.
        if (!sent_ids.contains(result.event_id)) continue;
        answered.insert(result.event_id);
        // "duplicate" counts as delivered: an event whose first answer was lost is sent again and
        // must be able to leave the queue.
        if (result.status == "applied" || result.status == "duplicate")
            synced.push_back(result.event_id);
        else
            failed.push_back({result.event_id, result.error ? safe_code(*result.error) : "audit_event_rejected"});
    }
    // Every sent event gets an outcome. With a, b and c sent and the answer "a applied, b refused
    // without an error, x applied", a is synced, b gets "audit_event_rejected", c gets
    // "audit_result_missing" and x is ignored.
    for (const auto& id : sent)
        if (!answered.contains(id)) failed.push_back({id, "audit_result_missing"});

    // Both lists go in with one call, so the outcomes of an answer are recorded together.
    auto recorded = database.with([&](db::Database& d) { return d.record_audit_results(synced, failed); });
    if (!recorded) co_return fail(recorded.error());
    co_return Status{};
}

}  // namespace zelmorant::cloud
