// Device selections: short-lived, one-time offers of scanned devices.

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "db/database.hpp"
#include "db/query.hpp"

namespace zelmorant::db {

namespace {

// NOLINTBEGIN(bugprone-macro-parentheses): var is the name the macro declares
#define ZM_READ(var, expr) \
    auto var = (expr);     \
    if (!var) return fail(std::move(var.error()))
// NOLINTEND(bugprone-macro-parentheses)

Result<UsbSelectionRow> usb_selection_from_row(const sqlite::Statement& s) {
    // Columns are read by position, so these indexes must follow the SELECT list in
    // consume_usb_selection. Queue name, name and owner are neighbouring texts: swapping two of
    // them there would raise no error here and would put values in the wrong fields.
    ZM_READ(selection_id, s.text(0));
    ZM_READ(branch_id, s.int64(1));
    // usb_uri is nullable in the table, so NULL becomes an empty optional instead of an error that
    // would fail the row.
    ZM_READ(usb_uri, s.optional_text(2));
    ZM_READ(queue_name, s.text(3));
    ZM_READ(name, s.text(4));
    ZM_READ(queue_owner, s.text(5));
    ZM_READ(expires_at, s.int64(6));
    return UsbSelectionRow{
        std::move(*selection_id), *branch_id, std::move(*usb_uri), std::move(*queue_name), std::move(*name),
        std::move(*queue_owner),  *expires_at};
}

// Maps a row of the SELECT in consume_bluetooth_selection, again by position. fallback_endpoint
// may be NULL, and requires_pairing comes back as a bool from the 0 or 1 that
// store_bluetooth_selection wrote.
Result<BluetoothSelectionRow> bluetooth_selection_from_row(const sqlite::Statement& s) {
    ZM_READ(selection_id, s.text(0));
    ZM_READ(branch_id, s.int64(1));
    ZM_READ(physical_id, s.text(2));
    ZM_READ(name, s.text(3));
    ZM_READ(transport, s.text(4));
    ZM_READ(expires_at, s.int64(5));
    ZM_READ(fallback_endpoint, s.optional_text(6));
    ZM_READ(requires_pairing, s.boolean(7));
    return BluetoothSelectionRow{
        std::move(*selection_id), *branch_id,  std::move(*physical_id),       std::move(*name),
        std::move(*transport),    *expires_at, std::move(*fallback_endpoint), *requires_pairing};
}

#undef ZM_READ

// Gives the clock in Unix milliseconds, which the purges compare with expires_at. The consume
// methods take their time from the caller, who must use the same unit.
std::int64_t now_millis() {
    return time::unix_millis(time::now());
}

}  // namespace

// Clears dead offers, then inserts the new one. No transaction is opened here, so the two
// statements succeed or fail separately.
Status Database::store_usb_selection_with_metadata(std::string_view selection_id, std::int64_t branch_id,
                                                   const std::optional<std::string>& usb_uri,
                                                   std::string_view queue_name, std::string_view name,
                                                   std::string_view queue_owner, std::int64_t expires_at) {
    // The purge covers all branches and uses the same limit as consuming: at 1000, an offer
    // expiring at 1000 goes, and an unused one expiring at 1001 stays.
    auto purged =
        conn_.execute("DELETE FROM usb_selection WHERE expires_at <= ?1 OR consumed_at IS NOT NULL", now_millis());
    if (!purged) return fail(std::move(purged.error()));
    // consumed_at is left out and so starts as NULL, which marks the offer as open. An id that
    // belongs to a live offer breaks the primary key and fails, while a used or expired one was
    // purged just above.
    return detail::as_status(
        conn_.execute("INSERT INTO usb_selection(selection_id,branch_id,queue_name,name,expires_at,usb_uri,"
                      "queue_owner)\n"
                      "             VALUES (?1,?2,?3,?4,?5,?6,?7)",
                      selection_id, branch_id, queue_name, name, expires_at, usb_uri, queue_owner));
}

Status Database::store_bluetooth_selection(std::string_view selection_id, std::int64_t branch_id,
                                           std::string_view physical_id, std::string_view name,
                                           std::string_view transport, std::int64_t expires_at,
                                           const std::optional<std::string>& fallback_endpoint, bool requires_pairing) {
    // Used offers are removed here and not when they are consumed, because the consuming call
    // still has to read its row after marking it.
    auto purged = conn_.execute("DELETE FROM bluetooth_selection WHERE expires_at <= ?1 OR consumed_at IS NOT NULL",
                                now_millis());
    if (!purged) return fail(std::move(purged.error()));
    // The bool is bound as 1 or 0 to suit the INTEGER column. as_status drops the row count and
    // keeps the error.
    return detail::as_status(
        conn_.execute("INSERT INTO bluetooth_selection(selection_id,branch_id,physical_id,name,transport,"
                      "expires_at,fallback_endpoint,requires_pairing)\n"
                      "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                      selection_id, branch_id, physical_id, name, transport, expires_at, fallback_endpoint,
                      requires_pairing ? 1 : 0));
}

// Takes an offer at most once: it marks the row first and then reads back what it marked.
Result<std::optional<UsbSelectionRow>> Database::consume_usb_selection(std::int64_t branch_id,
                                                                       std::string_view selection_id,
                                                                       std::int64_t now) {
    // The token goes into consumed_at in place of a time. Any non-NULL value means used, and a
    // fresh one lets the SELECT below find the row that this call took.
    const std::string token = new_uuid_text();
    // Test and mark are one UPDATE, so of two calls for the same offer the second finds
    // consumed_at set and changes no row. A SELECT before the UPDATE would leave a gap between
    // them.
    auto taken = conn_.execute(
        "UPDATE usb_selection SET consumed_at=?3\n"
        "             WHERE selection_id=?1 AND branch_id=?2 AND consumed_at IS NULL AND "
        "expires_at > ?4",
        selection_id, branch_id, token, now);
    if (!taken) return fail(std::move(taken.error()));
    // Zero rows covers an unknown id, another branch, a used offer and an expired one; the caller
    // gets none for all four.
    if (*taken == 0) return std::optional<UsbSelectionRow>();
    return detail::query_one<UsbSelectionRow>(
        conn_,
        "SELECT selection_id,branch_id,usb_uri,queue_name,name,queue_owner,expires_at\n"
        "                 FROM usb_selection WHERE selection_id=?1 AND consumed_at=?2",
        usb_selection_from_row, selection_id, token);
}

Result<std::optional<BluetoothSelectionRow>> Database::consume_bluetooth_selection(std::int64_t branch_id,
                                                                                   std::string_view selection_id,
                                                                                   std::int64_t now) {
    // Same scheme as for USB offers: the token marks the row and then identifies it.
    const std::string token = new_uuid_text();
    auto taken = conn_.execute(
        "UPDATE bluetooth_selection SET consumed_at=?3\n"
        "             WHERE selection_id=?1 AND branch_id=?2 AND consumed_at IS NULL AND "
        "expires_at > ?4",
        selection_id, branch_id, token, now);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken == 0) return std::optional<BluetoothSelectionRow>();
    // If this read fails, the offer stays consumed and the caller gets the error; a second try
    // with the same id would return none.
    return detail::query_one<BluetoothSelectionRow>(
        conn_,
        "SELECT selection_id,branch_id,physical_id,name,transport,expires_at,fallback_endpoint,"
        "requires_pairing\n"
        "             FROM bluetooth_selection WHERE selection_id=?1 AND consumed_at=?2",
        bluetooth_selection_from_row, selection_id, token);
}

}  // namespace zelmorant::db
