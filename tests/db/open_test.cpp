/*
 * Checks what Database::open does with a missing file, an older schema, a file that is not a
 * database, a path with a NUL and a directory it cannot write to. The schema tests compare table,
 * index and column names with fixed lists, then open the file again to show that a second open
 * changes nothing. Raw connections live in inner scopes, so they are closed before Database opens
 * the same file. The failure tests check the error text and that nothing was left on disk or
 * altered. Settings and moving an open Database are covered as well.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "db/db_fixture.hpp"

namespace zelmorant::db {
namespace {

using test::column_names;
using test::DbTest;
using test::exec;
using test::scalar;
using test::schema_objects;

// Both lists must stay sorted by name, because names_of sorts its result and the vectors are
// compared position by position. The migration test also walks this list to compare columns.
const std::vector<std::string> kTables = {"audit_queue", "bluetooth_selection", "print_job",   "printer",
                                          "setting",     "station_command",     "usb_cleanup", "usb_selection"};
// The four indexes of the schema and the two partial ones that keep the claim
// and the due-audit scan on an index.
const std::vector<std::string> kIndexes = {
    "audit_queue_due_idx", "audit_queue_pending_idx",     "audit_queue_synced_idx",  "bluetooth_selection_expiry_idx",
    "print_job_claim_idx", "print_job_printer_state_idx", "print_job_retention_idx", "usb_selection_expiry_idx"};

// Names starting with sqlite_ are left out because SQLite creates those itself, such as
// sqlite_sequence for AUTOINCREMENT and the automatic indexes behind UNIQUE and PRIMARY KEY.
std::vector<std::string> names_of(sqlite::Connection& conn, std::string_view type) {
    std::vector<std::string> out;
    auto stmt =
        conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    EXPECT_TRUE(stmt && stmt->bind_all(type));
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
}

// Keeps only the nine permission bits, since st_mode also carries the file type, so the result can
// be compared directly with 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(DbTest, NewFileGetsFullSchemaPrivateModeAndWal) {
    {
        auto db = open_db();
        auto& c = db.connection();
        EXPECT_EQ(names_of(c, "table"), kTables);
        EXPECT_EQ(names_of(c, "index"), kIndexes);
        EXPECT_EQ(scalar<std::string>(c, "PRAGMA journal_mode"), "wal");
        // With this at 0, SQLite does not enforce REFERENCES clauses on this connection.
        EXPECT_EQ(scalar<std::int64_t>(c, "PRAGMA foreign_keys"), 0);
        EXPECT_EQ(scalar<std::int64_t>(c, "PRAGMA auto_vacuum"), 2);  // incremental
        EXPECT_EQ(column_names(c, "printer"),
                  (std::vector<std::string>{"id", "physical_id", "adapter_id", "name", "connection", "endpoint",
                                            "branch_name", "availability", "created_at", "usb_uri", "usb_queue_owner",
                                            "usb_cleanup_pending"}));
        // The 8 base columns plus the 15 that the migration test lists for older files.
        EXPECT_EQ(column_names(c, "audit_queue").size(), 23u);
        // The write makes sure there is a -wal file to check. Its mode has to be read while the
        // database is open, because SQLite normally removes that file when the last connection
        // closes.
        ASSERT_TRUE(db.set_setting("k", "v"));
        EXPECT_EQ(mode_of(path()), 0600u);
        EXPECT_EQ(mode_of(path().string() + "-wal"), 0600u);
    }
    // Runs at once and closes its raw connection on return, so the snapshot shows the file as the
    // first open left it.
    auto before = [&] {
        auto c = raw();
        return schema_objects(c);
    }();
    auto again = open_db();
    EXPECT_EQ(schema_objects(again.connection()), before);
}

TEST_F(DbTest, SettingsReadWriteDelete) {
    auto db = open_db();
    EXPECT_EQ(*db.setting("station_id"), std::nullopt);
    ASSERT_TRUE(db.set_setting("station_id", "first"));
    ASSERT_TRUE(db.set_setting("station_id", "second"));
    EXPECT_EQ(*db.setting("station_id"), std::optional<std::string>("second"));
    // The second set_setting replaced the value instead of adding a row.
    EXPECT_EQ(scalar<std::int64_t>(db.connection(), "SELECT COUNT(*) FROM setting"), 1);
    ASSERT_TRUE(db.delete_setting("station_id"));
    EXPECT_EQ(*db.setting("station_id"), std::nullopt);
    // Deleting a key that does not exist is a success, not an error.
    EXPECT_TRUE(db.delete_setting("never_there"));
    // Keys and values are bound, never spliced into the SQL.
    ASSERT_TRUE(db.set_setting("x'); DROP TABLE setting; --", "it's"));
    EXPECT_EQ(*db.setting("x'); DROP TABLE setting; --"), std::optional<std::string>("it's"));
}

// A file as an earlier version wrote it: printer without the USB columns,
// audit_queue with its base columns only, selection tables without their
// later columns; one row in each.
void write_old_schema(sqlite::Connection& c) {
    // Column order matters here: the INSERTs without a column list follow it, and the test below
    // skips the base columns by count: 8 in audit_queue, 9 in printer, 6 in usb_selection and 7 in
    // bluetooth_selection. The job is left in 'printing' with its transmission started, so that
    // opening the file also has an interrupted job to recover.
    exec(c, R"sql(
CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE printer (id TEXT PRIMARY KEY, physical_id TEXT NOT NULL UNIQUE, adapter_id TEXT UNIQUE,
  name TEXT NOT NULL, connection TEXT NOT NULL, endpoint TEXT NOT NULL, branch_name TEXT,
  availability TEXT NOT NULL DEFAULT 'offline', created_at TEXT NOT NULL);
CREATE TABLE print_job (delivery_id TEXT PRIMARY KEY, printer_id TEXT NOT NULL REFERENCES printer(id),
  payload TEXT NOT NULL, state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  transmission_started INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE audit_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,
  adapter_id TEXT NOT NULL, delivery_id TEXT, event_type TEXT NOT NULL, payload TEXT NOT NULL,
  occurred_at TEXT NOT NULL, synced_at TEXT);
CREATE TABLE usb_selection (selection_id TEXT PRIMARY KEY, branch_id INTEGER NOT NULL,
  queue_name TEXT NOT NULL, name TEXT NOT NULL, expires_at INTEGER NOT NULL, consumed_at TEXT);
CREATE TABLE bluetooth_selection (selection_id TEXT PRIMARY KEY, branch_id INTEGER NOT NULL,
  physical_id TEXT NOT NULL, name TEXT NOT NULL, transport TEXT NOT NULL,
  expires_at INTEGER NOT NULL, consumed_at TEXT);
INSERT INTO setting VALUES ('station_id', 'st-old');
INSERT INTO printer VALUES ('p1', 'usb:queue_a', 'ad-1', 'Caja', 'usb', 'queue_a', 'Centro', 'ready',
  '2023-05-01 10:00:00');
INSERT INTO print_job VALUES ('d-old', 'p1', '{}', 'printing', 1, 1, '2023-05-01 10:00:00',
  '2023-05-01 10:00:00');
INSERT INTO audit_queue(event_id, adapter_id, delivery_id, event_type, payload, occurred_at)
  VALUES ('ev-old', 'ad-1', 'd-0', 'delivery.printed', '{"a":1}', '2023-05-01T10:00:00+00:00');
INSERT INTO usb_selection VALUES ('us-1', 7, 'queue_a', 'Caja', 4102444800000, NULL);
INSERT INTO bluetooth_selection VALUES ('bs-1', 7, 'ble:AA', 'Mini', 'ble', 4102444800000, NULL);
)sql");
}

TEST_F(DbTest, OlderFileIsMigratedInPlaceOnceAndOnlyOnce) {
    {
        auto c = raw();
        write_old_schema(c);
    }
    auto first = open_db();
    auto& c = first.connection();

    auto audit = column_names(c, "audit_queue");
    // Migration appends its columns behind the existing ones, so everything from position 8 on is
    // new, in the order it was added.
    EXPECT_EQ(std::vector<std::string>(audit.begin() + 8, audit.end()),
              (std::vector<std::string>{"correlation_id", "source", "state", "stage", "attempt", "error_code",
                                        "certainty", "bytes_sent", "adapter_version", "station_version", "station_id",
                                        "trace_id", "sync_attempts", "next_sync_at", "last_sync_error"}));
    auto printer = column_names(c, "printer");
    EXPECT_EQ(std::vector<std::string>(printer.begin() + 9, printer.end()),
              (std::vector<std::string>{"usb_uri", "usb_queue_owner", "usb_cleanup_pending"}));
    auto usb = column_names(c, "usb_selection");
    EXPECT_EQ(std::vector<std::string>(usb.begin() + 6, usb.end()),
              (std::vector<std::string>{"usb_uri", "queue_owner"}));
    auto bt = column_names(c, "bluetooth_selection");
    EXPECT_EQ(std::vector<std::string>(bt.begin() + 7, bt.end()),
              (std::vector<std::string>{"fallback_endpoint", "requires_pairing"}));
    EXPECT_EQ(names_of(c, "index"), kIndexes);

    // Defaults on the existing rows, read through the operations.
    auto events = first.pending_audit_events("ad-1", 100);
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), 2u);  // the old event and the recovery event
    // Events come back in insertion order, so the row that was already in the file precedes the
    // one written while opening it.
    const AuditQueueRow& old = (*events)[0];
    EXPECT_EQ(old.event_id, "ev-old");
    EXPECT_EQ(old.source, "station");
    EXPECT_EQ(old.stage, "audit_sync");
    EXPECT_EQ(old.attempt, 1u);
    EXPECT_EQ(old.sync_attempts, 0u);
    EXPECT_EQ(old.correlation_id, std::nullopt);
    EXPECT_EQ((*events)[1].event_type, "delivery.uncertain");
    // The value st-old exists only in the setting table, so the recovery event must have taken its
    // station id from there.
    EXPECT_EQ((*events)[1].station_id, std::optional<std::string>("st-old"));

    auto p = first.printer_by_adapter("ad-1");
    // The first check is for a database error, the second for a printer that was not found.
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->branch_name, std::optional<std::string>("Centro"));
    EXPECT_EQ((*p)->usb_uri, std::nullopt);
    EXPECT_EQ((*p)->usb_queue_owner, std::nullopt);
    EXPECT_FALSE((*p)->usb_cleanup_pending);
    // A migrated printer has no owner: none, not an error.
    auto owner = first.usb_queue_owner(std::nullopt, "queue_a");
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, std::nullopt);

    auto usb_row = first.consume_usb_selection(7, "us-1", 0);
    ASSERT_TRUE(usb_row && *usb_row);
    // A migrated selection gets the owner "user", unlike a migrated printer, whose owner stays
    // empty.
    EXPECT_EQ((*usb_row)->queue_owner, "user");
    EXPECT_EQ((*usb_row)->usb_uri, std::nullopt);
    auto bt_row = first.consume_bluetooth_selection(7, "bs-1", 0);
    ASSERT_TRUE(bt_row && *bt_row);
    EXPECT_EQ((*bt_row)->fallback_endpoint, std::nullopt);
    EXPECT_FALSE((*bt_row)->requires_pairing);

    // The interrupted job is no longer 'printing' after the open; the second event above reports
    // the same outcome.
    EXPECT_EQ(scalar<std::string>(c, "SELECT state FROM print_job WHERE delivery_id='d-old'"), "uncertain");

    auto migrated = schema_objects(c);
    first = open_db();  // the old connection is closed by the assignment
    // Asks for the connection again instead of using c, which was taken before the assignment
    // replaced the database.
    EXPECT_EQ(schema_objects(first.connection()), migrated);

    // Same set of columns as a fresh file, table by table.
    testing::TempDir fresh_dir;
    auto fresh = Database::open(fresh_dir / "station.sqlite");
    ASSERT_TRUE(fresh);
    for (const auto& table : kTables) {
        auto a = column_names(first.connection(), table);
        auto b = column_names(fresh->connection(), table);
        // Sorted because only the set of columns has to agree: migration can only append, so
        // positions may differ from a fresh file.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << table;
    }
}

TEST_F(DbTest, FileThatIsNoDatabaseFailsAtJournalModeUntouched) {
    // The file must have content, since SQLite treats an empty file as a new database. It is
    // longer than SQLite's 100-byte header and does not begin with its signature.
    const std::string junk(4096, 'x');
    {
        std::ofstream out(path(), std::ios::binary);
        out << junk;
    }
    auto db = Database::open(path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "file is not a database");
    EXPECT_EQ(db.error().chain().size(), 1u);  // no "open station database" context
    EXPECT_EQ(testing::read_file(path()), junk);
    EXPECT_FALSE(std::filesystem::exists(path().string() + "-wal"));
}

TEST_F(DbTest, PathWithNulIsRefusedBeforeAnythingIsCreated) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL and the text after it; a plain literal would end at the NUL.
    // Passed on as a C string, the path would shrink to "station", so the empty directory checked
    // below shows that no such file was made.
    auto bad = std::filesystem::path((dir_ / "station").string() + "\0.sqlite"s);
    auto db = Database::open(bad);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "open station database");
    // message() gives the outermost context, while the front of the chain holds the root cause.
    EXPECT_EQ(db.error().chain().front(), "database path contains a NUL character");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Opens the database in a directory its user cannot write. As root the test
// drops to an unprivileged user in a child process, since root ignores modes.
TEST_F(DbTest, UnwritableDirectoryFailsWithOpenContextAndWritesNothing) {
    // The child may run as another user, who needs search permission here to reach ro at all.
    // Without it the open would fail for the wrong reason.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    const auto ro = dir_ / "ro";
    std::filesystem::create_directory(ro);
    // Readable and searchable but not writable, so only creating the file can fail.
    std::filesystem::permissions(ro, std::filesystem::perms(0555));

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Assertions that fail in the child would not reach the parent's test result, so the child
    // only sends text through the pipe and the parent checks it. The child leaves with _exit,
    // which skips the fixture's destructors and exit handlers and so leaves the shared directory
    // to the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        // The group must change first, because after setuid the process no longer has the right to
        // change it. Exit code 3 means the drop failed, and the status check below then fails the
        // test.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto db = Database::open(ro / "station.sqlite");
        std::string report = db ? std::string("opened") : db.error().chain_text();
        (void)!::write(pipefd[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report;
    char buf[512];
    // The loop ends at end of file, which comes only because the parent closed its own write end
    // first. Reading before waitpid also keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, "open station database: unable to open database file");
    EXPECT_TRUE(std::filesystem::is_empty(ro));
}

TEST_F(DbTest, DatabaseMovesIntoGuardedState) {
    auto db = open_db();
    ASSERT_TRUE(db.set_setting("company_name", "Pollo Feliz"));
    // The open connection goes along with the move, so from here on only moved is used.
    Database moved = std::move(db);
    EXPECT_EQ(*moved.setting("company_name"), std::optional<std::string>("Pollo Feliz"));
}

}  // namespace
}  // namespace zelmorant::db
