#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "cloud/records.hpp"
#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "config/config.hpp"
#include "db/database.hpp"

namespace zelmorant::app {

// Log target of the shell's own events.
inline constexpr std::string_view kLogTarget = "zelmorant_station_lib::app";

// Pause after every pass that ends.
inline constexpr std::chrono::seconds kSyncPause{2};
// Heartbeats go out in every fifth pass.
inline constexpr std::uint8_t kHeartbeatCycle = 5;
// Database retention runs in the first pass and then at most this often.
inline constexpr std::chrono::hours kRetentionInterval{1};

// Runs one station command to its end: claim, local record, execution,
// completion. The station's own is station_commands::process.
using CommandProcessor = std::function<runtime::Task<Status>(Guarded<db::Database>& database,
                                                             cloud::CloudCommand command, std::string station_id)>;

// One printer's delivery cycle; the station's own is delivery::poll.
using DeliveryPoller = std::function<runtime::Task<Status>(Guarded<db::Database>& database, db::PrinterRow printer)>;

// The station's command processor.
runtime::Task<Status> process_station_command(Guarded<db::Database>& database, cloud::CloudCommand command,
                                              std::string station_id);

// delivery::poll with the station's transports and the compiled-in cloud.
runtime::Task<Status> poll_deliveries(Guarded<db::Database>& database, db::PrinterRow printer);

// What the loop reaches besides the shared state; the defaults are the
// station's own.
struct SyncSeams {
    std::function<config::Environment()> environment = config::current;
    CommandProcessor process = process_station_command;
    DeliveryPoller poll = poll_deliveries;
    std::function<runtime::Task<void>(std::chrono::steady_clock::duration)> sleep = runtime::sleep_for;
    std::function<time::SystemTime()> now = time::now;
    std::function<time::Instant()> monotonic_now = time::monotonic_now;
};

// The station id while both "station_id" and "company_name" are stored
// (whatever their values); none otherwise; the error of a failed read.
Result<std::optional<std::string>> linked_station(db::Database& db);

// Uploads the due audit events of each distinct adapter id of `printers`,
// one adapter after the other in ascending byte order. A failing adapter is
// reported ("station audit queue remains pending" and a background error)
// and the next one follows.
runtime::Task<void> flush_audit_queues(Guarded<db::Database>& database, std::vector<db::PrinterRow> printers,
                                       std::function<config::Environment()> environment = config::current);

// The loop's hourly retention: the database's (db::run_retention; a failure
// is logged as a background error), then the free pages the hour's work left
// in the malloc arenas and the render workspaces idle since the last one.
void retention_pass(StationState& state);

// The loop's state and one pass of it. `state` must outlive the loop.
class SyncLoop {
public:
    enum class PassEnd {
        Pause,    // the pass ended (completely or early): pause, counter advanced
        Restart,  // the station changed during the sync: next pass at once
    };

    SyncLoop(StationState& state, SyncSeams seams);

    // Starts with the database retention when it is due (between passes'
    // job steps, never inside one).
    runtime::Task<PassEnd> pass();

    std::uint8_t pass_counter() const { return pass_counter_; }
    bool sync_failing() const { return sync_failing_; }

private:
    PassEnd end_pass();
    void apply_retention();
    runtime::Task<PassEnd> linked_pass(std::string station_id);
    runtime::Task<void> send_heartbeats(std::vector<db::PrinterRow> printers);
    runtime::Task<void> run_deliveries(std::vector<db::PrinterRow> printers);
    std::vector<db::PrinterRow> list_printers();

    StationState& state_;
    SyncSeams seams_;
    std::uint8_t pass_counter_ = 0;
    bool sync_failing_ = false;
    std::optional<time::Instant> last_cloud_warning_;
    std::optional<time::Instant> last_retention_;
};

// `passes` passes of the loop (a restart counts as a pass), each pass that
// ends followed by the pause.
runtime::Task<void> sync_passes(StationState& state, SyncSeams seams, std::uint64_t passes);

// The loop for the life of the process. An exception that escapes a pass is
// logged ("station sync pass failed") and ends only that pass.
runtime::Task<void> sync_task(StationState& state, SyncSeams seams = {});

// Starts the loop as a detached task through the shell's spawner.
void run_sync(const ShellServices& shell, StationState& state, SyncSeams seams = {});

namespace test_seam {
// Called by every loop at the start of each pass ("pass") and around the
// hourly retention ("before_retention", "after_retention"). Set by benchmark
// code only, before any loop starts (the station sets none).
using PassObserver = std::function<void(StationState& state, std::string_view when)>;
void set_pass_observer(PassObserver observer);
}  // namespace test_seam

}  // namespace zelmorant::app
