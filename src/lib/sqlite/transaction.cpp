/*
 * Scopes a transaction or savepoint so that leaving without an explicit end undoes the work. A
 * non-null conn_ means the scope is still open. Ending it clears the pointer first, so the
 * destructor does not act again.
 */
#include "lib/sqlite/transaction.hpp"

#include <utility>

#include "lib/sqlite/connection.hpp"

namespace zelmorant::sqlite {

Result<Transaction> Transaction::begin(Connection& conn) {
    // IMMEDIATE takes the write lock now, so a busy database fails here rather than at the first
    // write.
    if (auto ok = conn.execute_batch("BEGIN IMMEDIATE"); !ok) return fail(std::move(ok.error()));
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
    // SQLite may already have rolled back after an error, and a second ROLLBACK would fail.
    if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

Status Transaction::commit() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr || !conn->in_transaction()) return fail("transaction already rolled back");
    if (auto ok = conn->execute_batch("COMMIT"); !ok) {
        // A COMMIT refused as busy leaves the transaction open.
        if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
        return ok;
    }
    return {};
}

Result<Savepoint> Savepoint::open(Connection& conn, std::string_view name) {
    // The name is a literal of the program, never outside input.
    std::string owned(name);
    if (auto ok = conn.execute_batch("SAVEPOINT " + owned); !ok) return fail(std::move(ok.error()));
    return Savepoint(conn, std::move(owned));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}

Savepoint::~Savepoint() {
    (void)rollback();
}

Status Savepoint::release() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return fail("savepoint already ended");
    return conn->execute_batch("RELEASE " + name_);
}

Status Savepoint::rollback() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return {};
    if (!conn->in_transaction()) return fail("transaction already rolled back");
    if (auto ok = conn->execute_batch("ROLLBACK TO " + name_); !ok) return ok;
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack; RELEASE removes it.
    return conn->execute_batch("RELEASE " + name_);
}

}  // namespace zelmorant::sqlite
