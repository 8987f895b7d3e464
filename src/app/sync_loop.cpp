/*
 * Runs the background cycle that syncs a linked station with the cloud and serves its printers.
 * sync_passes calls pass, which applies retention when due, checks the link and enters
 * linked_pass; there the order is sync, commands, heartbeats, deliveries, audit queues. Failures
 * are logged and the loop goes on. A pass ends with Pause, or with Restart when the link changed
 * during the sync. The database lock is taken for short synchronous steps and is free during the
 * network calls.
 */
#include "app/sync_loop.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "app/settings_keys.hpp"
#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/printer_adapter.hpp"
#include "cloud/station_agent.hpp"
#include "common/allocator.hpp"
#include "common/log.hpp"
#include "common/reporting.hpp"
#include "common/scratch.hpp"
#include "delivery/cycle.hpp"
#include "station_commands/processor.hpp"

namespace zelmorant::app {
namespace {

constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

void log_unstored(std::string_view key, const Status& stored) {
    if (stored) return;
    log::warn(kLogTarget, "station setting not stored",
              {{"setting", std::string(key)}, {"error", stored.error().message()}});
}

// Access takes no lock, so the observer has to be set while no pass is running.
test_seam::PassObserver& pass_observer() {
    static test_seam::PassObserver observer;
    return observer;
}

void observe(StationState& state, std::string_view when) {
    if (const auto& observer = pass_observer()) observer(state, when);
}

// A processor that throws counts as a failed command.
runtime::Task<Status> contained(runtime::Task<Status> task) {
    // Covers what is thrown while the task is awaited. An exception from the call that creates the
    // task happens before this and ends the pass in pass().
    try {
        co_return co_await std::move(task);
    } catch (...) {
        co_return fail("station command failed: " + describe_exception(std::current_exception()));
    }
}

}  // namespace

runtime::Task<Status> process_station_command(Guarded<db::Database>& database, cloud::CloudCommand command,
                                              std::string station_id) {
    auto processing = station_commands::process(database, std::move(command), std::move(station_id));
    co_return co_await std::move(processing);
}

runtime::Task<Status> poll_deliveries(Guarded<db::Database>& database, db::PrinterRow printer) {
    auto polling = delivery::poll(database, std::move(printer));
    co_return co_await std::move(polling);
}

// Has three outcomes: an error when a read fails, an empty optional when either setting is
// missing, and the id when both are stored. Callers have to test both layers before using the id.
Result<std::optional<std::string>> linked_station(db::Database& db) {
    auto station_id = db.setting(kStationIdSetting);
    if (!station_id) return fail(std::move(station_id.error()));
    auto company = db.setting(kCompanyNameSetting);
    if (!company) return fail(std::move(company.error()));
    if (!*station_id || !*company) return std::optional<std::string>{};
    return std::move(*station_id);
}

runtime::Task<void> flush_audit_queues(Guarded<db::Database>& database, std::vector<db::PrinterRow> printers,
                                       std::function<config::Environment()> environment) {
    // Printers may share an adapter; the set makes each adapter's queue upload once per flush.
    std::set<std::string> adapter_ids;
    for (const auto& printer : printers)
        if (printer.adapter_id) adapter_ids.insert(*printer.adapter_id);

    for (const auto& adapter_id : adapter_ids) {
        // The environment is asked for again before each upload, so a change between two adapters
        // takes effect. One adapter's failure does not stop the rest.
        auto uploading = cloud::sync_audit_queue(database, environment(), adapter_id);
        auto uploaded = co_await std::move(uploading);
        if (uploaded) continue;
        // Used for the log entry alone. A count that cannot be read is logged as 0, so 0 there
        // does not prove an empty queue.
        const std::uint32_t pending =
            database.with([&](db::Database& db) { return db.pending_audit_count(adapter_id); }).value_or(0);
        log::warn(kLogTarget, "station audit queue remains pending",
                  {{"source", std::string("station")},
                   {"stage", std::string("audit_sync")},
                   {"code", std::string("audit_sync_failed")},
                   {"certainty", std::string("not_sent")},
                   {"pending_events", static_cast<std::uint64_t>(pending)}});
        log_background_error("audit_sync", uploaded.error());
    }
}

SyncLoop::SyncLoop(StationState& state, SyncSeams seams) : state_(state), seams_(std::move(seams)) {}

SyncLoop::PassEnd SyncLoop::end_pass() {
    // Heartbeats go out when the counter is 0. Unlinked and failed passes advance it too, so a
    // sync that fails on a heartbeat pass puts the heartbeats off by a whole cycle. With a cycle
    // of 4 the counter would run 0, 1, 2, 3, 0.
    pass_counter_ = static_cast<std::uint8_t>((pass_counter_ + 1) % kHeartbeatCycle);
    return PassEnd::Pause;
}

void retention_pass(StationState& state) {
    observe(state, "before_retention");
    auto applied = db::run_retention(state.db);
    // A broken lock idles the loop silently, as in the rest of the pass.
    if (!applied && !state.db.broken()) log_background_error("database_retention", applied.error());
    // The hour's work (renders, uploads, the retention itself) leaves free
    // pages scattered in the arenas; the render workspaces no image took
    // since the last pass go back too.
    release_free_memory();
    scratch::release_idle();
    observe(state, "after_retention");
}

void SyncLoop::apply_retention() {
    const time::Instant now = seams_.monotonic_now();
    // With no earlier run recorded, retention is due at once. The monotonic clock keeps changes of
    // the system time from delaying or repeating it.
    if (last_retention_ && now - *last_retention_ < kRetentionInterval) return;
    // Set before the run, so a retention that fails or throws also waits the full interval instead
    // of being retried on the next pass.
    last_retention_ = now;
    retention_pass(state_);
}

runtime::Task<SyncLoop::PassEnd> SyncLoop::pass() {
    std::string escaped;
    try {
        observe(state_, "pass");
        // Comes before the link check, so a station that is not linked still has its old data
        // cleaned up.
        apply_retention();
        // A broken lock or an unreadable setting counts as not linked.
        auto linked = state_.db.with([](db::Database& db) { return linked_station(db); });
        if (!linked || !*linked) co_return end_pass();
        auto running = linked_pass(std::move(**linked));
        // Awaited inside the try block; returning the task itself would let its exceptions past
        // the catch.
        co_return co_await std::move(running);
    } catch (...) {
        escaped = describe_exception(std::current_exception());
    }
    // Nothing ends the loop: the pass ends as a failed one would.
    log::error(kLogTarget, "station sync pass failed", {{"error", escaped}});
    co_return end_pass();
}

runtime::Task<SyncLoop::PassEnd> SyncLoop::linked_pass(std::string station_id) {
    // The key comes first because the sync request carries it; without one, nothing is sent in
    // this pass.
    auto reading = command_crypto::public_key();
    auto key = co_await std::move(reading);
    if (!key) {
        // Stays set across passes until a response is accepted below, which logs the recovery once
        // rather than after each good sync.
        sync_failing_ = true;
        // Key, sync, heartbeat and delivery failures all pass the same last_cloud_warning_, so
        // they share one limit.
        warn_sync_limited(last_cloud_warning_, "command_key", seams_.monotonic_now());
        co_return end_pass();
    }

    auto syncing = cloud::sync(seams_.environment(), station_id, std::move(*key));
    auto response = co_await std::move(syncing);
    if (!response) {
        log_background_error("station_sync", response.error());
        sync_failing_ = true;
        warn_sync_limited(last_cloud_warning_, "station_sync", seams_.monotonic_now());
        co_return end_pass();
    }

    // One hold of the lock from the re-check to the settings writes, so an
    // unlink or reset comes either before the re-check or after the writes.
    auto current = state_.db.with([&](db::Database& db) {
        auto again = linked_station(db);
        // The response belongs to the id read before the request. If the station was unlinked or
        // linked under another id meanwhile, the response is dropped: nothing is stored and its
        // commands do not run.
        if (!again || !*again || **again != station_id) return false;
        if (sync_failing_) {
            log::info(kLogTarget, "station cloud sync recovered");
            sync_failing_ = false;
        }
        if (!response->commands.empty())
            log::info(kLogTarget, "station commands received",
                      {{"command_count", static_cast<std::uint64_t>(response->commands.size())}});
        // A failed write leaves the setting as it was; the pass goes on.
        log_unstored(kCloudSeenAtSetting,
                     db.set_setting(kCloudSeenAtSetting, std::to_string(time::unix_seconds(seams_.now()))));
        // A response without a name keeps the stored one, so it cannot unlink the station.
        if (response->company_name)
            log_unstored(kCompanyNameSetting, db.set_setting(kCompanyNameSetting, *response->company_name));
        return true;
    });
    // Restart skips both the counter and the pause, so the new link state is read at once. A
    // broken lock also ends here; the next pass then finds no link and pauses.
    if (!current || !*current) co_return PassEnd::Restart;

    for (auto& command : response->commands) {
        // Copied because the command is moved into the processor before its id is needed for the
        // log.
        const std::string command_id = command.command_id;
        // Commands run one at a time in the order received, and a failed one does not hold back
        // the next.
        auto processing = contained(seams_.process(state_.db, std::move(command), station_id));
        auto processed = co_await std::move(processing);
        if (!processed) log_background_error("station_command", processed.error(), command_id);
    }

    // Listed after the commands, so printers they added or changed are already seen in this pass.
    auto printers = list_printers();
    if (pass_counter_ == 0) {
        auto beating = send_heartbeats(printers);
        co_await std::move(beating);
    }
    auto delivering = run_deliveries(std::move(printers));
    co_await std::move(delivering);

    // Read again because the earlier list was moved into the deliveries and the stored printers
    // may have changed while those ran.
    auto flushing = flush_audit_queues(state_.db, list_printers(), seams_.environment);
    co_await std::move(flushing);
    co_return end_pass();
}

std::vector<db::PrinterRow> SyncLoop::list_printers() {
    auto listed = state_.db.with([](db::Database& db) { return db.printers(); });
    // A failed read looks like a station without printers, so the steps that use the list do
    // nothing.
    if (!listed) return {};
    return std::move(*listed);
}

runtime::Task<void> SyncLoop::send_heartbeats(std::vector<db::PrinterRow> printers) {
    for (const auto& printer : printers) {
        if (!printer.adapter_id) continue;
        const std::string& adapter_id = *printer.adapter_id;
        // A broken presence lock counts as online.
        const bool online =
            state_.physical.with([&](physical::PhysicalAvailability& map) { return map.is_online(adapter_id); })
                .value_or(true);
        auto beating =
            cloud::adapter_heartbeat(seams_.environment(), adapter_id, std::string(online ? kOnline : kOffline));
        auto beat = co_await std::move(beating);
        if (beat) continue;
        log_background_error("adapter_heartbeat", beat.error());
        warn_sync_limited(last_cloud_warning_, "adapter_heartbeat", seams_.monotonic_now());
    }
}

runtime::Task<void> SyncLoop::run_deliveries(std::vector<db::PrinterRow> printers) {
    // A broken presence lock keeps every printer.
    auto filtered = state_.physical.with([&](physical::PhysicalAvailability& map) {
        std::vector<db::PrinterRow> kept;
        // A printer without an adapter id has no presence to look up and is kept. Rows are copied,
        // not moved, because the full list is still needed if the lock turns out to be broken.
        for (const auto& printer : printers)
            if (!printer.adapter_id || map.is_online(*printer.adapter_id)) kept.push_back(printer);
        return kept;
    });
    std::vector<db::PrinterRow> deliveries = filtered ? std::move(*filtered) : std::move(printers);

    std::vector<runtime::Task<Status>> cycles;
    cycles.reserve(deliveries.size());
    // One task per printer is collected first and all are awaited together, so a failing printer
    // does not keep the others from being polled.
    for (auto& printer : deliveries) cycles.push_back(seams_.poll(state_.db, std::move(printer)));
    // A cycle that throws counts as a failed one.
    auto gathering = runtime::gather<Status>(std::move(cycles), [](const std::exception_ptr& error) -> Status {
        return fail("delivery cycle failed: " + describe_exception(error));
    });
    auto results = co_await std::move(gathering);
    for (const auto& result : results) {
        if (result) continue;
        log_background_error("delivery_poll", result.error());
        warn_sync_limited(last_cloud_warning_, "delivery_poll", seams_.monotonic_now());
    }
}

runtime::Task<void> sync_passes(StationState& state, SyncSeams seams, std::uint64_t passes) {
    // Copied before seams is moved into the loop, since the moved-from object may no longer hold a
    // usable function.
    auto sleep = seams.sleep;
    SyncLoop loop(state, std::move(seams));
    for (std::uint64_t i = 0; i < passes; ++i) {
        auto passing = loop.pass();
        // A restarted pass still uses up one of `passes`.
        if (co_await std::move(passing) == SyncLoop::PassEnd::Restart) continue;
        auto pausing = sleep(kSyncPause);
        co_await std::move(pausing);
    }
}

runtime::Task<void> sync_task(StationState& state, SyncSeams seams) {
    // Endless in practice: even at a million passes a second, the 64-bit count would last over
    // 500,000 years.
    auto running = sync_passes(state, std::move(seams), std::numeric_limits<std::uint64_t>::max());
    co_await std::move(running);
}

// Returns without waiting for the loop. The task keeps a reference to `state`, which must outlive
// it, and shell.spawner must be set because it is used unchecked.
void run_sync(const ShellServices& shell, StationState& state, SyncSeams seams) {
    shell.spawner->spawn("sync", sync_task(state, std::move(seams)));
}

void test_seam::set_pass_observer(PassObserver observer) {
    pass_observer() = std::move(observer);
}

}  // namespace zelmorant::app
