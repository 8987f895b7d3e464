/*
 * Runs the printer table's operations against a real SQLite database: adding, looking up,
 * rebinding, listing, disconnecting and deleting printers, plus the cleanup marks for USB queues.
 * The tests write through the Database methods and read back through its lookups, and drop to raw
 * SQL where they need a state or timestamp those methods would not give. Many results have two
 * layers: the outer one says whether the query worked, the inner one whether a row was found or
 * accepted. A false or empty inner value is therefore an ordinary answer, and the tests check it
 * apart from errors.
 */
#include <sqlite3.h>

#include "db/db_fixture.hpp"
#include "lib/sqlite/error.hpp"

namespace zelmorant::db {
namespace {

using test::exec;
using test::scalar;

// Opens one database per test in SetUp, before the test body runs. The helpers report a failed
// query as a test failure and return a default value, so the body carries on and shows its other
// mismatches too.
class PrinterTest : public test::DbTest {
protected:
    void SetUp() override { db_.emplace(open_db()); }
    Database& db() { return *db_; }
    sqlite::Connection& c() { return db_->connection(); }

    // Unwraps both layers, the query result and the optional row. If either is empty, it returns a
    // default row, which then also fails the caller's comparison.
    PrinterRow by_adapter(const std::string& adapter) {
        auto p = db().printer_by_adapter(adapter);
        EXPECT_TRUE(p && *p) << adapter;
        return p && *p ? **p : PrinterRow{};
    }
    // Keeps the order in which printers() returns the rows, because the callers check sorting as
    // well as membership.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        auto rows = db().printers();
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : *rows) ids.push_back(r.id);
        return ids;
    }
    // Writes the job row directly, so a test can start from any state without walking a job
    // through accepting and printing. The values are joined into the SQL text unescaped, so they
    // must not contain a single quote.
    void add_job(const std::string& delivery, const std::string& printer, const std::string& state) {
        exec(c(),
             "INSERT INTO print_job(delivery_id,printer_id,payload,state,created_at,updated_at)"
             " VALUES ('" +
                 delivery + "','" + printer + "','{}','" + state + "',datetime('now'),datetime('now'))");
    }

    // Optional because the database is opened in SetUp and not in the constructor; db() and c()
    // may be used only after that.
    std::optional<Database> db_;
};

TEST_F(PrinterTest, InsertsStoreEveryColumn) {
    ASSERT_TRUE(db().insert_wifi_printer("p-w", "ad-w", "Cocina", "10.0.0.5:9100"));
    ASSERT_TRUE(db().insert_bluetooth_printer("p-b", "ad-b", "Mini", "ble:AA:BB"));
    ASSERT_TRUE(db().insert_usb_printer_with_metadata("p-u", "ad-u", "Caja", std::string("usb://Star/TSP?serial=1"),
                                                      "zelmorant_usb_ab", "station"));
    // Without a URI the queue name has to serve as the identity, so this printer is found below as
    // "usb:Barra_Queue".
    ASSERT_TRUE(db().insert_usb_printer_with_metadata("p-q", "ad-q", "Barra", std::nullopt, "Barra_Queue", "user"));

    EXPECT_EQ(by_adapter("ad-w"), (PrinterRow{"p-w", "ad-w", "Cocina", "wifi", "10.0.0.5:9100", std::nullopt, "ready",
                                              std::nullopt, std::nullopt, false}));
    EXPECT_EQ(by_adapter("ad-b"), (PrinterRow{"p-b", "ad-b", "Mini", "bluetooth", "ble:AA:BB", std::nullopt, "ready",
                                              std::nullopt, std::nullopt, false}));
    // For USB, the endpoint column holds the queue name, while the URI and the queue's owner have
    // fields of their own.
    EXPECT_EQ(by_adapter("ad-u"), (PrinterRow{"p-u", "ad-u", "Caja", "usb", "zelmorant_usb_ab", std::nullopt, "ready",
                                              "usb://Star/TSP?serial=1", "station", false}));

    // Physical identities: the endpoint, or "usb:" and the URI, else the queue.
    for (auto [physical, id] : {std::pair{"10.0.0.5:9100", "p-w"},
                                {"ble:AA:BB", "p-b"},
                                {"usb:usb://Star/TSP?serial=1", "p-u"},
                                {"usb:Barra_Queue", "p-q"}}) {
        auto p = db().printer_by_physical_id(physical);
        ASSERT_TRUE(p && *p) << physical;
        EXPECT_EQ((*p)->id, id);
    }
    // The queue name is p-u's endpoint but not its physical id, because its URI takes precedence.
    // The lookup succeeds and returns no row.
    EXPECT_EQ(*db().printer_by_physical_id("zelmorant_usb_ab"), std::nullopt);
    EXPECT_EQ(*db().printer_by_adapter("ad-none"), std::nullopt);
}

