/*
 * Tests the calls a station makes to the cloud for a printer adapter: fetching deliveries, sending
 * heartbeats and posting audit events, plus the conversion of queued audit rows into cloud events.
 * The adapter tests script replies on a fake cloud server, run one call against it, then check the
 * parsed result and the recorded requests, some byte for byte. The event tests need no server:
 * they build a row, convert it and compare the dumped JSON. Those comparisons rely on object keys
 * coming out sorted.
 */
#include <gtest/gtest.h>

#include "cloud/printer_adapter.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::cloud {
namespace {

using json::Json;
using testing::CloudReply;

class PrinterAdapterTest : public testing::CloudStationFixture {
protected:
    // Only ad-1 gets a key. A test that needs the lookup to fail uses another adapter id.
    void SetUp() override { set_key("adapter:ad-1", "adapter-key"); }
    // Request line and common headers exactly as sent, in order. The closing blank line is left
    // out, so a GET test appends just "\r\n" while a POST test first adds its content headers.
    std::string head(const std::string& request_line) const {
        return request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud().port()) +
               "\r\nAccept: */*\r\nx-adapter-id: ad-1\r\nx-adapter-key: adapter-key\r\n";
    }
};

TEST_F(PrinterAdapterTest, PendingDeliveriesAreFetchedInTheCloudsOrder) {
    // Covers the accepted shapes: an object with an unknown key, an object whose payload is null,
    // and a positional array of id and payload. The unknown "x" and "more" must not cause a
    // failure, and d2 comes before d1 to show that the list is not sorted by id.
    Json answer = {{"deliveries",
                    {{{"delivery_id", "d2"}, {"payload", {{"tipo", "comanda"}, {"items", {1, 2}}}}, {"x", 1}},
                     {{"delivery_id", "d1"}, {"payload", nullptr}},
                     Json::array({"d3", "text"})}},
                   {"more", true}};
    cloud().route("GET", "/printer-adapter/pending-deliveries", CloudReply::json(200, answer));
    auto r = run(pending_deliveries(env(), "ad-1"));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].delivery_id, "d2");
    EXPECT_EQ((*r)[0].payload, (Json{{"tipo", "comanda"}, {"items", {1, 2}}}));
    EXPECT_EQ((*r)[1].delivery_id, "d1");
    EXPECT_TRUE((*r)[1].payload.is_null());
    EXPECT_EQ((*r)[2].payload, "text");
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Comparing the raw text also catches an extra, missing or reordered header, which looking up
    // single headers would not.
    EXPECT_EQ(reqs[0].raw, head("GET /printer-adapter/pending-deliveries") + "\r\n");
}

TEST_F(PrinterAdapterTest, PendingDeliveriesAnswersAreReadStrictly) {
    cloud().route("GET", "/printer-adapter/pending-deliveries", CloudReply::json(200, {{"deliveries", Json::array()}}));
    auto empty = run(pending_deliveries(env(), "ad-1"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // In turn: no list, an object in place of the list, a missing payload, a numeric id, a
    // repeated key and an empty body. A missing payload is refused although an explicit null is
    // accepted, so the key itself is required.
    for (std::string body : {"{}", "{\"deliveries\":{}}", "{\"deliveries\":[{\"delivery_id\":\"d1\"}]}",
                             "{\"deliveries\":[{\"delivery_id\":1,\"payload\":{}}]}",
                             "{\"deliveries\":[{\"delivery_id\":\"d\",\"payload\":1,\"payload\":2}]}", ""}) {
        cloud().route("GET", "/printer-adapter/pending-deliveries", CloudReply::text(200, body));
        auto r = run(pending_deliveries(env(), "ad-1"));
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error().message(), "error decoding response body");
    }
    // The "error" value of a rejected answer ends up in the message, after the status.
    cloud().route("GET", "/printer-adapter/pending-deliveries", CloudReply::json(401, {{"error", "bad_key"}}));
    auto rejected = run(pending_deliveries(env(), "ad-1"));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().message(), "pending_deliveries rejected (401 Unauthorized: bad_key)");
}

TEST_F(PrinterAdapterTest, HeartbeatSendsActiveAndPresenceAndIgnoresTheAnswer) {
    // The replies are used in order, one per heartbeat: an empty 204, a 200 whose body is not
    // JSON, then a 503. The first two succeed, so success depends on the status and not on the
    // body.
    cloud().route("POST", "/printer-adapter/heartbeat",
                  std::vector<CloudReply>{CloudReply::text(204), CloudReply::text(200, "<html>ok</html>"),
                                          CloudReply::text(503)});
    EXPECT_TRUE(run(adapter_heartbeat(env(), "ad-1", "online")).has_value());
    EXPECT_TRUE(run(adapter_heartbeat(env(), "ad-1", "offline")).has_value());
    auto rejected = run(adapter_heartbeat(env(), "ad-1", "online"));
    ASSERT_FALSE(rejected.has_value());
    // With no error code in the reply, "http_error" takes its place in the message.
    EXPECT_EQ(rejected.error().message(), "adapter_heartbeat rejected (503 Service Unavailable: http_error)");
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string body = "{\"estado\":\"active\",\"presence\":\"online\"}";
    EXPECT_EQ(reqs[0].raw, head("POST /printer-adapter/heartbeat") +
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body);
    // Only presence follows the argument; estado stays "active" even when the adapter reports
    // offline.
    EXPECT_EQ(reqs[1].body, "{\"estado\":\"active\",\"presence\":\"offline\"}");
}

