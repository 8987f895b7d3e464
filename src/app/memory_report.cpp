/*
 * Collects memory figures from the allocator, SQLite, the database connection, the scratch
 * workspaces, the cloud client and the blocking pool into one JSON object and returns it as text.
 * The sources are read one after another, so the line is not a single snapshot. The connection's
 * figures are read under the database lock, so the call may wait for another holder of it.
 */
#include "app/memory_report.hpp"

#include <cstdint>

#include "cloud/client.hpp"
#include "common/allocator.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/scratch.hpp"
#include "common/time.hpp"

namespace zelmorant::app {

std::string memory_report(StationState& state, std::string_view when) {
    json::OrderedJson line = json::OrderedJson::object();
    line["when"] = std::string(when);
    // Whole milliseconds of a monotonic clock (1234.9 gives 1234): good for the distance between
    // two lines, not for a time of day.
    line["monotonic_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(time::monotonic_now().time_since_epoch()).count();

    const AllocatorUsage usage = allocator_usage();
    // Made an array explicitly, so that a report without arenas holds [] and not null.
    json::OrderedJson arenas = json::OrderedJson::array();
    for (const auto& a : usage.arenas) arenas.push_back({{"system", a.system}, {"free", a.free}});
    line["malloc"] = {
        {"arenas", std::move(arenas)}, {"mmapped", usage.mmapped}, {"mmapped_count", usage.mmapped_count}};

    const sqlite::GlobalMemory sqlite = sqlite::global_memory();
    line["sqlite"] = {{"used", sqlite.used},
                      {"highest", sqlite.highest},
                      {"allocations", sqlite.allocations},
                      {"page_cache_overflow", sqlite.page_cache_overflow}};
    auto connection = state.db.with([](db::Database& db) { return db.connection().memory(); });
    if (connection)
        line["connection"] = {{"page_cache", connection->page_cache},
                              {"schema", connection->schema},
                              {"statements", connection->statements},
                              {"lookaside_slots", connection->lookaside},
                              {"kept_statements", connection->kept_statements}};

    line["workspaces"] = {{"kept_bytes", scratch::kept_bytes()}};
    line["cloud"] = {{"kept_handles", cloud::kept_handles()}};
    auto& pool = runtime::BlockingPool::instance();
    line["blocking_pool"] = {{"threads", pool.thread_count()}, {"queued", pool.queued()}};
    return json::dump(line);
}

}  // namespace zelmorant::app
