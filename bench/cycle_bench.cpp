// One delivery cycle of one printer with a backlog of order tickets: the
// station's own work (accept, claim, render, state, audit) on a real SQLite
// file, with the write answered at once; and the same with the real TCP
// transport to a loopback printer, for comparison.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "delivery/cycle.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zelmorant;
using transport::TransportStatus;

runtime::Runtime& bench_runtime() {
    static runtime::Runtime rt(2);
    return rt;
}

json::Json ticket(int n) {
    return {{"document_type", "comanda"},
            {"created_at", "2025-03-05T20:07:00Z"},
            {"paper_width_mm", 80},
            {"print", {{"business_name", "Restaurante Zelmorant"}, {"table_name", std::to_string(n % 40)}}},
            {"items",
             {{{"quantity", 2}, {"name", "Pepián de pollo"}, {"notes", {"sin chile"}}},
              {{"quantity", 1}, {"name", "Horchata"}, {"modifiers", {{{"quantity", 1}, {"name", "Hielo aparte"}}}}}}}};
}

runtime::Task<TransportStatus> accepted_at_once() { co_return TransportStatus{}; }

// A printer that takes every byte at once.
class InstantPrinter final : public transport::PrinterTransport {
public:
    runtime::Task<TransportStatus> write(transport::Bytes) override { return accepted_at_once(); }
};

runtime::Task<Result<std::vector<cloud::Delivery>>> listed(std::shared_ptr<const std::vector<cloud::Delivery>> list,
                                                          std::string) {
    co_return *list;
}

struct Station {
    testing::TempDir dir;
    std::unique_ptr<Guarded<db::Database>> database;
    db::PrinterRow printer;

    explicit Station(const std::string& endpoint) {
        auto db = db::Database::open(dir / "station.sqlite");
        if (!db) throw std::runtime_error(db.error().chain_text());
        database = std::make_unique<Guarded<db::Database>>(std::move(*db));
        auto rows = database->with([&](db::Database& d) -> Result<std::vector<db::PrinterRow>> {
            if (auto s = d.set_setting("station_id", "st-bench"); !s) return fail(s.error());
            if (auto s = d.insert_wifi_printer("p1", "ad-1", "Cocina", endpoint); !s) return fail(s.error());
            return d.printers();
        });
        if (!rows || rows->size() != 1) throw std::runtime_error("printer setup failed");
        printer = rows->front();
    }
};

// One cycle per iteration on a fresh file holding the backlog.
void run_cycles(benchmark::State& state, bool loopback) {
    const int backlog = static_cast<int>(state.range(0));
    auto deliveries = std::make_shared<std::vector<cloud::Delivery>>();
    for (int i = 0; i < backlog; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "delivery-%06d", i);
        deliveries->push_back({id, ticket(i)});
    }
    std::unique_ptr<testing::LoopbackPrinter> printer;
    if (loopback) printer = std::make_unique<testing::LoopbackPrinter>();

    delivery::Seams seams;
    seams.fetch = [deliveries](std::string adapter_id) { return listed(deliveries, std::move(adapter_id)); };
    if (!loopback)
        seams.transports.tcp = [](std::string, std::chrono::steady_clock::duration) -> delivery::TransportPtr {
            return std::make_unique<InstantPrinter>();
        };

    std::size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto station = std::make_unique<Station>(loopback ? printer->endpoint() : "127.0.0.1:9100");
        state.ResumeTiming();
        auto done = bench_runtime().block_on(delivery::poll(*station->database, station->printer, seams));
        if (!done) state.SkipWithError(done.error().message().c_str());
        state.PauseTiming();
        auto count = station->database->with([](db::Database& d) { return d.pending_audit_count("ad-1"); });
        events = count ? *count : 0;
        if (events != static_cast<std::size_t>(backlog) * 3) state.SkipWithError("jobs were not all printed");
        station.reset();
        state.ResumeTiming();
    }
    state.counters["jobs"] = backlog;
    state.counters["audit_events"] = static_cast<double>(events);
    state.counters["per_job"] = benchmark::Counter(static_cast<double>(backlog),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_CycleStationSide(benchmark::State& state) { run_cycles(state, false); }
BENCHMARK(BM_CycleStationSide)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleLoopbackTcp(benchmark::State& state) { run_cycles(state, true); }
BENCHMARK(BM_CycleLoopbackTcp)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The upload's scan of due events on a queue holding `range` jobs' events.
void BM_PendingAuditScan(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    auto deliveries = std::make_shared<std::vector<cloud::Delivery>>();
    for (int i = 0; i < backlog; ++i) deliveries->push_back({"d-" + std::to_string(i), ticket(i)});
    delivery::Seams seams;
    seams.fetch = [deliveries](std::string adapter_id) { return listed(deliveries, std::move(adapter_id)); };
    seams.transports.tcp = [](std::string, std::chrono::steady_clock::duration) -> delivery::TransportPtr {
        return std::make_unique<InstantPrinter>();
    };
    Station station("127.0.0.1:9100");
    if (auto done = bench_runtime().block_on(delivery::poll(*station.database, station.printer, seams)); !done)
        state.SkipWithError(done.error().message().c_str());
    for (auto _ : state) {
        auto rows = station.database->with([](db::Database& d) { return d.pending_audit_events("ad-1", 100); });
        if (!rows || rows->size() != 100) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PendingAuditScan)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
