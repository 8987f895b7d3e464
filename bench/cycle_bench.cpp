// One delivery cycle of one printer with a backlog of order tickets: the
// station's own work (accept, claim, render, state, audit) on a real SQLite
// file, with the write answered at once; and the same with the real TCP
// transport to a loopback printer, for comparison. Also the database growth
// per 1000 finished jobs once their events are synced.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "common/uuid.hpp"
#include "db/database.hpp"
#include "delivery/cycle.hpp"
#include "logo_invoice.hpp"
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

runtime::Task<TransportStatus> accepted_at_once() {
    co_return TransportStatus{};
}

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

    explicit Station(const std::string& endpoint, const std::string& printer_id = "p1",
                     const std::string& adapter_id = "ad-1") {
        auto db = db::Database::open(dir / "station.sqlite");
        if (!db) throw std::runtime_error(db.error().chain_text());
        database = std::make_unique<Guarded<db::Database>>(std::move(*db));
        auto rows = database->with([&](db::Database& d) -> Result<std::vector<db::PrinterRow>> {
            if (auto s = d.set_setting("station_id", "st-bench"); !s) return fail(s.error());
            if (auto s = d.insert_wifi_printer(printer_id, adapter_id, "Cocina", endpoint); !s) return fail(s.error());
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
    state.counters["per_job"] = benchmark::Counter(
        static_cast<double>(backlog), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CycleStationSide(benchmark::State& state) {
    run_cycles(state, false);
}
BENCHMARK(BM_CycleStationSide)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleLoopbackTcp(benchmark::State& state) {
    run_cycles(state, true);
}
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

// Database growth per 1000 finished jobs of one kind (0: order tickets,
// 1: logo invoices) once their events are synced, with real UUID ids.
// Rounds of `batch` deliveries: each round is printed, its events are
// marked synced as the upload does and the station's retention runs, with
// nothing else done to the file. With aged = 1 the synced events are also
// dated past the retention window first (the station's steady state); with
// aged = 0 they stay (the growth while they are younger than the window).
// The growth of the main file from the second round to the last, scaled to
// 1000 jobs; the main file, its free share and the WAL after the last round.
void BM_DatabaseGrowth(benchmark::State& state) {
    const bool logo = state.range(0) == 1;
    const bool aged = state.range(1) == 1;
    const int batch = logo ? 100 : 1000;
    const int rounds = 4;
    delivery::Seams seams;
    seams.transports.tcp = [](std::string, std::chrono::steady_clock::duration) -> delivery::TransportPtr {
        return std::make_unique<InstantPrinter>();
    };
    double mib_per_1000 = 0;
    double file_mib = 0;
    double wal_mib = 0;
    double free_pct = 0;
    for (auto _ : state) {
        const std::string adapter_id = new_uuid_text();
        Station station("127.0.0.1:9100", new_uuid_text(), adapter_id);
        const auto file = station.dir / "station.sqlite";
        std::vector<std::uintmax_t> sizes;
        for (int round = 0; round < rounds; ++round) {
            auto deliveries = std::make_shared<std::vector<cloud::Delivery>>();
            for (int i = 0; i < batch; ++i)
                deliveries->push_back({new_uuid_text(), logo ? bench::logo_invoice_640x500() : ticket(i)});
            seams.fetch = [deliveries](std::string id) { return listed(deliveries, std::move(id)); };
            if (auto done = bench_runtime().block_on(delivery::poll(*station.database, station.printer, seams)); !done)
                state.SkipWithError(done.error().message().c_str());
            auto kept = station.database->with([&](db::Database& d) -> Status {
                for (;;) {
                    auto due = d.pending_audit_events(adapter_id, 1000);
                    if (!due) return fail(due.error());
                    if (due->empty()) break;
                    std::vector<std::string> ids;
                    for (const auto& row : *due) ids.push_back(row.event_id);
                    if (auto s = d.record_audit_results(ids, {}); !s) return s;
                }
                if (aged)
                    if (auto s = d.connection().execute("UPDATE audit_queue SET synced_at=datetime('now','-31 days')");
                        !s)
                        return fail(s.error());
                return {};
            });
            if (!kept) state.SkipWithError(kept.error().message().c_str());
            if (auto r = db::run_retention(*station.database); !r) state.SkipWithError(r.error().message().c_str());
            sizes.push_back(std::filesystem::file_size(file));
        }
        const double per_round = (static_cast<double>(sizes.back()) - static_cast<double>(sizes[1])) / (rounds - 2);
        mib_per_1000 = per_round * (1000.0 / batch) / (1024.0 * 1024.0);
        file_mib = static_cast<double>(sizes.back()) / (1024.0 * 1024.0);
        wal_mib = static_cast<double>(std::filesystem::file_size(file.string() + "-wal")) / (1024.0 * 1024.0);
        auto free = station.database->with([](db::Database& d) -> Result<double> {
            auto s = d.connection().prepare(
                "SELECT f.freelist_count, p.page_count FROM pragma_freelist_count AS f, pragma_page_count AS p");
            if (!s) return fail(s.error());
            if (auto row = s->step(); !row) return fail(row.error());
            auto free_pages = s->int64(0);
            auto pages = s->int64(1);
            if (!free_pages || !pages) return fail("page counts unreadable");
            return *pages == 0 ? 0.0 : 100.0 * static_cast<double>(*free_pages) / static_cast<double>(*pages);
        });
        free_pct = free ? *free : -1;
    }
    state.counters["MiB_per_1000"] = mib_per_1000;
    state.counters["file_MiB"] = file_mib;
    state.counters["free_pct"] = free_pct;
    state.counters["wal_MiB"] = wal_mib;
}
BENCHMARK(BM_DatabaseGrowth)
    ->ArgNames({"logo", "aged"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
