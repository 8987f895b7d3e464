// The delivery cycle with the real parts: a SQLite file, the local HTTPS
// cloud, the in-memory key store and a loopback TCP printer.

#include <gtest/gtest.h>

#include <algorithm>

#include <set>

#include "cloud/printer_adapter.hpp"
#include "cycle_fixture.hpp"
#include "support/loopback_printer.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::delivery::test {
namespace {

using json::Json;
using zelmorant::testing::CloudReply;

// Both parameters are taken by value because a coroutine keeps its parameters in its own frame.
// References could dangle once the calling lambda has returned and the task is still suspended.
runtime::Task<Result<std::vector<cloud::Delivery>>> fetch_from(config::Environment env, std::string adapter_id) {
    auto fetching = cloud::pending_deliveries(std::move(env), std::move(adapter_id));
    co_return co_await std::move(fetching);
}

// A document of the second type, so one cycle has to carry both encodings through the queue. It
// brings its own reset and cut as actions.
Json factura() {
    return {{"document_type", "factura"},
            {"actions",
             {{{"action", "begin"}},
              {{"action", "align"}, {"value", "center"}},
              {{"action", "bold"}, {"value", true}},
              {{"action", "text"}, {"value", "FACTURA 0042"}},
              {{"action", "clearFormatting"}},
              {{"action", "text"}, {"value", "Total      Q 125.00"}},
              {{"action", "feedCutPaper"}}}}};
}

// Joins the delivery fixture with a local cloud and adds one network printer, p-net, bound to
// adapter ad-7. Tests describe the cloud's answer with serve(), run poll() with station(), then
// inspect the printer, the jobs and the audit events.
class PipelineTest : public CycleTest, public zelmorant::testing::TrustedLocalCloud {
protected:
    void SetUp() override {
        CycleTest::SetUp();
        // The key is filed under the adapter's id, and the fetch is later expected to send this
        // value in x-adapter-key.
        set_key("adapter:ad-7", "adapter-secret");
        ASSERT_TRUE(lock().with(
            [&](db::Database& d) { return d.insert_wifi_printer("p-net", "ad-7", "Cocina", printer_.endpoint()); }));
    }

    // The station's own seams, with the fetch pointed at the local cloud.
    Seams station() const {
        // Fetch is the one seam replaced; the others keep their defaults, so writes go over TCP to
        // printer_. The lambda holds its own copy of the environment because it outlives this
        // call.
        Seams s;
        auto e = env();
        s.fetch = [e](std::string adapter_id) { return fetch_from(e, std::move(adapter_id)); };
        return s;
    }

    void serve(const std::vector<std::pair<std::string, Json>>& deliveries) {
        Json list = Json::array();
        for (const auto& [id, payload] : deliveries) list.push_back({{"delivery_id", id}, {"payload", payload}});
        cloud().route("GET", "/printer-adapter/pending-deliveries", CloudReply::json(200, {{"deliveries", list}}));
    }

