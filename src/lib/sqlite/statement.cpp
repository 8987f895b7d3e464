/*
 * Wraps a prepared statement from binding through stepping to typed column reads. Each successful
 * bind marks its slot in bound_, and step() refuses to start a run while a slot is unmarked.
 * Column reads check index and storage class before fetching, because SQLite would otherwise
 * convert the value silently. On destruction the handle is either finalized or, if a cache lent
 * it, cleaned and given back.
 */
#include "lib/sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "lib/sqlite/error.hpp"
#include "lib/sqlite/statement_cache.hpp"

namespace zelmorant::sqlite {

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "null";
    }
}

}  // namespace

// The count is the highest parameter number, so a statement using only ?3 gets three slots and
// needs all three bound. A null handle counts as 0.
Statement::Statement(sqlite3* db, sqlite3_stmt* stmt)
    : db_(db), stmt_(stmt), bound_(static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)), false) {}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache) : Statement(db, stmt) {
    cache_ = cache;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      bound_(std::move(other.bound_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Lets go of the current statement first, or its handle would be lost.
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::exchange(other.cache_, nullptr);
        bound_ = std::move(other.bound_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    // Clearing stmt_ first makes a second release, or one on a moved-from statement, do nothing.
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    if (stmt == nullptr) return;
    if (cache_ == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    // Nothing of this use may leak into the next: no open run, no value.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // The cache may finalize the handle in this call, so it must not be used afterwards.
    std::exchange(cache_, nullptr)->give_back(stmt);
}

// As with the other binds, a statement that has been stepped needs reset() first, or SQLite
// refuses the value. The slot is marked only on success.
Status Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(last_error(db_, rc));
    mark_bound(index);
    return {};
}

Status Statement::bind_text(int index, std::string_view value) {
    // A null data pointer would bind NULL; empty text must stay text.
    const char* data = value.data() != nullptr ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call. The
    // explicit length keeps embedded NULs.
    int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(last_error(db_, rc));
    mark_bound(index);
    return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(last_error(db_, rc));
    mark_bound(index);
    return {};
}

void Statement::mark_bound(int index) {
    // Parameters count from 1 and slots from 0, so ?3 marks bound_[2].
    if (index >= 1 && static_cast<std::size_t>(index) <= bound_.size())
        bound_[static_cast<std::size_t>(index - 1)] = true;
}

Status Statement::check_bound() const {
    for (std::size_t i = 0; i < bound_.size(); ++i) {
        if (bound_[i]) continue;
        const char* name = sqlite3_bind_parameter_name(stmt_, static_cast<int>(i + 1));
        // A plain "?" has no name, so its number is shown instead, as in "?2".
        return fail("statement parameter " + (name != nullptr ? std::string(name) : "?" + std::to_string(i + 1)) +
                    " is not bound");
    }
    return {};
}

Result<bool> Statement::step() {
    // Checked before the first step only; later steps continue the same run.
    if (sqlite3_stmt_busy(stmt_) == 0)
        if (auto ok = check_bound(); !ok) return fail(std::move(ok.error()));
    // A default-constructed statement passes the check above with no slots; SQLite then answers
    // SQLITE_MISUSE, which becomes an ordinary error.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(last_error(db_, rc));
}

// Rows are discarded. The statement is not reset at the end, so call reset() before binding new
// values.
Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
    }
}

Status Statement::reset() {
    // sqlite3_reset repeats the error of a failed last step, so an error here does not mean the
    // reset failed. Values and their marks stay, and the statement can run again without
    // rebinding.
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return fail(last_error(db_, rc));
    return {};
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    // SQLite gives null for an index out of range; the number then stands in, which keeps error
    // messages usable.
    return name != nullptr ? name : std::to_string(index);
}

bool Statement::is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

Status Statement::check_index(int index) const {
    if (index < 0 || index >= column_count()) return fail("column index " + std::to_string(index) + " out of range");
    return {};
}

// Text '12' read through int64() fails here, where sqlite3_column_int64 alone would return 12.
// NULL fails too, as its type differs from the wanted one.
Status Statement::expect_type(int index, int type, const char* wanted) const {
    if (auto ok = check_index(index); !ok) return ok;
    int actual = sqlite3_column_type(stmt_, index);
    if (actual != type)
        return fail("invalid column type " + std::string(type_name(actual)) + " at index " + std::to_string(index) +
                    " (" + column_name(index) + "), expected " + wanted);
    return {};
}

// Used when narrowing: 300 read as an 8-bit integer gives "integer value 300 out of range at index
// 0 (n)" for a column n.
std::string Statement::range_message(int index, std::int64_t v) const {
    return "integer value " + std::to_string(v) + " out of range at index " + std::to_string(index) + " (" +
           column_name(index) + ")";
}

Result<std::string> Statement::text(int index) const {
    if (auto ok = expect_type(index, SQLITE_TEXT, "text"); !ok) return fail(ok.error());
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The size is asked after the text, so it is the length of the UTF-8 form just produced.
    int n = sqlite3_column_bytes(stmt_, index);
    // The type is known to be text here, so a null pointer means memory ran out, not NULL.
    if (p == nullptr) return fail(last_error(db_, SQLITE_NOMEM));
    return std::string(p, static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
    // SQLite reports an index out of range as NULL, so without this check a wrong index would read
    // as an empty optional.
    if (auto ok = check_index(index); !ok) return fail(ok.error());
    if (is_null(index)) return std::optional<std::string>();
    auto t = text(index);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::int64(int index) const {
    if (auto ok = expect_type(index, SQLITE_INTEGER, "integer"); !ok) return fail(ok.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int index) const {
    if (auto ok = check_index(index); !ok) return fail(ok.error());
    if (is_null(index)) return std::optional<std::int64_t>();
    auto v = int64(index);
    if (!v) return fail(std::move(v.error()));
    return std::optional<std::int64_t>(*v);
}

Result<bool> Statement::boolean(int index) const {
    auto v = int64(index);
    // NULL is an error here, not false.
    if (!v) return fail(std::move(v.error()));
    return *v != 0;
}

}  // namespace zelmorant::sqlite
