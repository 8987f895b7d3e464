// A kill at any point of a job. Each write statement of the job in turn
// fails and takes its open transaction with it (a trigger's RAISE(ROLLBACK):
// nothing uncommitted survives, as when the process dies), then the file is
// opened again, with its crash recovery, and the station goes on. The job's
// state and its queued events always agree, and the loopback printer never
// gets the ticket twice.

#include "cycle_fixture.hpp"
#include "support/loopback_printer.hpp"

namespace zelmorant::delivery::test {
namespace {

const json::Json kTicket = comanda("1");

// The event that reports each job state last.
std::string reported_state(const std::string& job_state) {
    if (job_state == "accepted") return "delivery.accepted queued";
    if (job_state == "printed") return "delivery.printed printed";
    if (job_state == "uncertain") return "delivery.uncertain uncertain";
    return "(a job never left in '" + job_state + "')";
}

struct Station {
    testing::TempDir dir;
    std::optional<Guarded<db::Database>> database;

    void open() {
        database.reset();
        auto db = db::Database::open(dir / "station.sqlite");
        ASSERT_TRUE(db) << db.error().chain_text();
        database.emplace(std::move(*db));
    }
    void exec(const std::string& sql) {
        auto r = database->with([&](db::Database& d) { return d.connection().execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }
    std::optional<std::string> state() {
        auto r = database->with([](db::Database& d) -> Result<std::optional<std::string>> {
            auto s = d.connection().prepare("SELECT state FROM print_job WHERE delivery_id='d1'");
            if (!s) return fail(s.error());
            auto row = s->step();
            if (!row) return fail(row.error());
            if (!*row) return std::optional<std::string>();
            auto text = s->text(0);
            if (!text) return fail(text.error());
            return std::optional<std::string>(*text);
        });
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    std::vector<std::string> events() {
        auto rows = database->with([](db::Database& d) { return d.pending_audit_events("ad-1", 100); });
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.event_type + " " + r.state.value_or("-"));
        return out;
    }
};

TEST(CycleCrash, KillAtEveryStatementOfAJob) {
    struct Case {
        std::string name;
        std::string failing;               // the trigger's table, timing and condition
        std::optional<std::string> state;  // after the restart
        std::size_t printed_before;        // tickets on paper before the restart
    };
    const std::vector<Case> cases = {
        {"inserting the job", "BEFORE INSERT ON print_job", std::nullopt, 0},
        {"queueing delivery.accepted", "BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.accepted'",
         std::nullopt, 0},
        {"claiming the job", "BEFORE UPDATE ON print_job WHEN NEW.state='printing'", "accepted", 0},
        {"queueing delivery.printing", "BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printing'",
         "accepted", 0},
        {"storing 'printed'", "BEFORE UPDATE ON print_job WHEN NEW.state='printed'", "uncertain", 1},
        {"queueing delivery.printed", "BEFORE INSERT ON audit_queue WHEN NEW.event_type='delivery.printed'",
         "uncertain", 1},
        {"nothing (the job ran to its end)", "", "printed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zelmorant::testing::LoopbackPrinter paper;
        Station station;
        ASSERT_NO_FATAL_FAILURE(station.open());
        auto printer = station.database->with([&](db::Database& d) -> Result<db::PrinterRow> {
            if (auto s = d.set_setting("station_id", "st-1"); !s) return fail(s.error());
            if (auto s = d.insert_wifi_printer("p1", "ad-1", "Cocina", paper.endpoint()); !s) return fail(s.error());
            auto rows = d.printers();
            if (!rows) return fail(rows.error());
            return rows->front();
        });
        ASSERT_TRUE(printer);
        auto script = std::make_shared<Script>();
        script->listings = {std::vector<cloud::Delivery>{{"d1", kTicket}}};
        Seams seams = scripted_seams(script);
        seams.transports = station_transports();

        if (!c.failing.empty())
            station.exec("CREATE TRIGGER crash " + c.failing + " BEGIN SELECT RAISE(ROLLBACK, 'killed'); END");
        auto first = run(poll(*station.database, *printer, seams));
        EXPECT_EQ(static_cast<bool>(first), c.failing.empty()) << (first ? "" : first.error().message());
        if (!c.failing.empty()) station.exec("DROP TRIGGER crash");

        ASSERT_NO_FATAL_FAILURE(station.open());  // the restart
        EXPECT_EQ(station.state(), c.state);
        auto events = station.events();
        if (c.state) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), reported_state(*c.state));
        } else {
            EXPECT_TRUE(events.empty());
        }

        // The cloud lists the delivery again until it hears the outcome.
        ASSERT_TRUE(run(poll(*station.database, *printer, seams)));
        auto tickets = paper.wait_for_connections(1);
        EXPECT_EQ(paper.accepted(), 1u);
        EXPECT_EQ(tickets, std::vector<Bytes>{encoded(kTicket)});
        const std::string final_state = c.printed_before == 0 ? "printed" : *c.state;
        EXPECT_EQ(station.state(), final_state);
        EXPECT_EQ(station.events().back(), reported_state(final_state));
    }
}

}  // namespace
}  // namespace zelmorant::delivery::test
