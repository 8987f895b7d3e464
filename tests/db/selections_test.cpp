/*
 * Checks the short-lived printer offers, kept in one table for USB and one for Bluetooth. An offer
 * is stored with a branch and an expiry time in milliseconds, and can be consumed once, by the
 * same branch, before it expires. Consuming marks the row instead of deleting it; the next store
 * into the same table removes used and expired rows. The tests pass the current time to each
 * consume call, so they can test the expiry without waiting.
 */
#include <sqlite3.h>

#include "db/db_fixture.hpp"
#include "lib/sqlite/error.hpp"

namespace zelmorant::db {
namespace {

using test::exec;
using test::scalar;

// Far enough ahead that no purge during the test removes it.
constexpr std::int64_t kFuture = 4102444800000;  // 2100-01-01

// The helpers derive the remaining columns from the offer's id, so a test states just the values
// it is about and can still predict the full row.
class SelectionTest : public test::DbTest {
protected:
    void SetUp() override { db_.emplace(open_db()); }
    Database& db() { return *db_; }
    sqlite::Connection& c() { return db_->connection(); }

    // The ASSERT leaves only this helper, not the calling test, which goes on after the failure is
    // recorded.
    void store_usb(const std::string& id, std::int64_t branch, std::int64_t expires,
                   std::optional<std::string> uri = std::nullopt) {
        auto ok = db().store_usb_selection_with_metadata(id, branch, uri, "q_" + id, "USB " + id, "station", expires);
        ASSERT_TRUE(ok) << ok.error().message();
    }
    void store_bt(const std::string& id, std::int64_t branch, std::int64_t expires, bool pairing = false,
                  std::optional<std::string> fallback = std::nullopt) {
        auto ok =
            db().store_bluetooth_selection(id, branch, "ble:" + id, "BT " + id, "ble", expires, fallback, pairing);
        ASSERT_TRUE(ok) << ok.error().message();
    }
    // An empty result means that no offer matched. A database error also returns empty but fails
    // the test, so tests that expect an error call the Database method directly.
    std::optional<UsbSelectionRow> take_usb(std::int64_t branch, const std::string& id, std::int64_t now) {
        auto r = db().consume_usb_selection(branch, id, now);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : std::nullopt;
    }
    std::optional<BluetoothSelectionRow> take_bt(std::int64_t branch, const std::string& id, std::int64_t now) {
        auto r = db().consume_bluetooth_selection(branch, id, now);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : std::nullopt;
    }
    // group_concat over no rows gives NULL, which coalesce turns into an empty string. The inner
    // query sorts the ids so the text can be compared. The table name is pasted into the SQL, so
    // pass fixed names only.
    std::string ids(const char* table) {
        return scalar<std::string>(c(), std::string("SELECT coalesce(group_concat(selection_id), '') FROM (SELECT "
                                                    "selection_id FROM ") +
                                            table + " ORDER BY selection_id)");
    }