    // As a member it is constructed before SetUp runs, which needs its endpoint for the printer
    // row.
    zelmorant::testing::LoopbackPrinter printer_;
};

TEST_F(PipelineTest, CloudDeliveriesReachThePrinterAndTheirEventsTheCloud) {
    const std::vector<std::pair<std::string, Json>> deliveries = {
        {"a-1", comanda("mesa 4")}, {"a-2", factura()}, {"a-3", comanda("barra")}};
    serve(deliveries);

    // One cycle fetches the list, stores the jobs and prints all three.
    ASSERT_TRUE(run(poll(lock(), printer_row("p-net"), station())));

    // Exactly the encoded bytes, one connection per job. The printer side
    // may see the connections end in another order under load; the claim
    // order is shown by the audit events below.
    auto received = printer_.wait_for_connections(3);
    ASSERT_EQ(received.size(), 3u);
    std::vector<std::vector<std::uint8_t>> expected;
    for (const auto& [id, payload] : deliveries) expected.push_back(encoded(payload));
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    // Checked after the wait, to show that no connection beyond the three was opened.
    EXPECT_EQ(printer_.accepted(), 3u);
    for (const auto& [id, payload] : deliveries) {
        auto j = job(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->state, "printed");
        EXPECT_EQ(j->attempts, 1u);
        EXPECT_TRUE(j->transmission_started);
        EXPECT_EQ(j->payload, json::dump(payload));
    }

    // The fetch spoke as the adapter, with the key from the key store.
    auto requests = cloud().requests();
    // The cycle itself sends the GET and nothing else. Audit events stay in the local queue until
    // sync_audit_queue uploads them.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("x-adapter-id"), "ad-7");
    EXPECT_EQ(requests[0].header("x-adapter-key"), "adapter-secret");

    // Three acceptances, then printing and printed per job.
    auto rows = events("ad-7");
    std::vector<std::string> lines;
    for (const auto& r : rows) lines.push_back(r.event_type + " " + r.delivery_id.value_or("-"));
    // The acceptances come first because the whole list is stored before printing begins. After
    // that each job finishes before the next one starts, in the order the cloud listed them, which
    // makes 3 + 3 * 2 = 9 rows.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"delivery.accepted a-1", "delivery.accepted a-2", "delivery.accepted a-3",
                                        "delivery.printing a-1", "delivery.printed a-1", "delivery.printing a-2",
                                        "delivery.printed a-2", "delivery.printing a-3", "delivery.printed a-3"}));
    ASSERT_EQ(rows.size(), 9u);
    for (const auto& r : rows) {
        EXPECT_TRUE(time::parse_rfc3339(r.occurred_at)) << r.occurred_at;
        // The last six characters are the offset, so times are stored in UTC in numeric form and
        // not with a "Z".
        EXPECT_EQ(r.occurred_at.substr(r.occurred_at.size() - 6), "+00:00");
        EXPECT_EQ(r.station_id, "st-1");
    }
    // Rows 0 to 2 are acceptances and row 3 is the start of a-1, so row 4 is its printed event and
    // carries the full encoded length.
    EXPECT_EQ(rows[4].bytes_sent, encoded(deliveries[0].second).size());

    // The upload takes them all; the cloud answers "applied" to each.
    Json results = Json::array();
    // Results are matched by event_id, so the reply has to be built from the rows read above.
    for (const auto& r : rows) results.push_back({{"event_id", r.event_id}, {"status", "applied"}});
    // Clearing drops the earlier GET from the record, so the count below covers the upload alone.
    cloud().clear();
    cloud().route("POST", "/printer-adapter/audit-events", CloudReply::json(200, {{"results", results}}));
    ASSERT_TRUE(run(cloud::sync_audit_queue(lock(), env(), "ad-7")));
    requests = cloud().requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body);
    const Json& uploaded = (*body)["events"];
    ASSERT_EQ(uploaded.size(), rows.size());
    EXPECT_EQ(uploaded[0]["event_id"], rows[0].event_id);
    EXPECT_EQ(uploaded[0]["tipo"], "delivery.accepted");
    EXPECT_EQ(uploaded[0]["delivery_id"], "a-1");
    EXPECT_EQ(uploaded[0]["occurred_at"], rows[0].occurred_at);
    // At acceptance nothing has been transmitted, hence attempt 0, 0 bytes and "not_sent". The
    // printed event below reports "confirmed" instead.
    EXPECT_EQ(uploaded[0]["payload"], (Json{{"outcome", "accepted"},
                                            {"source", "station"},
                                            {"stage", "queue"},
                                            {"state", "queued"},
                                            {"attempt", 0},
                                            {"certainty", "not_sent"},
                                            {"bytes_sent", 0},
                                            {"station_id", "st-1"},
                                            {"station_version", "0.1.0"}}));
    EXPECT_EQ(uploaded[4]["payload"]["certainty"], "confirmed");
    EXPECT_EQ(uploaded[4]["payload"]["stage"], "confirmed");
    EXPECT_EQ(uploaded[4]["payload"]["bytes_sent"], encoded(deliveries[0].second).size());
    auto pending = lock().with([](db::Database& d) { return d.pending_audit_count("ad-7"); });
    ASSERT_TRUE(pending);
    // An "applied" answer takes an event out of the pending count, and all nine were answered that
    // way.
    EXPECT_EQ(*pending, 0u);

    // The cloud lists the same deliveries again: nothing is printed twice.
    cloud().clear();
    serve(deliveries);
    ASSERT_TRUE(run(poll(lock(), printer_row("p-net"), station())));
    // The delivery ids are already known, so the printer count stays at 3. The single request
    // shows that the fetch did take place, and the zero pending count that repeated deliveries add
    // no audit events.
    EXPECT_EQ(printer_.accepted(), 3u);
    EXPECT_EQ(cloud().requests().size(), 1u);
    pending = lock().with([](db::Database& d) { return d.pending_audit_count("ad-7"); });
    EXPECT_EQ(*pending, 0u);
}

TEST_F(PipelineTest, RejectedFetchEndsTheCycleWithTheRejection) {
    cloud().route("GET", "/printer-adapter/pending-deliveries", CloudReply::json(401, {{"error", "bad_key"}}));
    // This job is already waiting for the same printer. It must stay untouched, because a rejected
    // fetch ends the cycle before the stored jobs are worked.
    add_job("old", comanda("x"), "accepted", 0, "p-net");
    auto r = run(poll(lock(), printer_row("p-net"), station()));
    ASSERT_FALSE(r);
    // The message joins the HTTP status with the error member of the reply body.
    EXPECT_EQ(r.error().message(), "pending_deliveries rejected (401 Unauthorized: bad_key)");
    EXPECT_EQ(job("old")->state, "accepted");
    EXPECT_EQ(printer_.accepted(), 0u);
}

}  // namespace
}  // namespace zelmorant::delivery::test
