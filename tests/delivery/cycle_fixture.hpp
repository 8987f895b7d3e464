/*
 * Runs the delivery cycle against scripted answers and turns what it leaves behind into values
 * that tests can compare. A test fills the Script or calls list, then poll_printer reads the
 * printer row, builds seams around that same Script and runs one pass. The fakes take their
 * answers from its queues and record each step in it, so answers not yet used carry over to the
 * next pass. Afterwards job, events and warning_lines read the outcome from the database and the
 * log.
 */
#pragma once

// A real station database in a temp file, with fakes for what the delivery
// cycle reaches beyond it: a scripted fetch, scripted transports that record
// every step, and a fixed clock.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/records.hpp"
#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "delivery/cycle.hpp"
#include "delivery/documents.hpp"
#include "support/log_capture.hpp"
#include "support/station/station_fixture.hpp"

namespace zelmorant::delivery::test {

using transport::TransportError;
using transport::TransportStatus;
using Bytes = std::vector<std::uint8_t>;

using zelmorant::testing::run;

// A default-constructed status is success.
inline TransportStatus ok() {
    return {};
}
// Wraps an error as a failed status, ready to be put into the script's writes or checks.
inline TransportStatus err(TransportError e) {
    return transport::fail(std::move(e));
}

// What the fakes were asked and what they answer.
struct Script {
    // Guards everything below. Each fake holds it while it records a step and takes its answer, so
    // the two stay matched even if passes overlap.
    std::mutex mutex;
    // Write results in turn; success once they run out.
    std::deque<TransportStatus> writes;
    // USB queue checks in turn; success once they run out.
    std::deque<TransportStatus> checks;
    // Errors of building a USB or Bluetooth transport (none: it builds).
    std::optional<TransportError> usb_build_error;
    std::optional<TransportError> bluetooth_build_error;
    // Listings of the fetch in turn; the last repeats; none: an empty list.
    std::deque<Result<std::vector<cloud::Delivery>>> listings;

    // Every step, e.g. "wifi:build 127.0.0.1:9100", "usb:verify q usb://x",
    // "usb:write q".
    std::vector<std::string> steps;
    // Bytes of every write, including those the script then fails; the size is the number of
    // attempts, not of successes.
    std::vector<Bytes> written;
    std::vector<std::string> fetched;  // adapter ids