// Id, adapter id and physical id must each be unique. Every collision repeats just one of them, so
// the error code can be tied to that column.
TEST_F(PrinterTest, InsertCollisionsFailWithConstraintErrors) {
    ASSERT_TRUE(db().insert_wifi_printer("p1", "ad-1", "A", "10.0.0.1:9100"));
    ASSERT_TRUE(db().insert_wifi_printer("p2", "ad-2", "B", "10.0.0.2:9100"));
    struct Collision {
        const char *id, *adapter, *endpoint;
        int code;
    };
    // The second case gives a Bluetooth printer the endpoint of a Wi-Fi printer and still fails:
    // physical ids are unique across connection kinds, not within one.
    for (auto [id, adapter, endpoint, code] : {Collision{"p1", "ad-x", "10.0.0.9:9100", SQLITE_CONSTRAINT_PRIMARYKEY},
                                               Collision{"px", "ad-x", "10.0.0.1:9100", SQLITE_CONSTRAINT_UNIQUE},
                                               Collision{"px", "ad-1", "10.0.0.9:9100", SQLITE_CONSTRAINT_UNIQUE}}) {
        auto r = db().insert_bluetooth_printer(id, adapter, "C", endpoint);
        ASSERT_FALSE(r) << id << adapter << endpoint;
        EXPECT_EQ(sqlite::error_code(r.error()), code);
    }
    // Rebinding meets the same rule as inserting: p2 cannot take over the endpoint that p1 holds.
    auto rebind = db().update_wifi_printer("ad-2", "B", "10.0.0.1:9100");
    ASSERT_FALSE(rebind);
    EXPECT_EQ(rebind.error().message(), "UNIQUE constraint failed: printer.physical_id");
    // The failed inserts left no partial rows behind, so just p1 and p2 remain.
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT COUNT(*) FROM printer"), 2);
}

TEST_F(PrinterTest, ListingOrderAndDisconnectedPrinters) {
    ASSERT_TRUE(db().insert_wifi_printer("p-c", "ad-c", "C", "10.0.0.3:9100"));
    ASSERT_TRUE(db().insert_wifi_printer("p-a", "ad-a", "A", "10.0.0.1:9100"));
    ASSERT_TRUE(db().insert_wifi_printer("p-b", "ad-b", "B", "10.0.0.2:9100"));
    // p-0 is written by hand to get a NULL adapter id and an old date. The other three then share
    // one second, and since they were inserted as c, a, b, insertion order cannot pass for the
    // order by id.
    exec(c(),
         "INSERT INTO printer(id,physical_id,name,connection,endpoint,availability,created_at)"
         " VALUES ('p-0','10.0.0.4:9100','Old','wifi','10.0.0.4:9100','offline',"
         "'2020-01-01 00:00:00');"
         "UPDATE printer SET created_at='2024-01-01 00:00:00' WHERE id<>'p-0'");
    // Oldest first, same second by id.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"p-0", "p-a", "p-b", "p-c"}));
    // p-0 has no adapter id and is left out here, although the listing shows it.
    EXPECT_EQ(*db().adapter_ids(), (std::vector<std::string>{"ad-a", "ad-b", "ad-c"}));

    // True means that the adapter is known, not that something changed, so repeating the call
    // gives true again. Only the unknown adapter gives false.
    EXPECT_TRUE(*db().disconnect_printer_by_adapter("ad-b"));
    EXPECT_TRUE(*db().disconnect_printer_by_adapter("ad-b"));  // already disconnected
    EXPECT_FALSE(*db().disconnect_printer_by_adapter("ad-none"));
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"p-0", "p-a", "p-c"}));
    EXPECT_EQ(by_adapter("ad-b").availability, "disconnected");
    // Disconnecting hides a printer from printers() but keeps its row: it can still be found by
    // adapter, and its adapter id is still reported.
    EXPECT_EQ(*db().adapter_ids(), (std::vector<std::string>{"ad-a", "ad-b", "ad-c"}));

    // Rebinding is what brings a disconnected printer back. It sets the availability to ready on
    // the existing row, so the creation time and the place in the list survive.
    EXPECT_TRUE(*db().update_wifi_printer("ad-b", "B2", "10.0.0.22:9100"));
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"p-0", "p-a", "p-b", "p-c"}));  // place kept
    EXPECT_EQ(by_adapter("ad-b").availability, "ready");
}

