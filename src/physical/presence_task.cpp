/*
 * Keeps the presence map current by probing the stored printers on a fixed time grid. Control
 * passes from start_presence_task through the endless presence_runs into presence_run, which reads
 * the printer list under the database lock, lets probe_all test a copy of it and gives the outcome
 * to record_run under the presence lock. Neither lock is held while the probes are awaited.
 * Results belong to printers by position alone, so the list must keep its order between probing
 * and recording.
 */
#include "physical/presence_task.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "common/log.hpp"
#include "common/reporting.hpp"

namespace zelmorant::physical {

using transport::TransportError;
using transport::TransportStatus;

namespace {

// A probe that throws counts as a failed one instead of ending the task.
runtime::Task<TransportStatus> contained_probe(Prober probe, db::PrinterRow printer) {
    // Both the call and the await sit inside the try, because a prober can throw while making its
    // task as well as while running it.
    try {
        auto probing = probe(std::move(printer));
        co_return co_await std::move(probing);
    } catch (...) {
        log::warn_caught("zelmorant_station_lib::physical", "presence probe failed", "bluetooth_connect_failed");
    }
    co_return transport::fail(TransportError::connect(transport::kBluetooth, "bluetooth_connect_failed"));
}

}  // namespace

runtime::Task<void> sleep_until(time::Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

runtime::Task<std::vector<TransportStatus>> probe_all(std::vector<db::PrinterRow> printers, Prober probe) {
    std::vector<runtime::Task<TransportStatus>> probes;
    probes.reserve(printers.size());
    // The parameters are taken by value, so each coroutine owns its prober and its printer row and
    // does not refer back to this vector.
    for (auto& printer : printers) probes.push_back(contained_probe(probe, std::move(printer)));
    // A probe that throws counts as a failed one.
    auto results = co_await runtime::gather<TransportStatus>(std::move(probes), [](const std::exception_ptr&) {
        return TransportStatus(
            transport::fail(TransportError::connect(transport::kBluetooth, "bluetooth_connect_failed")));
    });
    co_return results;
}

void record_run(PhysicalAvailability& map, const std::vector<db::PrinterRow>& printers,
                const std::vector<TransportStatus>& results) {
    std::vector<std::string> listed;
    for (const auto& p : printers)
        if (p.adapter_id) listed.push_back(*p.adapter_id);
    // An adapter that leaves the list and comes back later starts afresh, online with no failures
    // counted.
    map.prune(listed);
    for (std::size_t i = 0; i < printers.size() && i < results.size(); ++i) {
        if (!printers[i].adapter_id) continue;  // leaves no trace, even when it failed
        const std::string& adapter_id = *printers[i].adapter_id;
        // Read before record changes the entry. An unknown adapter reads as online, so its first
        // failure logs just the probe error, while the second logs the error and the change to
        // offline.
        const bool before = map.is_online(adapter_id);
        const bool online = map.record(adapter_id, results[i].has_value());
        if (!results[i]) log_background_error("physical_probe", results[i].error().message());
        if (online != before)
            log::info(kLogTarget, "printer physical presence changed",
                      {{"stage", std::string("physical_presence")},
                       {"presence", std::string(online ? "online" : "offline")}});
    }
}

runtime::Task<void> presence_run(Guarded<db::Database>& database, Guarded<PhysicalAvailability>& physical,
                                 Prober probe) {
    auto listed = database.with([](db::Database& d) { return d.printers(); });
    if (!listed || listed->empty()) co_return;
    // The rows are copied, not moved, because record_run still needs their adapter ids afterwards.
    auto probing = probe_all(*listed, std::move(probe));
    auto results = co_await std::move(probing);
    // A broken presence lock drops the run: nothing recorded, nothing logged.
    (void)physical.with([&](PhysicalAvailability& map) { record_run(map, *listed, results); });
}

runtime::Task<void> presence_runs(Guarded<db::Database>& database, Guarded<PhysicalAvailability>& physical,
                                  PresenceSeams seams, std::uint64_t runs) {
    auto tick = seams.now();
    for (std::uint64_t i = 0; i < runs; ++i) {
        auto waiting = seams.sleep_until(tick);
        co_await std::move(waiting);
        auto running = presence_run(database, physical, seams.probe);
        co_await std::move(running);
        // Advances from the previous tick, not from the current time. If the first run starts at 0
        // s and takes 40 s, the ticks at 15 and 30 are already due, so two short runs follow back
        // to back before the wait for 45.
        tick += kProbePeriod;
    }
}

runtime::Task<void> presence_task(Guarded<db::Database>& database, Guarded<PhysicalAvailability>& physical,
                                  PresenceSeams seams) {
    // The largest 64-bit count serves as endless: at one run per 15 seconds no process lives to
    // reach it.
    auto running = presence_runs(database, physical, std::move(seams), std::numeric_limits<std::uint64_t>::max());
    co_await std::move(running);
}

void start_presence_task(const runtime::Executor& executor, Guarded<db::Database>& database,
                         Guarded<PhysicalAvailability>& physical) {
    runtime::spawn_task(executor, "physical_probe", presence_task(database, physical));
}

}  // namespace zelmorant::physical
