// The station's memory over many hours of tickets, packed into minutes: the
// sync loop's database work and delivery cycles of every pass (settings
// read and written, printers listed, each printer's cycle with its real
// render, the audit upload marking the events synced) and, once every
// simulated hour, the loop's retention with its release of free memory, on a
// real SQLite file seeded with weeks of history. Each pass is a coroutine on
// a runtime of the station's size, so the work comes from the same threads
// and arenas as in the station; only the cloud calls and the 2 s pause are
// left out. After each hour's retention (the trough of the hour) it prints
// the process's private dirty memory, what of it is free memory still dirty
// (the heap and anonymous mappings less the blocks in use and the kept
// workspaces), the connection's page cache (KiB) just before the retention
// and what each holder keeps after it, and at the
// end the trend of those troughs per simulated hour past --settle hours, of
// the heap and anonymous mappings (the file-backed part holds the program's
// own pages, dirty in the page cache for a while after it was linked).
//   bench_retention_memory [--hours 8] [--settle 1] [--tickets 1800] [--passes 1500]
//                          [--logo-every 20] [--printers 3] [--history 2000] [--arenas N]
// Not a test: it prints figures.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/memory_report.hpp"
#include "app/station_state.hpp"
#include "app/sync_loop.hpp"
#include "common/allocator.hpp"
#include "common/runtime.hpp"
#include "common/scratch.hpp"
#include "common/uuid.hpp"
#include "db/database.hpp"
#include "delivery/cycle.hpp"
#include "logo_invoice.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zelmorant;
using transport::TransportStatus;

struct Options {
    int hours = 8;
    int settle = 1;
    int tickets = 1800;  // per hour: one every 2 s
    int passes = 1500;   // per hour: the 2 s pause and the pass's own time
    int logo_every = 20;
    int printers = 3;
    long history = 2000;  // printed tickets per printer seeded
    int arenas = 0;       // malloc arenas at most; 0: the station's setting
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--hours")
            o.hours = static_cast<int>(value);
        else if (name == "--settle")
            o.settle = static_cast<int>(value);
        else if (name == "--tickets")
            o.tickets = static_cast<int>(value);
        else if (name == "--passes")
            o.passes = static_cast<int>(value);
        else if (name == "--logo-every")
            o.logo_every = static_cast<int>(value);
        else if (name == "--printers")
            o.printers = static_cast<int>(value);
        else if (name == "--history")
            o.history = value;
        else if (name == "--arenas")
            o.arenas = static_cast<int>(value);
        else
            return false;
    }
    return argc % 2 == 1 && o.hours > 0 && o.passes > 0 && o.printers > 0 && o.settle >= 0;
}

json::Json ticket(int n) {
    static const char* const dishes[] = {"Pepián de pollo", "Hilachas", "Tamal colorado", "Caldo de res"};
    json::Json items = json::Json::array();
    for (int k = 0; k < 1 + n % 4; ++k) {
        json::Json item = {{"quantity", 1 + (n + k) % 3}, {"name", dishes[(n + k) % 4]}};
        if ((n + k) % 3 == 0) item["notes"] = {"sin chile"};
        items.push_back(std::move(item));
    }
    return {{"document_type", "comanda"},
            {"created_at", "2025-03-05T20:07:00Z"},
            {"paper_width_mm", 80},
            {"print", {{"business_name", "Restaurante Zelmorant"}, {"table_name", std::to_string(n % 40)}}},
            {"items", std::move(items)}};
}

runtime::Task<TransportStatus> accepted_at_once() {
    co_return TransportStatus{};
}

// A printer that takes every byte at once.
class InstantPrinter final : public transport::PrinterTransport {
public:
    runtime::Task<TransportStatus> write(transport::Bytes) override { return accepted_at_once(); }
};

// What the cloud holds for each adapter: listed up to 20 at a time, once.
struct Cloud {
    std::mutex mutex;
    std::map<std::string, std::vector<cloud::Delivery>> queued;
};

runtime::Task<Result<std::vector<cloud::Delivery>>> fetch(std::shared_ptr<Cloud> cloud, std::string adapter_id) {
    std::vector<cloud::Delivery> listed;
    {
        std::lock_guard lock(cloud->mutex);
        auto& q = cloud->queued[adapter_id];
        const std::size_t n = std::min<std::size_t>(q.size(), 20);
        listed.assign(std::make_move_iterator(q.begin()),
                      std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(n)));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return listed;
}