// A Wi-Fi update may take over a USB printer, and a USB update may turn it back. A Bluetooth
// update applies only to a row that is already Bluetooth, and otherwise returns false without an
// error.
TEST_F(PrinterTest, RebindingsChangeConnectionOnlyWhereAllowed) {
    ASSERT_TRUE(db().insert_wifi_printer("p-w", "ad-w", "Red", "10.0.0.5:9100"));
    ASSERT_TRUE(db().insert_bluetooth_printer("p-b", "ad-b", "Mini", "ble:AA"));
    ASSERT_TRUE(db().insert_usb_printer_with_metadata("p-u", "ad-u", "Caja", std::string("usb://x"), "q_x", "station"));
    // Sets the cleanup mark before the rebinding, so the false flag expected later shows that the
    // printer no longer reports it once it has left queue q_x.
    ASSERT_TRUE(db().mark_usb_cleanup_pending(std::string("usb://x"), "q_x"));

    const PrinterRow wifi_before = by_adapter("ad-w");
    // The whole row is compared afterwards, so a refused update may not change even the name.
    EXPECT_FALSE(*db().update_bluetooth_printer("ad-w", "Mini", "classic:11:22"));
    EXPECT_EQ(by_adapter("ad-w"), wifi_before);
    EXPECT_TRUE(*db().update_bluetooth_printer("ad-b", "Mini 2", "classic:11:22"));
    EXPECT_EQ(by_adapter("ad-b").endpoint, "classic:11:22");
    // The physical id has to follow the endpoint, or later lookups and the uniqueness check would
    // still work with the old address.
    EXPECT_EQ((*db().printer_by_physical_id("classic:11:22"))->id, "p-b");

    // A USB printer rebound to the network loses its USB metadata.
    EXPECT_TRUE(*db().update_wifi_printer("ad-u", "Caja red", "10.0.0.9:9100"));
    EXPECT_EQ(by_adapter("ad-u"), (PrinterRow{"p-u", "ad-u", "Caja red", "wifi", "10.0.0.9:9100", std::nullopt, "ready",
                                              std::nullopt, std::nullopt, false}));
    // And back to USB, through another queue without a URI.
    EXPECT_TRUE(*db().update_usb_printer_with_metadata("ad-u", "Caja", std::nullopt, "q_y", "user"));
    // The URI stays empty because none was passed: the one from before the Wi-Fi spell is not
    // restored. The new identity is therefore built from the queue, "usb:q_y".
    EXPECT_EQ(by_adapter("ad-u"),
              (PrinterRow{"p-u", "ad-u", "Caja", "usb", "q_y", std::nullopt, "ready", std::nullopt, "user", false}));
    EXPECT_EQ((*db().printer_by_physical_id("usb:q_y"))->id, "p-u");
    EXPECT_FALSE(*db().update_usb_printer_with_metadata("ad-none", "X", std::nullopt, "q", "user"));
    EXPECT_TRUE(*db().update_bluetooth_printer("ad-b", "Mini", "ble:AA"));
    EXPECT_FALSE(*db().update_bluetooth_printer("ad-u", "Mini", "ble:BB"));  // USB, not Bluetooth
}