    // Takes the lock itself, so it must not be called while the mutex is already held.
    std::size_t write_count() {
        std::lock_guard lock(mutex);
        return written.size();
    }
};

// The parameters are taken by value so that the coroutine's frame owns them; the transport that
// started it may be gone before it finishes. There is no suspension between taking the lock and
// returning, so the mutex is never held across one.
inline runtime::Task<TransportStatus> scripted_write(std::shared_ptr<Script> script, std::string step, Bytes bytes) {
    std::lock_guard lock(script->mutex);
    script->steps.push_back(std::move(step));
    // Recorded before the answer is chosen. With one error in the queue, two writes give a failure
    // and then a success, and both appear here.
    script->written.push_back(std::move(bytes));
    if (script->writes.empty()) co_return ok();
    auto result = std::move(script->writes.front());
    script->writes.pop_front();
    co_return result;
}

inline runtime::Task<TransportStatus> scripted_check(std::shared_ptr<Script> script, std::string queue,
                                                     std::optional<std::string> uri) {
    std::lock_guard lock(script->mutex);
    // A missing address shows as "(none)", which keeps it apart from an empty one.
    script->steps.push_back("usb:verify " + queue + " " + uri.value_or("(none)"));
    if (script->checks.empty()) co_return ok();
    auto result = std::move(script->checks.front());
    script->checks.pop_front();
    co_return result;
}

inline runtime::Task<Result<std::vector<cloud::Delivery>>> scripted_fetch(std::shared_ptr<Script> script,
                                                                          std::string adapter_id) {
    std::lock_guard lock(script->mutex);
    script->fetched.push_back(adapter_id);
    if (script->listings.empty()) co_return std::vector<cloud::Delivery>{};
    // Copied, not moved, because the last listing stays in the queue and has to be served again.
    auto listing = script->listings.front();
    // With listings A and B, three fetches give A, B and B. This lets a test poll repeatedly while
    // the same deliveries stay listed.
    if (script->listings.size() > 1) script->listings.pop_front();
    co_return listing;
}

// A transport without a connection: it holds only the shared script and the step text, and each
// write is answered by the script.
class ScriptedTransport final : public transport::PrinterTransport {
public:
    ScriptedTransport(std::shared_ptr<Script> script, std::string step)
        : script_(std::move(script)), step_(std::move(step)) {}
    runtime::Task<TransportStatus> write(transport::Bytes bytes) override {
        // The bytes are copied into a vector of their own for the record. Nothing passed on refers
        // to this object, so the task does not depend on its lifetime.
        return scripted_write(script_, step_, Bytes(bytes.begin(), bytes.end()));
    }

private:
    std::shared_ptr<Script> script_;
    std::string step_;
};

// Each function holds its own reference to the script, so the returned set stays usable after the
// caller lets go of its pointer.
inline Transports scripted_transports(std::shared_ptr<Script> script) {
    Transports t;
    // Building over TCP has no scripted error; a failure there can only come from the write. The
    // timeout is recorded in whole seconds, cut and not rounded, so 1500 ms would read "1s".
    t.tcp = [script](std::string endpoint, std::chrono::steady_clock::duration timeout) -> TransportPtr {
        std::lock_guard lock(script->mutex);
        script->steps.push_back("wifi:build " + endpoint + " " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                                "s");
        return std::make_unique<ScriptedTransport>(script, "wifi:write " + endpoint);
    };
    t.usb = [script](std::string_view endpoint) -> transport::TransportResult<TransportPtr> {
        std::lock_guard lock(script->mutex);
        // Recorded before the error is looked at, so a failed build still leaves its step, with no
        // write after it.
        script->steps.push_back("usb:build " + std::string(endpoint));
        // The error is copied and stays set, so every later build fails as well until the test
        // resets it, unlike the write and check queues, which are used up.
        if (script->usb_build_error) return transport::fail(*script->usb_build_error);
        return std::make_unique<ScriptedTransport>(script, "usb:write " + std::string(endpoint));
    };
    t.verify_usb_queue = [script](std::string queue, std::optional<std::string> uri) {
        // No lock is taken here, because scripted_check takes the same mutex and it cannot be
        // locked twice by one thread.
        return scripted_check(script, std::move(queue), std::move(uri));
    };
    t.bluetooth = [script](std::string_view endpoint) -> transport::TransportResult<TransportPtr> {
        std::lock_guard lock(script->mutex);
        script->steps.push_back("bluetooth:build " + std::string(endpoint));
        if (script->bluetooth_build_error) return transport::fail(*script->bluetooth_build_error);
        return std::make_unique<ScriptedTransport>(script, "bluetooth:write " + std::string(endpoint));
    };
    return t;
}

// 2025-03-05T20:07:00.250+00:00
inline time::SystemTime fixed_time() {
    // The whole seconds are the same instant as created_at in comanda() below; the extra 250 ms
    // make the handling of fractions visible.
    return time::SystemTime(std::chrono::seconds(1741205220) + std::chrono::milliseconds(250));
}

// All state lives in the script, so building new seams for each pass loses nothing. A test may
// replace single members afterwards, for example to use real transports with the scripted fetch.
inline Seams scripted_seams(std::shared_ptr<Script> script) {
    Seams s;
    s.fetch = [script](std::string adapter_id) { return scripted_fetch(script, std::move(adapter_id)); };
    s.transports = scripted_transports(script);
    s.now = fixed_time;
    return s;
}

// An order ticket with one item named after n.
inline json::Json comanda(const std::string& n) {
    // The number goes into both the business name and the item name, so tickets with different n
    // encode to different bytes. The outer braces around the item make "items" an array of one
    // object.
    return {{"document_type", "comanda"},
            {"created_at", "2025-03-05T20:07:00Z"},
            {"print", {{"business_name", "Casa " + n}}},
            {"items", {{{"quantity", 1}, {"name", "Plato " + n}}}}};
}

// Encodes with the same encode the delivery code offers, so tests compare what was sent with it
// instead of keeping bytes by hand. A failure is reported and gives empty bytes.
inline Bytes encoded(const json::Json& payload) {
    auto r = encode(payload);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Bytes{};
}

struct JobState {
    std::string state;
    std::uint32_t attempts = 0;
    bool transmission_started = false;
    std::string payload;
    std::string printer_id;
};

// One audit row in a line: type state stage attempt certainty bytes code payload.
inline std::string summary(const db::AuditQueueRow& r) {
    // A missing value shows as "-", so no byte count and a count of 0 read differently. The
    // payload comes last, where spaces inside it cannot shift the other columns.
    return r.event_type + " " + r.state.value_or("-") + " " + r.stage + " " + std::to_string(r.attempt) + " " +
           r.certainty.value_or("-") + " " + (r.bytes_sent ? std::to_string(*r.bytes_sent) : "-") + " " +
           r.error_code.value_or("-") + " " + r.payload;
}

// One warning in a line: its fields' values in order, joined with "|".
inline std::string summary(const log::Event& e) {
    std::string out = e.message;
    // A field that cannot be read back by its name shows as "?", which keeps the number of columns
    // unchanged.
    for (const auto& [name, value] : e.fields) out += "|" + testing::LogCapture::field(e, name).value_or("?");
    return out;
}

// The station's database and key store, a printer "p1" of adapter "ad-1"
// at 127.0.0.1:9100, and the script of the fakes.
class CycleTest : public zelmorant::testing::StationFixture {
protected:
    // Runs before each test, so every test starts with a new script whose empty queues mean
    // successful writes and checks and no deliveries.
    void SetUp() override {
        exec("INSERT INTO setting(key,value) VALUES ('station_id','st-1')");
        add_printer({.id = "p1", .adapter_id = "ad-1", .connection = "wifi", .endpoint = "127.0.0.1:9100"});
        script_ = std::make_shared<Script>();
    }