Status seed(db::Database& d, const Options& o, std::vector<std::string>& adapters) {
    if (auto s = d.set_setting("station_id", "st-bench"); !s) return s;
    if (auto s = d.set_setting("company_name", "Restaurante Zelmorant"); !s) return s;
    auto& conn = d.connection();
    for (int p = 0; p < o.printers; ++p) {
        const std::string id = new_uuid_text();
        const std::string adapter = new_uuid_text();
        if (auto s = d.insert_wifi_printer(id, adapter, "Impresora " + std::to_string(p),
                                           "127.0.0.1:" + std::to_string(9100 + p));
            !s)
            return s;
        adapters.push_back(adapter);
        // Weeks of printed tickets, cleared, with their three synced events.
        auto jobs = conn.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?2) "
            "INSERT INTO print_job(delivery_id,printer_id,payload,state,attempts,transmission_started,created_at,"
            "updated_at) SELECT lower(hex(randomblob(16))),?1,'','printed',1,1,"
            "datetime('now',printf('-%d seconds',(?2-i)*2160000/?2)),"
            "datetime('now',printf('-%d seconds',(?2-i)*2160000/?2)) FROM n",
            id, static_cast<std::int64_t>(o.history));
        if (!jobs) return fail(jobs.error());
        auto events = conn.execute(
            "INSERT INTO audit_queue(event_id,adapter_id,delivery_id,event_type,payload,occurred_at,source,state,"
            "stage,attempt,certainty,bytes_sent,station_version,station_id,synced_at) "
            "SELECT lower(hex(randomblob(16))),?2,job.delivery_id,kind.t,'{}',job.created_at,'station',kind.s,"
            "'delivery',1,'certain',NULL,'bench','st-bench',job.created_at FROM print_job AS job, "
            "(SELECT 'delivery.accepted' AS t,'accepted' AS s UNION ALL SELECT 'delivery.printing','printing' "
            "UNION ALL SELECT 'delivery.printed','printed') AS kind WHERE job.printer_id=?1",
            id, adapter);
        if (!events) return fail(events.error());
    }
    return {};
}

// One pass of the loop's database work and delivery cycles.
runtime::Task<void> pass(app::StationState& state, std::vector<std::string> adapters, delivery::Seams seams) {
    state.db.with([](db::Database& d) {
        (void)app::linked_station(d);
        (void)d.set_setting("cloud_seen_at", std::to_string(time::unix_seconds(time::now())));
    });
    auto printers = state.db.with([](db::Database& d) { return d.printers(); });
    if (!printers) co_return;
    std::vector<runtime::Task<Status>> cycles;
    for (auto& printer : *printers) cycles.push_back(delivery::poll(state.db, printer, seams));
    auto gathering = runtime::gather<Status>(
        std::move(cycles), [](const std::exception_ptr&) -> Status { return fail("delivery cycle failed"); });
    auto results = co_await std::move(gathering);
    for (const auto& r : results)
        if (!r) std::fprintf(stderr, "cycle: %s\n", r.error().message().c_str());
    (void)state.db.with([](db::Database& d) { return d.printers(); });
    for (const auto& adapter : adapters) {
        auto due = state.db.with([&](db::Database& d) { return d.pending_audit_events(adapter, 100); });
        if (!due || due->empty()) continue;
        std::vector<std::string> ids;
        ids.reserve(due->size());
        for (const auto& row : *due) ids.push_back(row.event_id);
        (void)state.db.with([&](db::Database& d) { return d.record_audit_results(ids, {}); });
    }
}

runtime::Task<void> hourly(app::StationState& state) {
    app::retention_pass(state);
    co_return;
}

// Private dirty KiB of the heap, of anonymous mappings and of file mappings.
struct Dirty {
    long heap = 0, anon = 0, file = 0;
    long total() const { return heap + anon + file; }
};

Dirty dirty() {
    Dirty d;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    long* kind = nullptr;
    while (std::getline(smaps, line)) {
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {
            std::string perms, offset, dev, inode, name;
            in >> perms >> offset >> dev >> inode >> name;
            if (name == "[heap]")
                kind = &d.heap;
            else if (name.empty() || name == "[stack]" || name.starts_with("[anon"))
                kind = &d.anon;
            else if (name.starts_with("/") || name.starts_with("memfd:"))
                kind = &d.file;
            else
                kind = nullptr;
        } else if (first == "Private_Dirty:" && kind != nullptr) {
            long kib = 0;
            in >> kib;
            *kind += kib;
        }
    }
    return d;
}

double slope(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) return 0;
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) mx += x, my += y;
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    return sxx == 0 ? 0 : sxy / sxx;
}

}  // namespace

