// After the retention pass the files follow the data: the main file has no
// free pages, the WAL is empty, and a large write leaves a WAL no larger
// than its limit once it starts over. An earlier version's file is
// converted once, keeping every row, also when the process dies mid-pass.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/db_fixture.hpp"
#include "support/station/station_fixture.hpp"

namespace zelmorant::db {
namespace {

using test::scalar;
using testing::StationDatabase;

std::uintmax_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

std::uintmax_t wal_size(const std::filesystem::path& db) {
    return size_of(db.string() + "-wal");
}

std::int64_t pragma(Database& d, const std::string& name) {
    return scalar<std::int64_t>(d.connection(), "PRAGMA " + name);
}

AuditQueueRow accepted_event(std::string_view delivery_id) {
    return AuditQueueRow{.event_id = "e-" + std::string(delivery_id),
                         .adapter_id = "ad-1",
                         .delivery_id = std::string(delivery_id),
                         .event_type = "delivery.accepted",
                         .payload = "{}",
                         .occurred_at = "2025-03-05T20:07:00+00:00",
                         .stage = "queue"};
}

std::string delivery_id(const std::string& prefix, int i) {
    return prefix + std::to_string(10000 + i);
}

// `jobs` deliveries of one fetch, accepted in one step as the cycle does,
// with payloads of `payload_bytes`; the first `finished` of them printed
// and their events synced.
void fill(Database& d, const std::string& prefix, int jobs, int finished, std::size_t payload_bytes) {
    std::vector<std::string> ids;
    std::vector<json::Json> payloads;
    for (int i = 0; i < jobs; ++i) {
        ids.push_back(delivery_id(prefix, i));
        payloads.push_back({{"logo", std::string(payload_bytes, static_cast<char>('a' + i % 26))}});
    }
    std::vector<ListedDelivery> listed;
    for (int i = 0; i < jobs; ++i) listed.push_back({ids[i], payloads[i]});
    auto n = d.accept_deliveries("p1", listed,
                                 [](std::string_view id) -> Result<AuditQueueRow> { return accepted_event(id); });
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, static_cast<std::uint32_t>(jobs));
    std::vector<std::string> synced;
    for (int i = 0; i < finished; ++i) synced.push_back("e-" + ids[i]);
    // One statement for all, as job steps would leave them.
    ASSERT_TRUE(d.connection().execute(
        "UPDATE print_job SET state='printed',transmission_started=1 WHERE delivery_id LIKE ?1 || '%' "
        "AND delivery_id < ?2",
        prefix, delivery_id(prefix, finished)));
    ASSERT_TRUE(d.record_audit_results(synced, {}));
}

// Every job as "rowid delivery_id state payload-length", in rowid order.
std::vector<std::string> jobs_of(Database& d) {
    std::vector<std::string> out;
    auto s = d.connection().prepare(
        "SELECT rowid || ' ' || delivery_id || ' ' || state || ' ' || length(payload) FROM print_job ORDER BY rowid");
    EXPECT_TRUE(s);
    while (s && *s->step()) out.push_back(*s->text(0));
    return out;
}

// The smallest file that holds the same data: a compacted copy.
std::uintmax_t compacted_size(Database& d, const std::filesystem::path& copy) {
    auto made = d.connection().execute_batch("VACUUM INTO '" + copy.string() + "'");
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return size_of(copy);
}

struct FootprintCase {
    const char* name;
    int jobs;
    std::size_t payload_bytes;
};

class FootprintTest : public ::testing::TestWithParam<FootprintCase> {};

TEST_P(FootprintTest, RetentionLeavesNoFreePagesAndAnEmptyWal) {
    const auto& c = GetParam();
    StationDatabase station;
    station.add_printer({.id = "p1", .adapter_id = "ad-1"});
    station.with([&](Database& d) { fill(d, "d", c.jobs, c.jobs - 1, c.payload_bytes); });
    const auto filled = size_of(station.db_path()) + wal_size(station.db_path());

    auto counts = run_retention(station.lock());
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->payloads_cleared, static_cast<std::uint64_t>(c.jobs - 1));

    station.with([&](Database& d) {
        EXPECT_EQ(pragma(d, "freelist_count"), 0);
        const auto main = size_of(station.db_path());
        EXPECT_EQ(main, static_cast<std::uintmax_t>(pragma(d, "page_count") * pragma(d, "page_size")));
        EXPECT_EQ(wal_size(station.db_path()), 0u);
        // The main file is the data's size (the pointer-map pages of
        // incremental vacuum aside), far below what the filled files took.
        const auto compacted = compacted_size(d, station.data_dir() / "compacted.sqlite");
        EXPECT_LE(main, compacted + compacted / 10 + 16 * 1024) << main << " vs " << compacted;
        EXPECT_LT(main * 4, filled) << main << " vs " << filled;
        // Every job is kept; only the finished ones lost their payload.
        auto jobs = jobs_of(d);
        ASSERT_EQ(jobs.size(), static_cast<std::size_t>(c.jobs));
        EXPECT_EQ(scalar<std::int64_t>(d.connection(), "SELECT COUNT(*) FROM print_job WHERE payload=''"), c.jobs - 1);
        EXPECT_EQ(scalar<std::int64_t>(d.connection(), "SELECT length(payload) FROM print_job WHERE state='accepted'"),
                  static_cast<std::int64_t>(c.payload_bytes + 11));  // {"logo":"..."}
        EXPECT_EQ(scalar<std::string>(d.connection(), "PRAGMA integrity_check"), "ok");
    });
}

