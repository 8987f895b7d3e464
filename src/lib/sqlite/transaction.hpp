#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelmorant::sqlite {

class Connection;

// A write transaction (BEGIN IMMEDIATE), rolled back when it goes out of
// scope uncommitted. SQLite may already have rolled it back itself after a
// failed statement (a full disk, a trigger's RAISE(ROLLBACK)); then there is
// nothing left to undo and commit() fails.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}

    Connection* conn_ = nullptr;  // null once committed or moved from
};

// A savepoint inside a transaction: release() keeps its changes, rollback()
// undoes only them and leaves the surrounding transaction open. Going out of
// scope unreleased rolls it back.
class Savepoint {
public:
    static Result<Savepoint> open(Connection& conn, std::string_view name);

    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    Status release();
    // Fails when SQLite already ended the surrounding transaction.
    Status rollback();

private:
    Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}

    Connection* conn_ = nullptr;  // null once released, rolled back or moved from
    std::string name_;
};

}  // namespace zelmorant::sqlite
