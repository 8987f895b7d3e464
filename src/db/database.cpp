#include "db/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/uuid.hpp"
#include "config/config.hpp"
#include "db/query.hpp"
#include "db/schema.hpp"
#include "lib/posix/unique_fd.hpp"

namespace zelmorant::db {

namespace {

constexpr const char* kOpenContext = "open station database";

// Creates a missing database file with mode 0600 before SQLite opens it, so
// the file and its WAL companions (which take the file's mode) are private.
// Returns true when this call created the file. Any failure is left to
// SQLite's open, which reports it in its own words.
bool precreate_private_file(const std::string& path) {
    if (path.starts_with("file:")) return false;  // URI names are SQLite's to resolve
    // O_EXCL makes the call fail on an existing file, so a valid descriptor proves that this call
    // created it. The descriptor is closed on return, before SQLite opens the same path.
    const posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd.valid();
}

}  // namespace

// Flipping bits of the first byte keeps the event id different from the delivery id: 0x12 becomes
// 0xB7. Bytes 6 and 8 then get the version 4 and variant bits, so 0x7C becomes 0x4C and 0x15
// becomes 0x95. Text that is no UUID gets a new random id on each call, so a repeat is not
// recognised.
std::string recovery_event_id(std::string_view delivery_id) {
    auto parsed = Uuid::parse(delivery_id);
    if (!parsed) return new_uuid_text();
    Uuid::Bytes b = parsed->bytes();
    b[0] ^= 0xA5;
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b).to_string();
}

