/*
 * Gives the printer operation tests their shared tools: building commands, taking failed results
 * apart and reading back what was stored. A test builds a command, runs the operation on the
 * locked database, then checks the reply with carried or plain_error and the rows through a
 * separate inspector connection. The selection clock is shared beyond a single test, so clock_at
 * installs one and TearDown removes it. The helpers report a problem through EXPECT and return a
 * stand-out value, so a test goes on to its own checks.
 */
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
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "credentials/credentials.hpp"
#include "station_commands/operations/operations.hpp"
#include "support/log_capture.hpp"
#include "support/station/station_fixture.hpp"
#include "transport/transport_error.hpp"

namespace zelmorant::station_commands::test {

using transport::TransportError;

using zelmorant::testing::run;

// The command id is the same for every command; only the operation, branch and adapter vary.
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
    // The empty error lets the caller's comparisons run on after the failure is recorded.
    return t ? *t : TransportError{};
}

// The message of a failed result; fails the test when it succeeded or
// carries a TransportError.
template <class T>
std::string plain_error(const Result<T>& r) {
    EXPECT_FALSE(r.has_value());
    // Returned before error() is touched, which a successful result does not have; the text then
    // shows up in the caller's comparison.
    if (r) return "<success>";
    EXPECT_EQ(transport::transport_error(r.error()), nullptr) << r.error().message();
    return r.error().message();
}

class OperationsTest : public zelmorant::testing::StationFixture {
protected:
    // Drops the clock set by clock_at, so that the next test does not inherit a frozen time.
    void TearDown() override { install_selection_clock(nullptr); }

    std::optional<db::PrinterRow> printer_at(const std::string& physical_id) {
        auto p = inspector().printer_by_physical_id(physical_id);
        EXPECT_TRUE(p.has_value());
        // A failed query and a missing row both give nullopt, but only the failed query also fails
        // the test.
        return p ? *p : std::nullopt;
    }
    std::string physical_id(const std::string& adapter_id) {
        return text("SELECT physical_id FROM printer WHERE adapter_id='" + adapter_id + "'");
    }
    std::int64_t count(const std::string& sql) {
        auto d = inspector();
        auto stmt = d.connection().prepare(sql);
        EXPECT_TRUE(stmt.has_value());
        // No real row count can be -1, so a failed query cannot pass for an empty table.
        if (!stmt || !*stmt->step()) return -1;
        return *stmt->int64(0);
    }
    std::string text(const std::string& sql) {
        auto d = inspector();
        auto stmt = d.connection().prepare(sql);
        EXPECT_TRUE(stmt.has_value());
        if (!stmt) return "<error>";
        auto row = stmt->step();
        // Separate markers tell a statement that did not compile, a missing row and a NULL value
        // apart in a failed comparison.
        if (!row || !*row) return "<none>";
        auto v = stmt->optional_text(0);
        return v && *v ? **v : "<null>";
    }
    // A count of -1 turns into a huge unsigned value here, which no expected count matches.
    std::size_t printer_count() { return static_cast<std::size_t>(count("SELECT count(*) FROM printer")); }

    // The selection clock at `ms`.
    void clock_at(std::int64_t ms) {
        clock_ms_ = std::make_shared<std::int64_t>(ms);
        // The lambda holds its own reference to the value, so the clock stays valid even if the
        // member is replaced by another clock_at.
        install_selection_clock([c = clock_ms_] { return *c; });
    }
    std::int64_t real_now_ms() const { return time::unix_millis(time::now()); }

    // Whether any log event shows `secret` in its message or a field.
    static bool logged(const std::vector<log::Event>& events, const std::string& secret) {
        // Looks for the secret as a substring, so it is also found inside a longer message or
        // field value.
        for (const auto& e : events) {
            if (e.message.find(secret) != std::string::npos) return true;
            for (const auto& name : zelmorant::testing::LogCapture::field_names(e)) {
                auto v = zelmorant::testing::LogCapture::field(e, name);
                if (v && v->find(secret) != std::string::npos) return true;
            }
        }
        return false;
    }

private:
    std::shared_ptr<std::int64_t> clock_ms_;
};

// A new adapter id: a lower-case hyphenated version-4 UUID.
inline bool is_v4_uuid_text(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both ways: a dash in the wrong place and a missing dash at 8, 13, 18 or 23.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    // Position 14 holds the version and position 19 the variant:
    // c0ffee00-0000-4000-8000-000000000001 has '4' and '8' there and passes.
    return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace zelmorant::station_commands::test