TEST_F(PrinterAdapterTest, SendAuditEventsPostsSortedEventsAndReadsTheResults) {
    // The first event has its payload keys out of order at two levels, and the second has no
    // delivery id.
    std::vector<CloudAuditEvent> events{
        {"e1", std::string("d1"), "delivery.printed", "2024-05-01T10:00:00+00:00",
         Json{{"stage", "confirmed"}, {"attempt", 1}, {"nested", {{"z", 1}, {"a", 2}}}}},
        {"e2", std::nullopt, "print.test.received", "2024-05-01T10:00:01.5+00:00", Json::object()},
    };
    // Results may be objects or positional arrays, as deliveries may. A null error reads as no
    // error, while the third array element becomes the error text.
    Json answer = {{"results",
                    {{{"event_id", "e1"}, {"status", "applied"}, {"error", nullptr}, {"x", 0}},
                     Json::array({"e2", "rejected", "bad_event"})}}};
    cloud().route("POST", "/printer-adapter/audit-events", CloudReply::json(200, answer));
    auto r = run(send_audit_events(env(), "ad-1", events));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].event_id, "e1");
    EXPECT_EQ((*r)[0].status, "applied");
    EXPECT_EQ((*r)[0].error, std::nullopt);
    EXPECT_EQ((*r)[1].error, "bad_event");
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Keys are sorted at both payload levels, so "nested" goes out as a then z, while the events
    // keep their given order. The second event omits delivery_id altogether instead of sending
    // null.
    EXPECT_EQ(reqs[0].body,
              "{\"events\":[{\"delivery_id\":\"d1\",\"event_id\":\"e1\",\"occurred_at\":\"2024-05-01T10:00:00+00:00\","
              "\"payload\":{\"attempt\":1,\"nested\":{\"a\":2,\"z\":1},\"stage\":\"confirmed\"},\"tipo\":\"delivery."
              "printed\"},"
              "{\"event_id\":\"e2\",\"occurred_at\":\"2024-05-01T10:00:01.5+00:00\",\"payload\":{},"
              "\"tipo\":\"print.test.received\"}]}");
    EXPECT_EQ(reqs[0].header("x-adapter-key"), "adapter-key");

    // No results list, a result without a status, and an error that is a number: each makes the
    // whole answer unreadable.
    for (std::string body : {"{}", "{\"results\":[{\"event_id\":\"e1\"}]}",
                             "{\"results\":[{\"event_id\":\"e1\",\"status\":\"applied\",\"error\":3}]}"}) {
        cloud().route("POST", "/printer-adapter/audit-events", CloudReply::text(200, body));
        auto bad = run(send_audit_events(env(), "ad-1", events));
        ASSERT_FALSE(bad.has_value()) << body;
        EXPECT_EQ(bad.error().message(), "error decoding response body");
    }
    cloud().route("POST", "/printer-adapter/audit-events", CloudReply::text(400, "{\"error\":\"too_many\"}"));
    auto rejected = run(send_audit_events(env(), "ad-1", events));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().message(), "audit_events rejected (400 Bad Request: too_many)");
}

TEST_F(PrinterAdapterTest, NoAdapterKeyNoRequest) {
    auto a = run(pending_deliveries(env(), "ad-missing"));
    auto b = run(adapter_heartbeat(env(), "ad-missing", "online"));
    auto c = run(send_audit_events(env(), "ad-missing", {{"e", std::nullopt, "t", "o", Json::object()}}));
    // Must come before the loop below, since error() may be read only on a result that failed.
    ASSERT_FALSE(a || b || c);
    for (const Error* e : {&a.error(), &b.error(), &c.error()}) EXPECT_EQ(e->message(), "secure store read failed");
    // The key is read before anything is sent, so a failed lookup leaves the server without a
    // single request.
    EXPECT_TRUE(cloud().requests().empty());
}

// A row with only the columns the minimal case needs. The others keep their defaults, and tests
// set more of them when they need to.
db::AuditQueueRow row_with(std::string payload) {
    db::AuditQueueRow row;
    row.event_id = "ev-1";
    row.adapter_id = "ad-1";
    row.event_type = "delivery.failed";
    row.payload = std::move(payload);
    row.occurred_at = "2024-05-01T10:00:00.123+00:00";
    row.source = "station";
    row.stage = "transport";
    row.attempt = 1;
    return row;
}