    // The printer with this id, read back as the sync loop lists it.
    db::PrinterRow printer_row(const std::string& id = "p1") {
        auto rows = lock().with([](db::Database& d) { return d.printers(); });
        EXPECT_TRUE(rows);
        if (rows)
            for (auto& row : *rows)
                if (row.id == id) return row;
        // ASSERT macros need a function that returns void, so this records the failure and goes on
        // with an empty row.
        ADD_FAILURE() << "no printer " << id;
        return {};
    }

    // A job as an earlier pass left it.
    void add_job(const std::string& delivery_id, const json::Json& payload, const std::string& state,
                 std::uint32_t attempts, const std::string& printer_id = "p1") {
        auto r = lock().with([&](db::Database& d) -> Status {
            // The job is first accepted through the database's own call, so its payload is stored
            // the usual way; the update then forces only the state, the attempts and the flag.
            auto a = d.accept_delivery(delivery_id, printer_id, payload);
            if (!a) return fail(a.error());
            // The flag is true just for "printed" and "uncertain". A job left in "printing"
            // therefore looks as if no byte had been sent yet.
            auto u = d.connection().execute(
                "UPDATE print_job SET state=?2,attempts=?3,transmission_started=?4 WHERE delivery_id=?1", delivery_id,
                state, attempts, state == "printed" || state == "uncertain");
            if (!u) return fail(u.error());
            return {};
        });
        ASSERT_TRUE(r) << r.error().message();
    }

    // Gives no value when the delivery has no job, which is a normal answer here; only a database
    // error fails the test.
    std::optional<JobState> job(const std::string& delivery_id) {
        auto r = lock().with([&](db::Database& d) -> Result<std::optional<JobState>> {
            auto s = d.connection().prepare(
                "SELECT state,attempts,transmission_started,payload,printer_id FROM print_job WHERE delivery_id=?1");
            if (!s) return fail(s.error());
            if (auto b = s->bind_all(delivery_id); !b) return fail(b.error());
            auto row = s->step();
            if (!row) return fail(row.error());
            if (!*row) return std::optional<JobState>();
            // The column numbers follow the SELECT list, and their order follows the members of
            // JobState, so all three have to change together.
            return std::optional<JobState>(
                JobState{*s->text(0), *s->integer<std::uint32_t>(1), *s->boolean(2), *s->text(3), *s->text(4)});
        });
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }

    // Reads only events still pending for this adapter, up to 10000 of them.
    std::vector<db::AuditQueueRow> events(const std::string& adapter_id = "ad-1") {
        auto r = lock().with([&](db::Database& d) { return d.pending_audit_events(adapter_id, 10000); });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<db::AuditQueueRow>{};
    }
    std::vector<std::string> event_lines(const std::string& adapter_id = "ad-1") {
        std::vector<std::string> out;
        for (const auto& e : events(adapter_id)) out.push_back(summary(e));
        return out;
    }
    // Filters by the log target alone, not by level, so any captured event of that target appears,
    // whatever its severity.
    std::vector<std::string> warning_lines() {
        std::vector<std::string> out;
        for (const auto& e : logs_.events())
            if (e.target == kLogTarget) out.push_back(summary(e));
        return out;
    }

    void list(std::vector<cloud::Delivery> deliveries) {
        std::lock_guard lock(script_->mutex);
        // Replaces all earlier listings with this one, and since the last listing repeats, every
        // following pass sees the same deliveries until the next call.
        script_->listings = {std::move(deliveries)};
    }

    // Reads the printer row again for each pass, so changes made to it in between take effect. The
    // status is returned unchecked, since some tests expect the pass to fail.
    Status poll_printer(const std::string& id = "p1") {
        return run(poll(lock(), printer_row(id), scripted_seams(script_)));
    }

    // Empty until SetUp creates it. Tests change its queues between passes, and the fakes of every
    // pass share it.
    std::shared_ptr<Script> script_;
    testing::LogCapture logs_;
};

}  // namespace zelmorant::delivery::test
