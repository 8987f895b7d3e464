/*
 * Owns one SQLite handle and turns SQLite's result codes into Result and Status errors. Raw
 * batches go straight through sqlite3_exec, while prepare() hands out a Statement that finalizes
 * itself. prepare_cached() lends statements from the connection's cache instead, and they return
 * there on release. A lent statement holds a plain pointer to that cache, so it must be gone
 * before the connection closes or is assigned over.
 */
#include "lib/sqlite/connection.hpp"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "lib/sqlite/error.hpp"

namespace zelmorant::sqlite {

// The header repeats these numbers to do without sqlite3.h; a mismatch stops the build here.
static_assert(Connection::kReadOnly == SQLITE_OPEN_READONLY);
static_assert(Connection::kReadWrite == SQLITE_OPEN_READWRITE);
static_assert(Connection::kCreate == SQLITE_OPEN_CREATE);
static_assert(Connection::kUri == SQLITE_OPEN_URI);
static_assert(Connection::kNoMutex == SQLITE_OPEN_NOMUTEX);

namespace {

// True when `rest` holds only blanks and SQL comments.
bool only_blanks_and_comments(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        // isspace is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        auto c = static_cast<unsigned char>(rest[i]);
        if (std::isspace(c) != 0 || c == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            std::size_t end = rest.find('\n', i);
            // An unclosed comment runs to the end of the text, as in SQLite's own parser.
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            std::size_t end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// The source is left with neither handle nor cache, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old handle and its kept statements must go before the members are overwritten, or
        // they would leak.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    cache_.reset();  // finalizes the kept statements first
    // Closing a null handle does nothing, which covers default-constructed and moved-from
    // connections.
    sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(std::string_view path, int flags) {
    // c_str() would end at the NUL and open a different, shorter path.
    if (path.find('\0') != std::string_view::npos) return fail("database path contains a NUL character");
    std::string owned(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
    Connection conn(db);  // closes the handle on every path below
    // SQLite usually returns a handle even when opening fails; the message is read from it before
    // conn closes it.
    if (rc != SQLITE_OK) return fail(last_error(db, rc));
    sqlite3_extended_result_codes(db, 1);
    return conn;
}

Status Connection::set_busy_timeout(int milliseconds) {
    // Zero or a negative value turns waiting off, so a locked database fails at once.
    int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return fail(last_error(db_, rc));
    return {};
}

Status Connection::execute_batch(std::string_view sql) {
    std::string owned(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The text is copied before it is freed; SQLite may leave it null, for example when memory
        // runs out.
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        int code = sqlite3_extended_errcode(db_);
        // The low byte is the primary code: 2067 & 0xff is 19, so 2067 refines an rc of 19 and is
        // kept. A code from another failure gives way to rc.
        if ((code & 0xff) != (rc & 0xff)) code = rc;
        return fail(Error::with_payload(std::move(text), SqliteError{code}));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    // Takes ownership before the checks, so the refusal of a second statement below also finalizes
    // this one.
    Statement owned(db_, stmt);
    if (rc != SQLITE_OK) return fail(last_error(db_, rc));
    if (stmt == nullptr) return fail("empty SQL statement");
    // The tail starts after the first statement's semicolon: "SELECT 1; -- x" leaves " -- x" and
    // passes, "SELECT 1; SELECT 2" is refused.
    std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (!only_blanks_and_comments(rest)) return fail("more than one SQL statement");
    return owned;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (cache_)
        if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, cache_.get());
    auto fresh = prepare(sql);
    if (!fresh || !cache_) return fresh;
    // Lend the new statement out of the cache from now on.
    sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
    // fresh no longer holds the handle, so its destructor cannot finalize what is returned here.
    return Statement(db_, stmt, cache_.get());
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
    // Unlike changes(), this includes rows changed by triggers and foreign key actions.
    return sqlite3_total_changes64(db_);
}

bool Connection::in_transaction() const {
    // SQLite returns to autocommit when it rolls back by itself after some errors, so this also
    // tells whether a transaction survived a failure.
    return sqlite3_get_autocommit(db_) == 0;
}

Connection::Memory Connection::memory() const {
    const auto current = [&](int op) {
        int now = 0;
        int highest = 0;
        // The last argument 0 leaves SQLite's high-water marks alone, so reading has no side
        // effect.
        sqlite3_db_status(db_, op, &now, &highest, 0);
        return static_cast<std::int64_t>(now);
    };
    Memory m;
    m.page_cache = current(SQLITE_DBSTATUS_CACHE_USED);
    m.schema = current(SQLITE_DBSTATUS_SCHEMA_USED);
    m.statements = current(SQLITE_DBSTATUS_STMT_USED);
    // In slots; each slot's size is the connection's configured one.
    m.lookaside = current(SQLITE_DBSTATUS_LOOKASIDE_USED);
    // Counts idle statements only; those lent out have left the cache.
    m.kept_statements = cache_ ? cache_->size() : 0;
    return m;
}

GlobalMemory global_memory() {
    const auto current = [](int op) {
        sqlite3_int64 now = 0;
        sqlite3_int64 highest = 0;
        sqlite3_status64(op, &now, &highest, 0);
        return std::pair<std::int64_t, std::int64_t>{now, highest};
    };
    GlobalMemory g;
    g.used = sqlite3_memory_used();
    g.highest = sqlite3_memory_highwater(0);
    g.allocations = current(SQLITE_STATUS_MALLOC_COUNT).first;
    g.page_cache_overflow = current(SQLITE_STATUS_PAGECACHE_OVERFLOW).first;
    return g;
}

}  // namespace zelmorant::sqlite