TEST(CloudEventTest, MinimalRowAddsOnlyTheAlwaysPresentKeys) {
    auto e = cloud_event(row_with("{}"));
    ASSERT_TRUE(e.has_value());
    // The stored payload was empty, so these three keys come from the row's columns.
    EXPECT_EQ(json::dump(e->payload), "{\"attempt\":1,\"source\":\"station\",\"stage\":\"transport\"}");
    EXPECT_EQ(e->event_id, "ev-1");
    EXPECT_EQ(e->delivery_id, std::nullopt);
    EXPECT_EQ(e->tipo, "delivery.failed");
    EXPECT_EQ(e->occurred_at, "2024-05-01T10:00:00.123+00:00");
    EXPECT_EQ(
        json::dump(to_json(*e)),
        "{\"event_id\":\"ev-1\",\"occurred_at\":\"2024-05-01T10:00:00.123+00:00\","
        "\"payload\":{\"attempt\":1,\"source\":\"station\",\"stage\":\"transport\"},\"tipo\":\"delivery.failed\"}");
}

// A column that is set wins over the same key in the stored payload: stage "old" becomes
// "transport". One that is not set leaves the key alone, so error_code stays "kept". Nulls nested
// in the payload survive.
TEST(CloudEventTest, RowColumnsReplacePayloadKeysAndAbsentOnesLeaveThem) {
    auto kept = cloud_event(row_with("{\"stage\":\"old\",\"error_code\":\"kept\",\"x\":{\"b\":1,\"a\":null}}"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(json::dump(kept->payload),
              "{\"attempt\":1,\"error_code\":\"kept\",\"source\":\"station\",\"stage\":\"transport\",\"x\":{\"a\":null,"
              "\"b\":1}}");

    db::AuditQueueRow full = row_with("{\"error_code\":\"old\",\"trace_id\":\"old\"}");
    full.delivery_id = "d-1";
    full.correlation_id = "cmd-1";
    full.state = "uncertain";
    full.attempt = 2;
    full.error_code = "partial_write";
    full.certainty = "uncertain";
    // The largest unsigned 64-bit value, which would change if it passed through a signed integer
    // or a double on its way to JSON.
    full.bytes_sent = 18446744073709551615ull;
    full.adapter_version = "av";
    full.station_version = "0.1.0";
    full.station_id = "st-1";
    full.trace_id = "tr-1";
    // Set so that the exact comparison below shows this column is not sent.
    full.sync_attempts = 9;
    auto e = cloud_event(full);
    ASSERT_TRUE(e.has_value());
    // The delivery id travels on the event itself and does not appear in the payload.
    EXPECT_EQ(e->delivery_id, "d-1");
    EXPECT_EQ(
        json::dump(e->payload),
        "{\"adapter_version\":\"av\",\"attempt\":2,\"bytes_sent\":18446744073709551615,\"certainty\":\"uncertain\","
        "\"correlation_id\":\"cmd-1\",\"error_code\":\"partial_write\",\"source\":\"station\",\"stage\":\"transport\","
        "\"state\":\"uncertain\",\"station_id\":\"st-1\",\"station_version\":\"0.1.0\",\"trace_id\":\"tr-1\"}");
}

TEST(CloudEventTest, PayloadThatIsNotAnObjectIsRefused) {
    // Valid JSON that is not an object, text that is not JSON, an empty string, a repeated key,
    // and two documents in a row are refused alike.
    for (std::string payload : {"[1]", "3", "\"s\"", "null", "not json", "", "{\"a\":1,\"a\":2}", "{} {}"}) {
        auto e = cloud_event(row_with(payload));
        ASSERT_FALSE(e.has_value()) << payload;
        EXPECT_EQ(e.error().message(), "audit_payload_invalid");
        // A chain of one means the error carries no underlying cause, such as parser detail.
        EXPECT_EQ(e.error().chain().size(), 1u);
    }
}

// A time stored with a space and no offset is taken as UTC, so "2024-05-01 12:34:56" gains a T and
// +00:00. Times already in the target form keep their fraction and offset. Month 13 cannot be
// converted and goes out as stored, without failing the event.
TEST(CloudEventTest, SqliteTimesGoOutAsRfc3339) {
    struct Case {
        std::string stored, sent;
    } cases[] = {
        {"2024-05-01 12:34:56", "2024-05-01T12:34:56+00:00"},
        {"2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56+00:00"},
        {"2024-05-01T12:34:56.5-06:00", "2024-05-01T12:34:56.5-06:00"},
        {"2024-13-01 12:34:56", "2024-13-01 12:34:56"},
    };
    for (const auto& c : cases) {
        db::AuditQueueRow row = row_with("{}");
        row.occurred_at = c.stored;
        EXPECT_EQ(cloud_event(row).value().occurred_at, c.sent) << c.stored;
    }
}

}  // namespace
}  // namespace zelmorant::cloud
