#pragma once

// Row-query helpers shared by the Database operations.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "lib/sqlite/connection.hpp"
#include "lib/sqlite/transaction.hpp"

namespace zelmorant::db::detail {

// Every row of `sql` mapped by `map` (Statement& -> Result<T>); the first row
// that does not map fails the whole query.
template <class T, class Map, class... Args>
Result<std::vector<T>> query_all(sqlite::Connection& conn, std::string_view sql, Map&& map, const Args&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
    std::vector<T> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto row = map(*stmt);
        if (!row) return fail(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

// The first row of `sql` mapped by `map`, or none.
template <class T, class Map, class... Args>
Result<std::optional<T>> query_one(sqlite::Connection& conn, std::string_view sql, Map&& map, const Args&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<T>();
    auto row = map(*stmt);
    if (!row) return fail(std::move(row.error()));
    return std::optional<T>(std::move(*row));
}

// A single-column value of the first row, or none.
template <class T, class... Args>
Result<std::optional<T>> query_value(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
    return query_one<T>(
        conn, sql, [](const sqlite::Statement& s) { return s.get<T>(0); }, args...);
}

// Runs `body` (-> Result<T> or Status) in one write transaction: committed
// when it succeeds, rolled back when it fails.
template <class Body>
auto in_transaction(sqlite::Connection& conn, Body&& body) -> decltype(body()) {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto result = body();
    if (!result) return result;
    if (auto ok = tx->commit(); !ok) return fail(std::move(ok.error()));
    return result;
}

template <class T>
Status as_status(Result<T> r) {
    if (!r) return fail(std::move(r.error()));
    return {};
}

}  // namespace zelmorant::db::detail