INSTANTIATE_TEST_SUITE_P(Payloads, FootprintTest,
                         ::testing::Values(FootprintCase{"tickets", 2000, 700},
                                           FootprintCase{"logo_invoices", 40, 430 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// One large write (a fetch of logo invoices) grows the WAL; the next write
// after the automatic checkpoint starts it over and cuts it to the limit.
TEST(WalLimitTest, LargeWriteLeavesTheWalAtTheLimitOnceItStartsOver) {
    StationDatabase station;
    station.add_printer({.id = "p1", .adapter_id = "ad-1"});
    station.with([&](Database& d) {
        EXPECT_EQ(pragma(d, "journal_size_limit"), kWalSizeLimit);
        fill(d, "d", 40, 0, 430 * 1024);
    });
    EXPECT_GT(wal_size(station.db_path()), 16u << 20);
    station.with([](Database& d) { ASSERT_TRUE(d.set_setting("station_id", "st-1")); });
    EXPECT_LE(wal_size(station.db_path()), static_cast<std::uintmax_t>(kWalSizeLimit));
    EXPECT_GT(wal_size(station.db_path()), 0u);
}

// A file as an earlier version made it: no incremental vacuum, free pages
// left by retention, claimable jobs whose order rests on their rowids.
void make_earlier_file(Database& d) {
    ASSERT_TRUE(d.connection().execute_batch("PRAGMA auto_vacuum = NONE; VACUUM"));
    ASSERT_EQ(pragma(d, "auto_vacuum"), 0);
    fill(d, "old-", 30, 25, 300 * 1024);
    ASSERT_TRUE(d.apply_retention());
    ASSERT_GT(pragma(d, "freelist_count"), 1000);
}

TEST(ConversionTest, EarlierFileIsConvertedOnceAtTheFirstRetention) {
    StationDatabase station;
    station.add_printer({.id = "p1", .adapter_id = "ad-1"});
    std::vector<std::string> before;
    std::optional<PrintJobRow> next;
    station.with([&](Database& d) {
        make_earlier_file(d);
        before = jobs_of(d);
        next = *d.next_claimable_job("p1", 2);
    });
    ASSERT_TRUE(next);

    // Opening the file as the station does changes nothing yet.
    Guarded<Database> reopened(station.open());
    station.use_lock(reopened);
    station.with([](Database& d) { EXPECT_EQ(pragma(d, "auto_vacuum"), 0); });

    ASSERT_TRUE(run_retention(station.lock()));
    station.with([&](Database& d) {
        EXPECT_EQ(pragma(d, "auto_vacuum"), 2);  // incremental
        EXPECT_EQ(pragma(d, "freelist_count"), 0);
        EXPECT_EQ(wal_size(station.db_path()), 0u);
        EXPECT_LT(size_of(station.db_path()), 4u << 20);
        EXPECT_EQ(jobs_of(d), before);
        EXPECT_EQ(*d.next_claimable_job("p1", 2), next);
        EXPECT_EQ(scalar<std::string>(d.connection(), "PRAGMA integrity_check"), "ok");
        // Converted once: the next pass finds nothing to convert.
        EXPECT_EQ(*d.convert_to_incremental_vacuum(), false);
    });
}

// A process killed right after a step of the pass, its work still in the
// WAL, leaves a sound file with every row; the next pass completes.
struct KillCase {
    const char* name;
    bool earlier_file;  // killed after the conversion; else after one release step
};

class KilledPassTest : public test::DbTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledPassTest, KilledPassLeavesASoundFile) {
    std::vector<std::string> before;
    std::int64_t free_before = 0;
    {
        auto d = open_db();
        ASSERT_TRUE(d.insert_wifi_printer("p1", "ad-1", "Cocina", "10.0.0.1:9100"));
        if (GetParam().earlier_file) {
            make_earlier_file(d);
        } else {
            fill(d, "d", 30, 25, 300 * 1024);
            ASSERT_TRUE(d.apply_retention());
        }
        before = jobs_of(d);
        free_before = pragma(d, "freelist_count");
        ASSERT_GT(free_before, static_cast<std::int64_t>(kFreePagesPerStep));
    }  // closed: no connection to the file is open across the fork
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto d = Database::open(path());
        if (!d) ::_exit(3);
        if (GetParam().earlier_file) {
            if (auto converted = d->convert_to_incremental_vacuum(); !converted || !*converted) ::_exit(4);
        } else if (!d->release_free_pages(kFreePagesPerStep)) {
            ::_exit(5);
        }
        ::raise(SIGKILL);
        ::_exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_GT(wal_size(path()), 0u);

    Guarded<Database> guarded(open_db());
    auto checked = guarded.with([&](Database& d) {
        EXPECT_EQ(scalar<std::string>(d.connection(), "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(pragma(d, "auto_vacuum"), 2);
        EXPECT_LT(pragma(d, "freelist_count"), free_before);  // the killed step's work stays
        EXPECT_EQ(jobs_of(d), before);
    });
    ASSERT_TRUE(checked);
    ASSERT_TRUE(run_retention(guarded));
    checked = guarded.with([&](Database& d) {
        EXPECT_EQ(pragma(d, "freelist_count"), 0);
        EXPECT_EQ(scalar<std::string>(d.connection(), "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(jobs_of(d), before);
    });
    ASSERT_TRUE(checked);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledPassTest,
                         ::testing::Values(KillCase{"after_conversion", true}, KillCase{"after_a_release_step", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmorant::db