    // Stays empty until SetUp opens the database, so the helpers must not be used before then.
    std::optional<Database> db_;
};

TEST_F(SelectionTest, UsbOfferIsConsumableOnceBeforeItsExpiry) {
    const std::int64_t t = kFuture;
    store_usb("u1", 7, t, std::string("usb://Star/TSP"));
    // The expiry itself is excluded: an offer that expires at T can be consumed at T - 1 but not
    // at T.
    EXPECT_EQ(take_usb(7, "u1", t), std::nullopt);      // expired at exactly T
    EXPECT_EQ(take_usb(8, "u1", t - 1), std::nullopt);  // another branch
    EXPECT_EQ(take_usb(7, "nope", t - 1), std::nullopt);
    // None of the three misses may spend the offer, or a wrong request could use up someone else's
    // selection.
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT consumed_at IS NULL FROM usb_selection"), 1);

    EXPECT_EQ(take_usb(7, "u1", t - 1), (UsbSelectionRow{"u1", 7, "usb://Star/TSP", "q_u1", "USB u1", "station", t}));
    // The mark is a text of 36 characters, the length of a hyphenated UUID, and not a time as the
    // column name suggests.
    const std::string token = scalar<std::string>(c(), "SELECT consumed_at FROM usb_selection");
    EXPECT_EQ(token.size(), 36u);
    // With a time of 0 the offer is far from expired, so the earlier consume is the only thing
    // that can refuse it. The mark must also stay as the first consume wrote it.
    EXPECT_EQ(take_usb(7, "u1", 0), std::nullopt);  // a second consume finds nothing
    EXPECT_EQ(scalar<std::string>(c(), "SELECT consumed_at FROM usb_selection"), token);
}

TEST_F(SelectionTest, BluetoothOfferReadsBackFallbackAndPairing) {
    store_bt("b1", 3, kFuture, true, std::string("classic:11:22"));
    store_bt("b2", 3, kFuture, false);
    store_bt("b3", 3, kFuture, false);
    // The store call takes a bool, so the value 2 has to be written by SQL. It shows that any
    // non-zero number, not just 1, reads back as true.
    exec(c(), "UPDATE bluetooth_selection SET requires_pairing=2 WHERE selection_id='b3'");

    EXPECT_EQ(take_bt(3, "b1", kFuture - 1),
              (BluetoothSelectionRow{"b1", 3, "ble:b1", "BT b1", "ble", kFuture, "classic:11:22", true}));
    auto b2 = take_bt(3, "b2", kFuture - 1);
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->fallback_endpoint, std::nullopt);
    EXPECT_FALSE(b2->requires_pairing);
    EXPECT_TRUE(take_bt(3, "b3", kFuture - 1)->requires_pairing);
    EXPECT_EQ(take_bt(3, "b1", kFuture - 1), std::nullopt);
    EXPECT_EQ(take_bt(3, "b1", kFuture), std::nullopt);
    // Reads the raw column: consuming b3 reported true but left the stored 2 as it was.
    EXPECT_EQ(scalar<std::string>(c(),
                                  "SELECT CAST(group_concat(requires_pairing) AS TEXT) FROM "
                                  "(SELECT requires_pairing FROM bluetooth_selection "
                                  "ORDER BY selection_id)"),
              "1,0,2");
}

// A refused request from another branch must not spend the offer, in either table.
TEST_F(SelectionTest, WrongBranchLeavesOfferOpenForTheRightOne) {
    store_bt("b1", 1, kFuture);
    EXPECT_EQ(take_bt(2, "b1", 0), std::nullopt);
    EXPECT_TRUE(take_bt(1, "b1", 0));
    store_usb("u1", 1, kFuture);
    EXPECT_EQ(take_usb(2, "u1", 0), std::nullopt);
    EXPECT_TRUE(take_usb(1, "u1", 0));
}

TEST_F(SelectionTest, StorePurgesConsumedAndExpiredOffersOfEveryBranch) {
    store_usb("u-open-same", 1, kFuture);
    store_usb("u-open-other", 2, kFuture);
    store_usb("u-used", 1, kFuture);
    // Marks the offer as used but leaves the row in place, so it still appears in the list before
    // the next store.
    ASSERT_TRUE(take_usb(1, "u-used", 0));
    store_bt("b-open", 9, kFuture);
    // Expired offers, written after the last store so that no purge ran yet.
    exec(c(),
         "INSERT INTO usb_selection(selection_id,branch_id,queue_name,name,expires_at) VALUES"
         " ('u-expired-same',1,'q','n',1000), ('u-expired-other',2,'q','n',1000);"
         "INSERT INTO bluetooth_selection(selection_id,branch_id,physical_id,name,transport,"
         "expires_at) VALUES ('b-expired',9,'ble:x','n','ble',1000)");
    EXPECT_EQ(ids("usb_selection"), "u-expired-other,u-expired-same,u-open-other,u-open-same,u-used");

    // One store clears the used row and the expired rows of branches 1 and 2, though it writes for
    // branch 1 only. Open offers of both branches stay.
    store_usb("u-new", 1, kFuture);
    EXPECT_EQ(ids("usb_selection"), "u-new,u-open-other,u-open-same");
    // A store into one table leaves the other alone.
    EXPECT_EQ(ids("bluetooth_selection"), "b-expired,b-open");
    store_bt("b-new", 9, kFuture);
    EXPECT_EQ(ids("bluetooth_selection"), "b-new,b-open");
}

// The purge is not rolled back when the insert after it fails. u1 is neither used nor expired, so
// the purge keeps it and its id still collides.
TEST_F(SelectionTest, DuplicateIdFailsButPurgeStaysDone) {
    store_usb("u1", 1, kFuture);
    exec(c(),
         "INSERT INTO usb_selection(selection_id,branch_id,queue_name,name,expires_at) VALUES"
         " ('u-old',1,'q','n',1000)");
    auto dup = db().store_usb_selection_with_metadata("u1", 1, std::nullopt, "q", "n", "user", kFuture);
    ASSERT_FALSE(dup);
    EXPECT_EQ(sqlite::error_code(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
    // u-old is gone although the store returned an error.
    EXPECT_EQ(ids("usb_selection"), "u1");

    store_bt("b1", 1, kFuture);
    auto bt_dup = db().store_bluetooth_selection("b1", 1, "ble:x", "x", "ble", kFuture, std::nullopt, false);
    ASSERT_FALSE(bt_dup);
    EXPECT_EQ(sqlite::error_code(bt_dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Values must come back exactly as passed in, including a negative branch id and a missing URI,
// which is stored as NULL and not as empty text.
TEST_F(SelectionTest, StoredValuesAreBoundAsGiven) {
    store_usb("u1", -5, kFuture);
    auto row = take_usb(-5, "u1", 0);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->usb_uri, std::nullopt);
    EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT usb_uri IS NULL FROM usb_selection"), 1);
    // Text that looks like SQL is only data.
    auto ok = db().store_usb_selection_with_metadata("x'; DELETE FROM usb_selection; --", 1, std::nullopt, "q", "n",
                                                     "user", kFuture);
    ASSERT_TRUE(ok);
    // Finding the offer under the same text shows that it was stored unchanged, and that the table
    // was not emptied.
    EXPECT_TRUE(take_usb(1, "x'; DELETE FROM usb_selection; --", 0));
}

TEST_F(SelectionTest, UnreadableStoredValueIsAnError) {
    store_usb("u1", 1, kFuture);
    exec(c(), "UPDATE usb_selection SET branch_id='seven'");  // no longer an integer
    EXPECT_EQ(take_usb(1, "u1", 0), std::nullopt);            // 'seven' <> 1: no match, no error
    // Restores the branch so that the row matches again, and makes the queue name a blob, which
    // cannot be read as text.
    exec(c(), "UPDATE usb_selection SET branch_id=1, queue_name=X'00'");
    auto broken = db().consume_usb_selection(1, "u1", 0);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("queue_name"), std::string::npos);
    // The row is marked as used before its values are read, and the read error does not undo that,
    // so a retry finds nothing.
    EXPECT_EQ(take_usb(1, "u1", 0), std::nullopt);  // spent by the failed read-back
}

}  // namespace
}  // namespace zelmorant::db
