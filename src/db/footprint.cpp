// The size of the database's files: free pages returned to the file system
// and the WAL cut back, both outside the job steps.

#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/query.hpp"

namespace zelmorant::db {

namespace {

constexpr std::int64_t kIncrementalVacuum = 2;  // PRAGMA auto_vacuum's value

}  // namespace

Result<bool> Database::convert_to_incremental_vacuum() {
    auto mode = detail::query_value<std::int64_t>(conn_, "PRAGMA auto_vacuum");
    if (!mode) return fail(std::move(mode.error()));
    if (mode->value_or(0) == kIncrementalVacuum) return false;
    // VACUUM rebuilds the file in one transaction through the WAL: a crash
    // leaves either the old file or the converted one. Rowids are kept.
    if (auto ok = conn_.execute_batch("PRAGMA auto_vacuum = INCREMENTAL; VACUUM"); !ok) return fail(ok.error());
    return true;
}

Result<std::uint64_t> Database::release_free_pages(std::uint32_t max_pages) {
    if (auto ok = conn_.execute_batch("PRAGMA incremental_vacuum(" + std::to_string(max_pages) + ")"); !ok)
        return fail(ok.error());
    auto left = detail::query_value<std::int64_t>(conn_, "PRAGMA freelist_count");
    if (!left) return fail(std::move(left.error()));
    return static_cast<std::uint64_t>(left->value_or(0));
}

Status Database::truncate_wal() {
    // A checkpoint that cannot finish (another process reading the file)
    // leaves the WAL as it is; kWalSizeLimit still bounds it at its restart.
    return detail::as_status(detail::query_value<std::int64_t>(conn_, "PRAGMA wal_checkpoint(TRUNCATE)"));
}

Result<RetentionCounts> run_retention(Guarded<Database>& database) {
    auto counts = database.with([](Database& db) { return db.apply_retention(); });
    if (!counts) return counts;
    if (auto converted = database.with([](Database& db) { return db.convert_to_incremental_vacuum(); }); !converted)
        return fail(std::move(converted.error()));
    // Other users of the lock get their turn between the steps. A step that
    // frees nothing (a file still without incremental vacuum) ends them.
    std::optional<std::uint64_t> before;
    for (;;) {
        auto left = database.with([](Database& db) { return db.release_free_pages(kFreePagesPerStep); });
        if (!left) return fail(std::move(left.error()));
        if (*left == 0 || (before && *left >= *before)) break;
        before = *left;
    }
    if (auto truncated = database.with([](Database& db) { return db.truncate_wal(); }); !truncated)
        return fail(std::move(truncated.error()));
    return counts;
}

}  // namespace zelmorant::db