int main(int argc, char** argv) {
    configure_allocator();
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--hours 8] [--settle 1] [--tickets 1800] [--passes 1500] [--logo-every 20] "
                     "[--printers 3] [--history 2000] [--arenas N]\n",
                     argv[0]);
        return 2;
    }
    if (o.arenas > 0) mallopt(M_ARENA_MAX, o.arenas);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    testing::TempDir dir;
    const auto file = dir / "station.sqlite";
    auto opened = db::Database::open(file);
    if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().message().c_str()), 1;
    app::StationState state(std::move(*opened));
    std::vector<std::string> adapters;
    if (auto s = state.db.with([&](db::Database& d) { return seed(d, o, adapters); }); !s)
        return std::fprintf(stderr, "seed: %s\n", s.error().message().c_str()), 1;

    runtime::Runtime rt;  // the station's size
    auto cloud = std::make_shared<Cloud>();
    delivery::Seams seams;
    seams.fetch = [cloud](std::string adapter_id) { return fetch(cloud, std::move(adapter_id)); };
    seams.transports.tcp = [](std::string, std::chrono::steady_clock::duration) -> delivery::TransportPtr {
        return std::make_unique<InstantPrinter>();
    };

    std::printf(
        "%d simulated hours of %d tickets (every %d-th an invoice with a logo) over %d printers, %d passes "
        "an hour, the retention at the end of each\n",
        o.hours, o.tickets, o.logo_every, o.printers, o.passes);
    std::printf("%4s %7s %7s | %8s %7s %7s %6s | %6s | %7s | %s\n", "hour", "tickets", "db MB", "pd KiB", "heap",
                "anon", "file", "free", "cache", "holders after the retention");
    std::fflush(stdout);
    std::vector<std::pair<double, double>> troughs;
    long most_held = 0;
    long printed = 0;
    int next = 0;
    for (int hour = 1; hour <= o.hours; ++hour) {
        for (int p = 0; p < o.passes; ++p) {
            const long due = static_cast<long>(hour - 1) * o.tickets + static_cast<long>(p + 1) * o.tickets / o.passes;
            {
                std::lock_guard lock(cloud->mutex);
                for (; printed < due; ++printed, ++next) {
                    const bool logo = o.logo_every > 0 && next % o.logo_every == o.logo_every - 1;
                    cloud->queued[adapters[static_cast<std::size_t>(next % o.printers)]].push_back(
                        {new_uuid_text(), logo ? bench::logo_invoice_640x500() : ticket(next)});
                }
            }
            rt.block_on(pass(state, adapters, seams));
        }
        const auto cache_before = state.db.with([](db::Database& d) { return d.connection().memory().page_cache; });
        rt.block_on(hourly(state));
        const Dirty d = dirty();
        // What the heap and anonymous mappings hold beyond the blocks in use
        // and the kept workspaces: free memory still dirty (and the stacks).
        const AllocatorUsage usage = allocator_usage();
        std::size_t in_use = usage.mmapped + scratch::kept_bytes();
        for (const auto& a : usage.arenas) in_use += a.system - a.free;
        const long held = d.heap + d.anon - static_cast<long>(in_use / 1024);
        std::uintmax_t bytes = 0;
        for (const auto& name : {file, std::filesystem::path(file.string() + "-wal")}) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(name, ec);
            if (!ec) bytes += size;
        }
        const double db_mb = static_cast<double>(bytes) / 1e6;
        std::printf("%4d %7ld %7.2f | %8ld %7ld %7ld %6ld | %6ld | %7lld | %s\n", hour, printed, db_mb, d.total(),
                    d.heap, d.anon, d.file, held, static_cast<long long>(cache_before.value_or(0) / 1024),
                    app::memory_report(state, "after_retention").c_str());
        std::fflush(stdout);
        if (hour > o.settle) {
            troughs.emplace_back(hour, static_cast<double>(d.heap + d.anon));
            most_held = std::max(most_held, held);
        }
    }
    double low = 0, high = 0;
    for (const auto& [hour, kib] : troughs) {
        low = low == 0 ? kib : std::min(low, kib);
        high = std::max(high, kib);
    }
    std::printf("heap + anonymous troughs after hour %d (%zu): %+.1f KiB per simulated hour, from %.0f to %.0f KiB\n",
                o.settle, troughs.size(), slope(troughs), low, high);
    std::printf("free memory still dirty after the retention, at most: %ld KiB\n", most_held);
    return 0;
}
