#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "physical/physical_availability.hpp"
#include "physical/probe.hpp"

namespace zelmorant::physical {

// The grid of the presence task.
inline constexpr std::chrono::seconds kProbePeriod{15};

// Log target of the presence change event.
inline constexpr std::string_view kLogTarget = "zelmorant_station_lib::physical";

// The probe of one printer (the station's: physical::probe).
using Prober = std::function<runtime::Task<transport::TransportStatus>(db::PrinterRow printer)>;

// Waits on the steady clock until `deadline`; at once when it has passed.
runtime::Task<void> sleep_until(time::Instant deadline);

// What the presence task reaches besides the two locks; the defaults are
// the station's own.
struct PresenceSeams {
    Prober probe = [](db::PrinterRow printer) { return physical::probe(std::move(printer)); };
    std::function<time::Instant()> now = time::monotonic_now;
    std::function<runtime::Task<void>(time::Instant deadline)> sleep_until = physical::sleep_until;
};

// Probes every printer at the same time; the results in the list's order.
runtime::Task<std::vector<transport::TransportStatus>> probe_all(std::vector<db::PrinterRow> printers, Prober probe);

// Applies one run's results to the map (under the presence lock): drops the
// entries of adapters no longer listed, records each result of a printer
// with an adapter id, logs each failed probe as a background error and each
// change of presence.
void record_run(PhysicalAvailability& map, const std::vector<db::PrinterRow>& printers,
                const std::vector<transport::TransportStatus>& results);

// One run: lists the printers (the database lock held only for that), probes
// them all, then records the results under the presence lock. A broken
// lock, a failed listing or an empty list skips the run silently.
runtime::Task<void> presence_run(Guarded<db::Database>& database, Guarded<PhysicalAvailability>& physical,
                                 Prober probe);

// The first `runs` runs on the 15-second grid that starts now: the first at
// once, each awaited before the next tick is taken, and ticks missed while a
// run overran due at once (neither skipped nor pushed back).
runtime::Task<void> presence_runs(Guarded<db::Database>& database, Guarded<PhysicalAvailability>& physical,
                                  PresenceSeams seams, std::uint64_t runs);

// The presence task: presence_runs for ever.
runtime::Task<void> presence_task(Guarded<db::Database>& database, Guarded<PhysicalAvailability>& physical,
                                  PresenceSeams seams = {});

// Starts the presence task on `executor` for the life of the process; both
// locks must outlive it.
void start_presence_task(const runtime::Executor& executor, Guarded<db::Database>& database,
                         Guarded<PhysicalAvailability>& physical);

}  // namespace zelmorant::physical
