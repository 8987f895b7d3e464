#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::station_commands::testing {

// A real station database file behind the lock, plus a second connection to
// the same file for looking at it after the lock was broken.
class StationDb {
public:
    StationDb() : db_(open()) {}

    Guarded<db::Database>& lock() { return db_; }
    std::string path() const { return (dir_ / "station.sqlite").string(); }

    // Runs fn on the database; fails the test when the lock is broken.
    template <class F>
    auto with(F&& fn) {
        auto r = db_.with(std::forward<F>(fn));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return *r;
    }
    void exec(const std::string& sql) {
        auto r = inspector().connection().execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    void poison() {
        (void)db_.with([](db::Database&) -> int { throw 1; });
    }

    // A fresh connection to the file (readable whatever the lock's state).
    db::Database inspector() {
        auto d = db::Database::open(path());
        if (!d) throw std::runtime_error(d.error().message());
        return std::move(*d);
    }

    std::optional<db::PrinterRow> printer(const std::string& adapter_id) {
        auto d = inspector();
        auto p = d.printer_by_adapter(adapter_id);
        EXPECT_TRUE(p.has_value());
        return p ? *p : std::nullopt;
    }

    struct CleanupRow {
        std::string queue_name;
        std::optional<std::string> usb_uri;
        std::int64_t pending = 0;
        std::string updated_at;
    };
    std::vector<CleanupRow> cleanups() {
        auto d = inspector();
        auto stmt =
            d.connection().prepare("SELECT queue_name,usb_uri,pending,updated_at FROM usb_cleanup ORDER BY queue_name");
        std::vector<CleanupRow> rows;
        if (!stmt) throw std::runtime_error(stmt.error().message());
        while (*stmt->step())
            rows.push_back({*stmt->text(0), *stmt->optional_text(1), *stmt->int64(2), *stmt->text(3)});
        return rows;
    }

    void add_usb_printer(const std::string& adapter_id, const std::string& queue, const std::optional<std::string>& uri,
                         const std::string& owner) {
        auto r = db_.with([&](db::Database& d) {
            return d.insert_usb_printer_with_metadata("p-" + adapter_id, adapter_id, "Caja USB", uri, queue, owner);
        });
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    void add_printer(const std::string& adapter_id, const std::string& connection, const std::string& endpoint) {
        // Any connection text, also ones the station does not know.
        exec(
            "INSERT INTO printer(id,adapter_id,name,connection,physical_id,endpoint,availability,created_at) "
            "VALUES ('p-" +
            adapter_id + "','" + adapter_id + "','Barra','" + connection + "','" + endpoint + "','" + endpoint +
            "','ready',datetime('now'))");
    }

private:
    db::Database open() {
        auto d = db::Database::open((dir_ / "station.sqlite").string());
        if (!d) throw std::runtime_error(d.error().message());
        return std::move(*d);
    }

    zelmorant::testing::TempDir dir_;
    Guarded<db::Database> db_;
};

}  // namespace zelmorant::station_commands::testing
