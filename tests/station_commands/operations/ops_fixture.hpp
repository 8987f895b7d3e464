#pragma once

// A real station database file behind the lock, an in-memory key store and
// the selection clock, for the printer operations.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/records.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "credentials/credentials.hpp"
#include "credentials/key_store.hpp"
#include "db/database.hpp"
#include "station_commands/operations/operations.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transport/transport_error.hpp"

namespace zelmorant::station_commands::test {

using transport::TransportError;

inline runtime::Runtime& rt() {
    static runtime::Runtime r(2);
    return r;
}

template <class T>
T run(runtime::Task<T> task) {
    return rt().block_on(std::move(task));
}

inline cloud::CloudCommand command(std::string operation, std::int64_t branch_id = 7,
                                   std::optional<std::string> adapter_id = std::nullopt) {
    cloud::CloudCommand c;
    c.command_id = "c0ffee00-0000-4000-8000-000000000001";
    c.operation = std::move(operation);
    c.branch_id = branch_id;
    c.adapter_id = std::move(adapter_id);
    return c;
}

// The TransportError an error carries; fails the test when there is none.
inline TransportError carried(const Error& error) {
    const auto* t = transport::transport_error(error);
    EXPECT_NE(t, nullptr) << "plain error: " << error.chain_text();
    return t ? *t : TransportError{};
}

// The message of a failed result; fails the test when it succeeded or
// carries a TransportError.
template <class T>
std::string plain_error(const Result<T>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return "<success>";
    EXPECT_EQ(transport::transport_error(r.error()), nullptr) << r.error().message();
    return r.error().message();
}

class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys = std::make_shared<credentials::MemoryKeyStore>();
        credentials::install_store(keys);
        credentials::reset_warning_time();
    }
    void TearDown() override {
        install_selection_clock(nullptr);
        credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    }

    Guarded<db::Database>& lock() { return db_; }

    // Runs fn on the database; fails the test when it fails. True when it
    // returned nothing, else its value.
    template <class F>
    auto with(F&& fn) {
        auto r = db_.with(std::forward<F>(fn));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        if constexpr (std::is_void_v<typename decltype(r)::value_type>)
            return r.has_value();
        else
            return *r;
    }
    void exec(const std::string& sql) {
        auto r = inspector().connection().execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().message() << " in " << sql;
    }
    void poison() {
        (void)db_.with([](db::Database&) -> int { throw 1; });
    }
    // A second connection to the file, readable whatever the lock's state.
    db::Database inspector() {
        auto d = db::Database::open(dir_ / "station.sqlite");
        if (!d) throw std::runtime_error(d.error().message());
        return std::move(*d);
    }
    std::optional<db::PrinterRow> printer(const std::string& adapter_id) {
        auto p = inspector().printer_by_adapter(adapter_id);
        EXPECT_TRUE(p.has_value());
        return p ? *p : std::nullopt;
    }
    std::optional<db::PrinterRow> printer_at(const std::string& physical_id) {
        auto p = inspector().printer_by_physical_id(physical_id);
        EXPECT_TRUE(p.has_value());
        return p ? *p : std::nullopt;
    }
    std::string physical_id(const std::string& adapter_id) {
        return text("SELECT physical_id FROM printer WHERE adapter_id='" + adapter_id + "'");
    }
    std::int64_t count(const std::string& sql) {
        auto d = inspector();
        auto stmt = d.connection().prepare(sql);
        EXPECT_TRUE(stmt.has_value());
        if (!stmt || !*stmt->step()) return -1;
        return *stmt->int64(0);
    }
    std::string text(const std::string& sql) {
        auto d = inspector();
        auto stmt = d.connection().prepare(sql);
        EXPECT_TRUE(stmt.has_value());
        if (!stmt) return "<error>";
        auto row = stmt->step();
        if (!row || !*row) return "<none>";
        auto v = stmt->optional_text(0);
        return v && *v ? **v : "<null>";
    }
    std::size_t printer_count() { return static_cast<std::size_t>(count("SELECT count(*) FROM printer")); }

    // Any printer row, also ones the operations would not write.
    void add_printer(const std::string& adapter_id, const std::string& connection, const std::string& endpoint,
                     const std::string& name = "Barra", const std::string& availability = "ready") {
        exec(
            "INSERT INTO printer(id,adapter_id,name,connection,physical_id,endpoint,availability,created_at) "
            "VALUES ('p-" +
            adapter_id + "','" + adapter_id + "','" + name + "','" + connection + "','" + endpoint + "','" + endpoint +
            "','" + availability + "',datetime('now'))");
    }
    void set_key(const std::string& adapter_id, const std::string& key) {
        ASSERT_TRUE(credentials::set_blocking("adapter:" + adapter_id, key).has_value());
    }
    std::optional<std::string> key(const std::string& adapter_id) {
        auto k = credentials::get_optional_blocking("adapter:" + adapter_id);
        EXPECT_TRUE(k.has_value());
        return k ? *k : std::nullopt;
    }

    // The selection clock at `ms`.
    void clock_at(std::int64_t ms) {
        clock_ms_ = std::make_shared<std::int64_t>(ms);
        install_selection_clock([c = clock_ms_] { return *c; });
    }
    std::int64_t real_now_ms() const { return time::unix_millis(time::now()); }

    // Whether any log event shows `secret` in its message or a field.
    static bool logged(const std::vector<log::Event>& events, const std::string& secret) {
        for (const auto& e : events) {
            if (e.message.find(secret) != std::string::npos) return true;
            for (const auto& name : zelmorant::testing::LogCapture::field_names(e)) {
                auto v = zelmorant::testing::LogCapture::field(e, name);
                if (v && v->find(secret) != std::string::npos) return true;
            }
        }
        return false;
    }

    std::shared_ptr<credentials::MemoryKeyStore> keys;

private:
    db::Database open() {
        auto d = db::Database::open(dir_ / "station.sqlite");
        if (!d) throw std::runtime_error(d.error().message());
        return std::move(*d);
    }

    zelmorant::testing::TempDir dir_;
    Guarded<db::Database> db_{open()};
    std::shared_ptr<std::int64_t> clock_ms_;
};

// A new adapter id: a lower-case hyphenated version-4 UUID.
inline bool is_v4_uuid_text(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace zelmorant::station_commands::test