Result<Database> Database::open(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The path is passed on through c_str(), which would end at the NUL and name a different file.
    if (text.find('\0') != std::string::npos)
        return fail(Error("database path contains a NUL character").context(kOpenContext));

    bool created = precreate_private_file(text);
    auto conn = sqlite::Connection::open(text, sqlite::Connection::kReadWrite | sqlite::Connection::kCreate |
                                                   sqlite::Connection::kUri | sqlite::Connection::kNoMutex);
    if (!conn) {
        // Removes only the empty file made above; a database that existed before a failed open
        // stays.
        if (created) ::unlink(text.c_str());
        return fail(std::move(conn.error()).context(kOpenContext));
    }
    // Statements wait up to five seconds for another connection's lock before they fail as busy.
    if (auto ok = conn->set_busy_timeout(5000); !ok) return fail(std::move(ok.error()).context(kOpenContext));

    Database db(std::move(*conn));
    // A new file returns its free pages on request (only possible before
    // its first page is written, which the WAL switch does); an earlier
    // version's file is converted by the retention pass.
    if (created)
        if (auto ok = db.conn_.execute_batch("PRAGMA auto_vacuum = INCREMENTAL"); !ok) return fail(ok.error());
    if (auto ok = db.conn_.execute_batch("PRAGMA journal_mode = WAL"); !ok) return fail(ok.error());
    // WAL mode is stored in the file, but this limit and the foreign key setting belong to the
    // connection and must be set at every open.
    if (auto ok = db.conn_.execute_batch("PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit)); !ok)
        return fail(ok.error());
    // Printers are removed once no unfinished job names them; finished job
    // rows stay behind, so the REFERENCES clause must not be enforced.
    if (auto ok = db.conn_.execute_batch("PRAGMA foreign_keys = OFF"); !ok) return fail(ok.error());
    if (auto ok = db.conn_.execute_batch(schema::kCreateBatch); !ok) return fail(ok.error());
    if (auto ok = db.migrate(); !ok) return fail(ok.error());
    // Runs before the Database is handed out, so no 'printing' row can belong to work started
    // through it.
    if (auto ok = db.recover_interrupted_jobs(); !ok) return fail(ok.error());
    return db;
}

// Adds the column only if the table lacks it. With table "printer", column "c" and definition
// "TEXT" it runs "ALTER TABLE printer ADD COLUMN c TEXT". Names in an ALTER cannot be bound as
// parameters, hence the concatenation. A missing table also yields no probe row, and the ALTER
// then fails.
Status Database::ensure_column(std::string_view table, std::string_view column, std::string_view definition) {
    // Identifiers come only from schema::kColumnMigrations, never from input.
    std::string probe = "SELECT 1 FROM pragma_table_info('";
    probe.append(table).append("') WHERE name=?1");
    auto found = detail::query_value<std::int64_t>(conn_, probe, column);
    if (!found) return fail(std::move(found.error()));
    // Tests whether a row came back, not the value in it.
    if (*found) return {};
    std::string alter = "ALTER TABLE ";
    alter.append(table).append(" ADD COLUMN ").append(column).append(" ").append(definition);
    return detail::as_status(conn_.execute(alter));
}

// Columns come before indexes, since an index cannot be created on a column that is not there yet.
// No transaction surrounds the steps: a run that stops halfway keeps what it did, and the next
// open continues from there.
Status Database::migrate() {
    for (const auto& m : schema::kColumnMigrations) {
        if (auto ok = ensure_column(m.table, m.column, m.definition); !ok) return ok;
    }
    if (auto ok = detail::as_status(conn_.execute(schema::kCreatePendingAuditIndex)); !ok) return ok;
    auto stale = detail::query_value<std::int64_t>(conn_, schema::kStaleClaimIndexProbe);
    if (!stale) return fail(std::move(stale.error()));
    // The drop has to precede the loop below, which creates the claim index again.
    if (*stale)
        if (auto ok = detail::as_status(conn_.execute(schema::kDropClaimIndex)); !ok) return ok;
    for (auto sql : {schema::kCreateClaimIndex, schema::kCreateDueAuditIndex, schema::kCreateRetentionIndex,
                     schema::kCreateSyncedIndex})
        if (auto ok = detail::as_status(conn_.execute(sql)); !ok) return ok;

    auto fallback = detail::query_value<std::int64_t>(
        conn_, "SELECT 1 FROM pragma_table_info('bluetooth_selection') WHERE name='fallback_endpoint'");
    if (!fallback) return fail(std::move(fallback.error()));
    if (!*fallback) {
        // The column has no default, so existing rows read as NULL, an absent fallback.
        auto added = conn_.execute("ALTER TABLE bluetooth_selection ADD COLUMN fallback_endpoint TEXT");
        if (!added) return fail(std::move(added.error()));
    }
    const auto& rp = schema::kRequiresPairing;
    return ensure_column(rp.table, rp.column, rp.definition);
}

// Nobody can tell whether an interrupted job reached the paper, so it becomes 'uncertain' rather
// than claimable again.
Status Database::recover_interrupted_jobs() {
    auto station_id = detail::query_value<std::string>(conn_, "SELECT value FROM setting WHERE key='station_id'");
    if (!station_id) return fail(std::move(station_id.error()));

    struct Interrupted {
        std::string delivery_id;
        std::optional<std::string> adapter_id;
    };
    // All rows are collected before the loop changes the table they come from. The inner join
    // relies on an unfinished job's printer still being there; a job without one is not selected.
    auto jobs =
        detail::query_all<Interrupted>(conn_,
                                       "SELECT job.delivery_id, printer.adapter_id FROM print_job AS job "
                                       "JOIN printer ON printer.id = job.printer_id WHERE job.state = 'printing'",
                                       [](const sqlite::Statement& s) -> Result<Interrupted> {
                                           auto id = s.text(0);
                                           if (!id) return fail(std::move(id.error()));
                                           auto adapter = s.optional_text(1);
                                           if (!adapter) return fail(std::move(adapter.error()));
                                           return Interrupted{std::move(*id), std::move(*adapter)};
                                       });
    if (!jobs) return fail(std::move(jobs.error()));

    const std::string payload = json::dump(json::Json{{"outcome", "recovered_after_restart"}});
    for (const auto& job : *jobs) {
        // A printer without an adapter id gets no event, but its job is still marked below.
        if (job.adapter_id) {
            // The event is queued before the state changes. If the process stops in between, the
            // job is still 'printing' and is found again at the next start; for a UUID delivery id
            // the event id is then the same and the conflict clause skips the second insert. A
            // station id not yet set is stored as NULL.
            auto queued = conn_.execute(
                "INSERT INTO audit_queue(event_id,adapter_id,delivery_id,event_type,payload,"
                "occurred_at,source,state,stage,attempt,error_code,certainty,station_version,"
                "station_id) VALUES (?1,?2,?3,'delivery.uncertain',?4,datetime('now'),'station',"
                "'uncertain','recovery',1,'station_restart','uncertain',?5,?6) "
                "ON CONFLICT(event_id) DO NOTHING",
                recovery_event_id(job.delivery_id), *job.adapter_id, job.delivery_id, payload, config::kVersion,
                *station_id);
            if (!queued) return fail(std::move(queued.error()));
        }
        auto marked = conn_.execute(
            "UPDATE print_job SET state='uncertain',updated_at=datetime('now') "
            "WHERE delivery_id=?1 AND state='printing'",
            job.delivery_id);
        if (!marked) return fail(std::move(marked.error()));
    }
    return {};
}

// An unknown key is an empty optional, not an error, and differs from a stored empty string.
Result<std::optional<std::string>> Database::setting(std::string_view key) {
    return detail::query_value<std::string>(conn_, "SELECT value FROM setting WHERE key = ?1", key);
}

Status Database::set_setting(std::string_view key, std::string_view value) {
    return detail::as_status(
        conn_.execute("INSERT INTO setting(key,value) VALUES (?1,?2) "
                      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                      key, value));
}

// Deleting a key that is not there succeeds, because the row count is dropped.
Status Database::delete_setting(std::string_view key) {
    return detail::as_status(conn_.execute("DELETE FROM setting WHERE key=?1", key));
}

// The first call for an id inserts one row and returns true; a repeat inserts none, returns false
// and leaves the recorded state as it was.
Result<bool> Database::record_station_command(std::string_view command_id) {
    auto n = conn_.execute(
        "INSERT OR IGNORE INTO station_command(command_id,state,updated_at) "
        "VALUES (?1,'processing',datetime('now'))",
        command_id);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// An id without a record changes no row and still counts as success.
Status Database::set_station_command_state(std::string_view command_id, std::string_view state) {
    return detail::as_status(conn_.execute(
        "UPDATE station_command SET state=?2,updated_at=datetime('now') WHERE command_id=?1", command_id, state));
}

// The setting table is left out, so values such as station_id survive. A failing delete undoes the
// ones before it.
Status Database::clear_station_tables() {
    return detail::in_transaction(conn_, [&]() -> Status {
        return conn_.execute_batch(
            "DELETE FROM print_job;"
            "DELETE FROM audit_queue;"
            "DELETE FROM station_command;"
            "DELETE FROM bluetooth_selection;"
            "DELETE FROM usb_selection;"
            "DELETE FROM usb_cleanup;"
            "DELETE FROM printer;");
    });
}

}  // namespace zelmorant::db
