/*
 * Keeps one temporary database file reachable in two ways: through a locked connection, the test's
 * own until use_lock swaps in another, and through short-lived connections opened per call. The
 * second way still works after poison() has broken the lock. The rows and settings a test prepares
 * go to that file, printer keys to the installed key store, which StationFixture puts in place for
 * the test and replaces again at the end.
 */
#include "support/station/station_fixture.hpp"

#include <stdexcept>

#include "credentials/credentials.hpp"
#include "lib/sqlite/connection.hpp"

namespace zelmorant::testing {
namespace {

// A plain connection to the file: no schema steps run on opening it, so a
// test can take the schema apart.
sqlite::Connection plain_connection(const std::filesystem::path& path) {
    auto conn = sqlite::Connection::open(path.string(), sqlite::Connection::kReadWrite);
    if (!conn) throw std::runtime_error(conn.error().chain_text());
    // The station's own connection may be writing to the same file; SQLite then waits up to 5000
    // ms for its lock instead of failing at once.
    if (auto ok = conn->set_busy_timeout(5000); !ok) throw std::runtime_error(ok.error().chain_text());
    return std::move(*conn);
}

}  // namespace

StationDatabase::StationDatabase() {
    own_.emplace(open());
    lock_ = &*own_;
}

void StationDatabase::use_lock(Guarded<db::Database>& shared) {
    // The pointer moves first, so it does not point into own_ when that is destroyed. The caller
    // keeps shared alive for as long as this object uses it.
    lock_ = &shared;
    own_.reset();
}

void StationDatabase::poison() {
    (void)lock().with([](db::Database&) -> int { throw std::runtime_error("holder failed"); });
}

db::Database StationDatabase::open() const {
    auto d = db::Database::open(db_path());
    if (!d) throw std::runtime_error(d.error().chain_text());
    return std::move(*d);
}

void StationDatabase::exec(const std::string& sql) const {
    auto r = plain_connection(db_path()).execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message() << " in " << sql;
}

void StationDatabase::set_settings(std::initializer_list<std::pair<const char*, const char*>> settings) {
    // The lock is held once for the whole list, and a setting that fails is reported without
    // stopping those after it.
    with([&](db::Database& d) {
        for (const auto& [key, value] : settings) {
            auto r = d.set_setting(key, value);
            EXPECT_TRUE(r.has_value()) << key << ": " << (r ? "" : r.error().message());
        }
    });
}

void StationDatabase::add_printer(const PrinterSpec& p) const {
    // Adapter id "7" gives "p-7"; with neither id set it is just "p-".
    const std::string id = p.id.empty() ? "p-" + p.adapter_id.value_or("") : p.id;
    // An empty created_at is bound as null, so coalesce falls back to the current time.
    auto r = plain_connection(db_path()).execute(
        "INSERT INTO printer(id,physical_id,adapter_id,name,connection,endpoint,availability,created_at,usb_uri) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,coalesce(?8,datetime('now')),?9)",
        id, p.physical_id.empty() ? id : p.physical_id, p.adapter_id, p.name.empty() ? id : p.name, p.connection,
        p.endpoint, p.availability, p.created_at.empty() ? std::nullopt : std::optional<std::string>(p.created_at),
        p.usb_uri);
    ASSERT_TRUE(r.has_value()) << r.error().message() << " adding " << id;
    if (p.adapter_key) {
        ASSERT_TRUE(p.adapter_id) << "a key for a printer without an adapter id";
        auto k = credentials::set_blocking("adapter:" + *p.adapter_id, *p.adapter_key);
        ASSERT_TRUE(k.has_value()) << k.error().message();
    }
}

void StationDatabase::add_usb_printer(const std::string& adapter_id, const std::string& queue,
                                      const std::optional<std::string>& uri, const std::string& owner,
                                      const std::string& name) const {
    auto r = inspector().insert_usb_printer_with_metadata("p-" + adapter_id, adapter_id, name, uri, queue, owner);
    ASSERT_TRUE(r.has_value()) << r.error().message();
}

std::vector<StationDatabase::UsbCleanupRow> StationDatabase::cleanups() const {
    // Held in a variable so the connection outlives the statement that reads from it.
    auto d = inspector();
    auto stmt =
        d.connection().prepare("SELECT queue_name,usb_uri,pending,updated_at FROM usb_cleanup ORDER BY queue_name");
    if (!stmt) throw std::runtime_error(stmt.error().message());
    std::vector<UsbCleanupRow> rows;
    while (*stmt->step()) rows.push_back({*stmt->text(0), *stmt->optional_text(1), *stmt->int64(2), *stmt->text(3)});
    return rows;
}

std::optional<db::PrinterRow> StationDatabase::printer(const std::string& adapter_id) const {
    auto p = inspector().printer_by_adapter(adapter_id);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    // A missing printer and a failed lookup both give nullopt, but the failure also fails the
    // test.
    return p ? *p : std::nullopt;
}

StationFixture::StationFixture() {
    // store_ is already built here, as members are initialized before the constructor body.
    credentials::install_store(store_);
    credentials::reset_warning_time();
}

StationFixture::~StationFixture() {
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
}

void StationFixture::set_key(const std::string& account, const std::string& value) {
    auto r = credentials::set_blocking(account, value);
    ASSERT_TRUE(r.has_value()) << r.error().message();
}

std::optional<std::string> StationFixture::key(const std::string& account) {
    auto k = credentials::get_optional_blocking(account);
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message());
    return k ? *k : std::nullopt;
}

}  // namespace zelmorant::testing