// Both lookups, for the printer and for the queue's owner, must choose the same row, so each case
// runs through both.
TEST_F(PrinterTest, UsbLookupPrefersUriAndIgnoresOtherConnections) {
    ASSERT_TRUE(
        db().insert_usb_printer_with_metadata("p-a", "ad-a", "A", std::string("usb://a"), "queue_a", "station"));
    ASSERT_TRUE(db().insert_usb_printer_with_metadata("p-b", "ad-b", "B", std::string("usb://b"), "queue_b", "user"));
    // Its endpoint looks like a queue name. A lookup that compared endpoints without checking the
    // connection kind would return this printer for "queue_w".
    ASSERT_TRUE(db().insert_wifi_printer("p-w", "ad-w", "W", "queue_w"));

    struct Lookup {
        std::optional<std::string> uri;
        const char* queue;
        std::optional<std::string> printer;
        std::optional<std::string> owner;
    };
    for (const auto& [uri, queue, printer, owner] : std::vector<Lookup>{
             {"usb://a", "queue_b", "p-a", "station"},  // URI match beats queue match
             {"usb://b", "queue_a", "p-b", "user"},
             {std::nullopt, "queue_b", "p-b", "user"},
             {"usb://none", "queue_a", "p-a", "station"},
             {std::nullopt, "queue_w", std::nullopt, std::nullopt},  // a network printer
             {std::nullopt, "usb://a", std::nullopt, std::nullopt},
         }) {
        auto p = db().printer_by_usb(uri, queue);
        ASSERT_TRUE(p) << p.error().message();
        // A missing printer becomes an empty optional, so found and not found go through one
        // comparison.
        EXPECT_EQ(*p ? std::optional((*p)->id) : std::nullopt, printer) << queue;
        auto o = db().usb_queue_owner(uri, queue);
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(*o, owner) << queue;
    }
    // An owner left NULL (rows of older files) is reported as none.
    exec(c(), "UPDATE printer SET usb_queue_owner=NULL WHERE id='p-a'");
    // The printer still exists here, so an empty owner does not tell the caller that the queue is
    // unknown.
    EXPECT_EQ(*db().usb_queue_owner(std::string("usb://a"), "queue_a"), std::nullopt);
}

// One unreadable row turns the listing into an error. Returning p1 alone would make p2 look as if
// it had been removed.
TEST_F(PrinterTest, RowThatCannotBeMappedFailsTheWholeListing) {
    ASSERT_TRUE(db().insert_wifi_printer("p1", "ad-1", "A", "10.0.0.1:9100"));
    ASSERT_TRUE(db().insert_wifi_printer("p2", "ad-2", "B", "10.0.0.2:9100"));
    exec(c(), "UPDATE printer SET name=X'41' WHERE id='p2'");  // a blob, not text
    auto rows = db().printers();
    ASSERT_FALSE(rows);
    // The message must name the column, so that the damaged value can be found.
    EXPECT_NE(rows.error().message().find("name"), std::string::npos) << rows.error().message();
}

// A printer may be deleted only when its pending count is zero, so the count and the deletion are
// tested on the same rows.
TEST_F(PrinterTest, PendingCountAndRemoval) {
    ASSERT_TRUE(db().insert_wifi_printer("p1", "ad-1", "A", "10.0.0.1:9100"));
    ASSERT_TRUE(db().insert_wifi_printer("p2", "ad-2", "B", "10.0.0.2:9100"));
    ASSERT_TRUE(db().insert_wifi_printer("p3", "ad-3", "C", "10.0.0.3:9100"));
    for (auto state : {"accepted", "printing", "retryable_failed", "uncertain", "printed"})
        add_job(std::string("j-") + state, "p1", state);
    add_job("j-done", "p2", "printed");
    // Of p1's five jobs just the printed one is not counted: accepted, printing, retryable_failed
    // and uncertain make 4.
    EXPECT_EQ(*db().pending_count("p1"), 4u);
    EXPECT_EQ(*db().pending_count("p2"), 0u);
    EXPECT_EQ(*db().pending_count("nobody"), 0u);

    // True means that no printer with this adapter remains, so an unknown adapter succeeds. False
    // means that the printer was kept because of its jobs.
    EXPECT_TRUE(*db().delete_printer_by_adapter("ad-none"));
    EXPECT_FALSE(*db().delete_printer_by_adapter("ad-1"));
    EXPECT_TRUE(*db().printer_by_adapter("ad-1"));

    // Only an 'uncertain' job left: still kept, since 'uncertain' is final.
    exec(c(), "DELETE FROM print_job WHERE printer_id='p1' AND state<>'uncertain'");
    EXPECT_FALSE(*db().delete_printer_by_adapter("ad-1"));

    EXPECT_TRUE(*db().delete_printer_by_adapter("ad-3"));  // never had a job
    // Only finished jobs: the printer goes, its job rows stay, so the same
    // delivery listed again is known and not printed twice.
    EXPECT_TRUE(*db().delete_printer_by_adapter("ad-2"));
    EXPECT_EQ(*db().printer_by_adapter("ad-2"), std::nullopt);
    EXPECT_EQ(scalar<std::string>(c(), "SELECT state FROM print_job WHERE delivery_id='j-done'"), "printed");
    // Acceptance goes by the delivery id alone: the old row under p2 blocks the delivery even
    // though it now names another printer.
    EXPECT_FALSE(*db().accept_delivery("j-done", "p2-new", json::Json::object()));
    EXPECT_EQ(*db().adapter_ids(), std::vector<std::string>{"ad-1"});
}

