#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "lib/sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::db::test {

// First column of the first row of `sql`, read as T; fails the test when the
// query fails or yields no row.
template <class T>
T scalar(sqlite::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message()) << " in " << sql;
    if (!stmt) return T{};
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << "no row for " << sql;
    if (!row || !*row) return T{};
    auto v = stmt->get<T>(0);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? *v : T{};
}

inline void exec(sqlite::Connection& conn, std::string_view sql) {
    auto ok = conn.execute_batch(sql);
    ASSERT_TRUE(ok) << ok.error().message() << " in " << sql;
}

// Every schema object as "type|name|tbl_name|sql" lines, sorted by name.
inline std::vector<std::string> schema_objects(sqlite::Connection& conn) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(
        "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') "
        "FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
}

inline std::vector<std::string> column_names(sqlite::Connection& conn, std::string_view table) {
    std::vector<std::string> out;
    auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(stmt && stmt->bind_all(table));
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
}

// A fresh temp directory with "station.sqlite" in it.
class DbTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir_ / "station.sqlite"; }

    Database open_db() {
        auto db = Database::open(path());
        EXPECT_TRUE(db) << (db ? "" : db.error().chain_text());
        if (!db) throw std::runtime_error("open failed");
        return std::move(*db);
    }

    // A raw connection to the same file, for fixtures and inspection.
    sqlite::Connection raw() {
        auto conn =
            sqlite::Connection::open(path().string(), sqlite::Connection::kReadWrite | sqlite::Connection::kCreate);
        EXPECT_TRUE(conn);
        return std::move(*conn);
    }

    testing::TempDir dir_;
};

}  // namespace zelmorant::db::test
