/*
 * Tests the guard that records a USB print queue for later removal when it goes out of scope
 * armed. Ownership or a freshly prepared queue arms it, and disarm or a move takes that away. The
 * record has two parts, a row in usb_cleanup and a flag on the printer that uses the queue. The
 * guard leaves queues in use by a printer alone, whereas remember_usb_cleanup writes the record
 * directly, which the tests use to set up older records.
 */
#include <gtest/gtest.h>

#include <utility>

#include "station_commands/base/usb_queue_cleanup.hpp"
#include "support/station/station_fixture.hpp"

namespace zelmorant::station_commands {
namespace {

using zelmorant::testing::StationDatabase;

const std::optional<std::string> kUri = "usb://Acme/Receipt?serial=1";

// This row exists only in memory. With no such printer in the database, an armed guard made from
// it would record the queue when dropped.
db::PrinterRow usb_printer(std::optional<std::string> owner) {
    db::PrinterRow p;
    p.id = "p-1";
    p.adapter_id = "adapter-1";
    p.connection = "usb";
    p.endpoint = "caja";
    p.usb_uri = kUri;
    p.usb_queue_owner = std::move(owner);
    return p;
}

TEST(UsbQueueCleanup, ArmedOnlyForStationOwnedQueues) {
    StationDatabase db;
    // The owner must be exactly "station": other case, a trailing blank or no owner leaves the
    // guard unarmed.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"station", true},  {"user", false},    {std::nullopt, false},
        {"Station", false}, {"STATION", false}, {"station ", false},
    };
    for (const auto& [owner, armed] : cases) {
        SCOPED_TRACE(owner.value_or("<none>"));
        auto guard = UsbQueueCleanup::for_printer(db.lock(), usb_printer(owner));
        EXPECT_EQ(guard.armed(), armed);
        EXPECT_EQ(guard.queue_name(), "caja");
        EXPECT_EQ(guard.usb_uri(), kUri);
        // Without this the "station" round would leave a row for "caja" and break the check at the
        // end.
        guard.disarm();
    }
    db::UsbSelectionRow selection{"sel-1", 7, kUri, "zelmorant_usb_1", "Caja", "station", 0};
    auto from_selection = UsbQueueCleanup::for_selection(db.lock(), selection);
    EXPECT_TRUE(from_selection.armed());
    EXPECT_EQ(from_selection.queue_name(), "zelmorant_usb_1");
    from_selection.disarm();
    selection.queue_owner = "user";
    EXPECT_FALSE(UsbQueueCleanup::for_selection(db.lock(), selection).armed());
    EXPECT_TRUE(db.cleanups().empty());
}

TEST(UsbQueueCleanup, DroppingAnArmedGuardRecordsAQueueNoPrinterUses) {
    StationDatabase db;
    db.add_usb_printer("adapter-1", "caja", kUri, "station");
    { UsbQueueCleanup guard(db.lock(), "zelmorant_usb_1", kUri, true); }
    auto rows = db.cleanups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].queue_name, "zelmorant_usb_1");
    EXPECT_EQ(rows[0].usb_uri, kUri);
    EXPECT_EQ(rows[0].pending, 1);
    // The printer has the same device address but another queue, so the flag must follow the queue
    // name and not the address.
    EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
}

TEST(UsbQueueCleanup, AQueueAPrinterStillPrintsThroughIsNeverRecorded) {
    StationDatabase db;
    for (const char* owner : {"station", "user"}) {
        SCOPED_TRACE(owner);
        db.exec("DELETE FROM printer");
        db.add_usb_printer("adapter-1", "caja", kUri, owner);
        { UsbQueueCleanup guard(db.lock(), "caja", kUri, true); }
        { auto guard = UsbQueueCleanup::for_printer(db.lock(), *db.printer("adapter-1")); }
        EXPECT_TRUE(db.cleanups().empty());
        EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
    }
    // A printer of another connection does not print through a queue.
    db.exec("DELETE FROM printer");
    // The endpoint text equals the queue name on purpose: only the connection tells this printer
    // apart from one that uses the queue.
    db.add_printer({.adapter_id = "adapter-2", .connection = "wifi", .endpoint = "caja"});
    { UsbQueueCleanup guard(db.lock(), "caja", kUri, true); }
    EXPECT_EQ(db.cleanups().size(), 1u);
}