// Cleanup marks live in a table of their own with one row per queue name. The flag on a printer is
// worked out from that table and applies to USB printers only.
TEST_F(PrinterTest, UsbCleanupRowsAndPrinterFlag) {
    ASSERT_TRUE(db().insert_usb_printer_with_metadata("p-u", "ad-u", "Caja", std::string("usb://x"), "q_x", "station"));
    ASSERT_TRUE(db().insert_wifi_printer("p-w", "ad-w", "Red", "q_x"));  // same text, not USB

    ASSERT_TRUE(db().mark_usb_cleanup_pending(std::string("usb://x"), "q_x"));
    EXPECT_TRUE(by_adapter("ad-u").usb_cleanup_pending);
    EXPECT_FALSE(by_adapter("ad-w").usb_cleanup_pending);

    // Backdating the row makes a refreshed timestamp visible at once, without waiting for the
    // clock to move on.
    exec(c(), "UPDATE usb_cleanup SET updated_at='2020-01-01 00:00:00'");
    ASSERT_TRUE(db().mark_usb_cleanup_pending(std::nullopt, "q_x"));
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT COUNT(*) FROM usb_cleanup"), 1);
    EXPECT_EQ(scalar<std::int64_t>(c(),
                                   "SELECT updated_at > '2020-01-01 00:00:00' AND pending=1 "
                                   "FROM usb_cleanup"),
              1);
    EXPECT_EQ(*db().pending_usb_cleanups(), (std::vector<UsbCleanupRow>{{std::nullopt, "q_x"}}));

    // Oldest first; rows of the same second by queue name.
    ASSERT_TRUE(db().mark_usb_cleanup_pending(std::string("usb://c"), "q_c"));
    ASSERT_TRUE(db().mark_usb_cleanup_pending(std::string("usb://b"), "q_b"));
    // q_b and q_c tie on the first day and were marked in the order c, b, so only sorting by name
    // puts q_b first. q_x was marked first but is dated a day later, so it comes last.
    exec(c(),
         "UPDATE usb_cleanup SET updated_at='2024-01-01 00:00:00' WHERE queue_name<>'q_x';"
         "UPDATE usb_cleanup SET updated_at='2024-01-02 00:00:00' WHERE queue_name='q_x'");
    EXPECT_EQ(*db().pending_usb_cleanups(),
              (std::vector<UsbCleanupRow>{{"usb://b", "q_b"}, {"usb://c", "q_c"}, {std::nullopt, "q_x"}}));

    ASSERT_TRUE(db().clear_usb_cleanup("q_x"));
    EXPECT_FALSE(by_adapter("ad-u").usb_cleanup_pending);
    EXPECT_EQ(db().pending_usb_cleanups()->size(), 2u);
    // Clearing a queue that was never marked succeeds, so callers need not check for a mark first.
    EXPECT_TRUE(db().clear_usb_cleanup("q_never"));
}

}  // namespace
}  // namespace zelmorant::db
