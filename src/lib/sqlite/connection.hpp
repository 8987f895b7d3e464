#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "lib/sqlite/statement.hpp"
#include "lib/sqlite/statement_cache.hpp"

struct sqlite3;

namespace zelmorant::sqlite {

// One SQLite connection, closed when it goes out of scope. Not thread-safe:
// the owner serialises all use (connections are opened without SQLite's own
// mutex).
class Connection {
public:
    // Open flags, as SQLite defines them.
    enum Flags : int {
        kReadOnly = 0x00000001,
        kReadWrite = 0x00000002,
        kCreate = 0x00000004,
        kUri = 0x00000040,
        kNoMutex = 0x00008000,
    };

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens `path` with `flags` (a combination of Flags) and turns extended
    // result codes on. A path with a NUL character is refused.
    static Result<Connection> open(std::string_view path, int flags);

    Status set_busy_timeout(int milliseconds);

    // Runs several statements separated by ';', in order, each in its own
    // implicit transaction; the first failing one ends the batch with its
    // error and the ones before it stay done.
    Status execute_batch(std::string_view sql);

    // Prepares exactly one statement; trailing text other than blanks and
    // comments is refused.
    Result<Statement> prepare(std::string_view sql);
    // The same, reusing a statement prepared earlier for the same text; it
    // returns to the connection's cache, reset and unbound, when it goes out
    // of scope.
    Result<Statement> prepare_cached(std::string_view sql);

    // Prepares one statement (cached), binds the arguments to ?1, ?2, ...,
    // runs it to its end and returns the number of rows it changed.
    template <class... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare_cached(sql);
        if (!stmt) return tl::unexpected(std::move(stmt.error()));
        if (auto b = stmt->bind_all(args...); !b) return tl::unexpected(std::move(b.error()));
        const std::int64_t before = total_changes();
        if (auto r = stmt->run(); !r) return tl::unexpected(std::move(r.error()));
        // changes() keeps the count of an earlier statement when this one
        // changed nothing (a query, a DDL statement).
        return total_changes() == before ? 0 : changes();
    }

    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Rows changed since the connection was opened.
    std::int64_t total_changes() const;

    // True while a transaction is open (outside SQLite's autocommit mode).
    bool in_transaction() const;

    // What the connection holds in memory now, in bytes, as SQLite counts it.
    struct Memory {
        std::int64_t page_cache = 0;  // pages kept in its page caches
        std::int64_t schema = 0;      // the parsed schema
        std::int64_t statements = 0;  // every prepared statement, kept or in use
        std::int64_t lookaside = 0;   // lookaside slots in use
        std::size_t kept_statements = 0;
    };
    Memory memory() const;

    explicit operator bool() const { return db_ != nullptr; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();

    sqlite3* db_ = nullptr;
    // Its own allocation, so lent statements keep their way back when the
    // connection is moved.
    std::unique_ptr<StatementCache> cache_ = std::make_unique<StatementCache>();
};

// What SQLite holds through its allocator in the whole process, in bytes.
struct GlobalMemory {
    std::int64_t used = 0;
    std::int64_t highest = 0;
    std::int64_t allocations = 0;          // outstanding
    std::int64_t page_cache_overflow = 0;  // pages from the general allocator
};
GlobalMemory global_memory();

}  // namespace zelmorant::sqlite