TEST(UsbQueueCleanup, TheOwnerOfAQueueIsWhatItsOwnPrinterRecords) {
    StationDatabase db;
    db.add_usb_printer("adapter-1", "zelmorant_usb_1", kUri, "station");
    db.add_usb_printer("adapter-2", "caja", "usb://Acme/Other", "user");
    // A queue that no printer has stored counts as the user's, so it is not taken for one the
    // station may remove.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"zelmorant_usb_1", "station"},
        {"caja", "user"},
        // The same device under another queue: not the station's.
        {"mostrador", "user"},
    };
    for (const auto& [queue, owner] : cases) EXPECT_EQ(recorded_queue_owner(db.lock(), queue).value(), owner) << queue;
    db.poison();
    // A broken lock must give an error here and not the "user" default, so the caller can tell
    // unknown from not found.
    EXPECT_FALSE(recorded_queue_owner(db.lock(), "caja").has_value());
}

TEST(UsbQueueCleanup, DisarmedOrMovedFromGuardRecordsNothing) {
    StationDatabase db;
    { UsbQueueCleanup guard(db.lock(), "caja", kUri, false); }
    {
        UsbQueueCleanup guard(db.lock(), "caja", kUri, true);
        // The move hands over the duty to record. If both stayed armed, disarming one would not
        // stop the other from recording the queue.
        UsbQueueCleanup moved = std::move(guard);
        EXPECT_FALSE(guard.armed());  // NOLINT(bugprone-use-after-move)
        EXPECT_TRUE(moved.armed());
        moved.disarm();
    }
    EXPECT_TRUE(db.cleanups().empty());

    // Moving over an armed guard releases the overwritten one.
    {
        UsbQueueCleanup first(db.lock(), "uno", std::nullopt, true);
        // "uno" is recorded during this assignment. Afterwards the guard holds "dos" unarmed, so
        // the end of the scope adds no second row.
        first = UsbQueueCleanup(db.lock(), "dos", std::nullopt, false);
        EXPECT_EQ(first.queue_name(), "dos");
    }
    auto rows = db.cleanups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].queue_name, "uno");
}

TEST(UsbQueueCleanup, PreparedQueueDecidesTheArming) {
    StationDatabase db;
    {
        // Reused queue: an armed guard is disarmed without touching the database.
        UsbQueueCleanup guard(db.lock(), "caja", kUri, true);
        // With the lock broken, the switch to unarmed must come from the guard's own state alone.
        db.poison();
        guard.use_prepared_queue({"otra", false});
        EXPECT_FALSE(guard.armed());
        EXPECT_EQ(guard.queue_name(), "otra");
        EXPECT_EQ(guard.usb_uri(), kUri);
    }
    StationDatabase fresh;
    {
        UsbQueueCleanup guard(fresh.lock(), "caja", kUri, false);
        // The flag true means the queue was newly created. It arms the guard, and the new name
        // replaces "caja", so the row written at the end of the scope names the queue that really
        // exists.
        guard.use_prepared_queue({"zelmorant_usb_ab", true});
        EXPECT_TRUE(guard.armed());
    }
    auto rows = fresh.cleanups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].queue_name, "zelmorant_usb_ab");
    EXPECT_EQ(rows[0].usb_uri, kUri);
}

TEST(UsbQueueCleanup, DisarmClearsAnOlderRecordEvenWhenNotArmed) {
    StationDatabase db;
    db.add_usb_printer("adapter-1", "caja", kUri, "user");
    remember_usb_cleanup(db.lock(), kUri, "caja");
    // A second record, for another queue, shows that disarm clears its own queue's row and not the
    // whole table.
    remember_usb_cleanup(db.lock(), std::nullopt, "otra");
    ASSERT_TRUE(db.printer("adapter-1")->usb_cleanup_pending);

    UsbQueueCleanup guard(db.lock(), "caja", kUri, false);
    guard.disarm();
    EXPECT_FALSE(guard.armed());
    EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
    auto rows = db.cleanups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].queue_name, "otra");
}

TEST(UsbQueueCleanup, SecondRecordingRefreshesTheOneRow) {
    StationDatabase db;
    { UsbQueueCleanup guard(db.lock(), "caja", "usb://Acme/Old", true); }
    // Backdated so that the refresh is visible even if both recordings fall within the same
    // second.
    db.exec("UPDATE usb_cleanup SET updated_at='2000-01-01 00:00:00'");
    { UsbQueueCleanup guard(db.lock(), "caja", kUri, true); }
    auto rows = db.cleanups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usb_uri, kUri);
    // Compared as text, which works because this date format sorts in time order.
    EXPECT_GT(rows[0].updated_at, "2000-01-01 00:00:00");
}

TEST(UsbQueueCleanup, QueueWithoutPrinterWritesOnlyTheCleanupRow) {
    StationDatabase db;
    db.add_usb_printer("adapter-1", "caja", kUri, "station");
    // No printer uses this queue, so there is no flag to set, and the one existing printer must
    // stay untouched.
    remember_usb_cleanup(db.lock(), std::nullopt, "sin_impresora");
    EXPECT_EQ(db.cleanups().size(), 1u);
    EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
}

TEST(UsbQueueCleanup, FailedFirstStatementLeavesThePrinterFlagAlone) {
    StationDatabase db;
    db.add_usb_printer("adapter-1", "caja", kUri, "station");
    // Makes the insert into usb_cleanup fail. The printer's flag must then stay unset, or it would
    // point to a cleanup that has no row.
    db.exec("CREATE TRIGGER no_insert BEFORE INSERT ON usb_cleanup BEGIN SELECT RAISE(FAIL, 'refused'); END");
    remember_usb_cleanup(db.lock(), kUri, "caja");
    EXPECT_TRUE(db.cleanups().empty());
    EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
    db.exec("DROP TRIGGER no_insert");

    remember_usb_cleanup(db.lock(), kUri, "caja");
    // The same for the opposite direction: when the row cannot be deleted, the flag has to stay
    // set so that row and flag still agree.
    db.exec("CREATE TRIGGER no_delete BEFORE DELETE ON usb_cleanup BEGIN SELECT RAISE(FAIL, 'refused'); END");
    UsbQueueCleanup guard(db.lock(), "caja", kUri, true);
    guard.disarm();
    // The guard is unarmed even though the database refused, so dropping it will not record the
    // queue again.
    EXPECT_FALSE(guard.armed());
    EXPECT_EQ(db.cleanups().size(), 1u);
    EXPECT_TRUE(db.printer("adapter-1")->usb_cleanup_pending);
}

TEST(UsbQueueCleanup, BrokenLockLeavesNoTrace) {
    StationDatabase db;
    db.add_usb_printer("adapter-1", "caja", kUri, "station");
    db.poison();
    {
        // Dropped while armed at the end of the scope: the destructor has to get past the broken
        // lock without throwing.
        UsbQueueCleanup guard(db.lock(), "caja", kUri, true);
        UsbQueueCleanup disarmed(db.lock(), "caja", kUri, true);
        disarmed.disarm();
        EXPECT_FALSE(disarmed.armed());
    }
    // Has no result to report, so with a broken lock the call simply leaves the database as it
    // was.
    remember_usb_cleanup(db.lock(), kUri, "caja");
    EXPECT_TRUE(db.cleanups().empty());
    EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
}

}  // namespace
}  // namespace zelmorant::station_commands
