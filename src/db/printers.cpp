// Printer records and USB queue clean-ups.

#include "db/database.hpp"
#include "db/query.hpp"

namespace zelmorant::db {

namespace {

// printer_from_row reads these by position, so both have to change together. The queries built by
// printer_query share this list.
constexpr std::string_view kPrinterColumns =
    "id,adapter_id,name,connection,endpoint,branch_name,availability,usb_uri,"
    "usb_queue_owner,usb_cleanup_pending";

// The argument is everything after the table name, such as "WHERE adapter_id = ?1". It is pasted
// in as SQL, so values belong in bound parameters.
std::string printer_query(std::string_view rest) {
    std::string sql = "SELECT ";
    sql.append(kPrinterColumns).append(" FROM printer ").append(rest);
    return sql;
}

// NOLINTBEGIN(bugprone-macro-parentheses): var is the name the macro declares
#define ZM_READ(var, expr) \
    auto var = (expr);     \
    if (!var) return fail(std::move(var.error()))
// NOLINTEND(bugprone-macro-parentheses)

Result<PrinterRow> printer_from_row(const sqlite::Statement& s) {
    ZM_READ(id, s.text(0));
    // Columns that may be NULL are read with optional_text: the wifi and Bluetooth updates, for
    // instance, set usb_uri and usb_queue_owner to NULL.
    ZM_READ(adapter_id, s.optional_text(1));
    ZM_READ(name, s.text(2));
    ZM_READ(connection, s.text(3));
    ZM_READ(endpoint, s.text(4));
    ZM_READ(branch_name, s.optional_text(5));
    ZM_READ(availability, s.text(6));
    ZM_READ(usb_uri, s.optional_text(7));
    ZM_READ(usb_queue_owner, s.optional_text(8));
    ZM_READ(usb_cleanup_pending, s.boolean(9));
    return PrinterRow{std::move(*id),           std::move(*adapter_id), std::move(*name),
                      std::move(*connection),   std::move(*endpoint),   std::move(*branch_name),
                      std::move(*availability), std::move(*usb_uri),    std::move(*usb_queue_owner),
                      *usb_cleanup_pending};
}

#undef ZM_READ

// Prefers the URI and falls back to the queue name: no URI and the endpoint "Label1" give
// "usb:Label1". The prefix sets these ids apart from those of wifi and Bluetooth printers, which
// are the bare endpoint. Insert and update both build the id here, so printer_by_physical_id finds
// a USB printer only under this form.
std::string usb_physical_id(const std::optional<std::string>& usb_uri, std::string_view endpoint) {
    std::string id = "usb:";
    id.append(usb_uri ? std::string_view(*usb_uri) : endpoint);
    return id;
}

// A URI match (only when a URI is given) or a queue-name match; URI first.
constexpr std::string_view kUsbMatch =
    "WHERE connection='usb' AND ((?1 IS NOT NULL AND usb_uri=?1) OR endpoint=?2) "
    "ORDER BY CASE WHEN ?1 IS NOT NULL AND usb_uri=?1 THEN 0 ELSE 1 END, id LIMIT 1";

}  // namespace

// Leaves out disconnected printers, although their rows still exist and the lookups below still
// find them.
Result<std::vector<PrinterRow>> Database::printers() {
    return detail::query_all<PrinterRow>(
        conn_, printer_query("WHERE availability != 'disconnected' ORDER BY created_at, id"), printer_from_row);
}

Result<std::optional<PrinterRow>> Database::printer_by_adapter(std::string_view adapter_id) {
    return detail::query_one<PrinterRow>(conn_, printer_query("WHERE adapter_id = ?1"), printer_from_row, adapter_id);
}

// Expects the stored form: the endpoint itself for wifi and Bluetooth, the "usb:" form of
// usb_physical_id for USB.
Result<std::optional<PrinterRow>> Database::printer_by_physical_id(std::string_view physical_id) {
    return detail::query_one<PrinterRow>(conn_, printer_query("WHERE physical_id = ?1"), printer_from_row, physical_id);
}

// Returns at most one printer even when two match. If one row has the given URI and another only
// the queue name, the CASE ranks them 0 and 1 and the URI row wins, whatever their ids. Without a
// URI only the queue name is compared.
Result<std::optional<PrinterRow>> Database::printer_by_usb(const std::optional<std::string>& usb_uri,
                                                           std::string_view endpoint) {
    return detail::query_one<PrinterRow>(conn_, printer_query(kUsbMatch), printer_from_row, usb_uri, endpoint);
}

Result<std::optional<std::string>> Database::usb_queue_owner(const std::optional<std::string>& usb_uri,
                                                             std::string_view endpoint) {
    // Same choice as printer_by_usb; a NULL owner (rows of older files) is none.
    std::string sql = "SELECT usb_queue_owner FROM printer ";
    sql.append(kUsbMatch);
    // Three layers: a database error, no matching row, and a matching row whose owner is NULL. The
    // last two both reach the caller as an empty optional.
    auto owner = detail::query_value<std::optional<std::string>>(conn_, sql, usb_uri, endpoint);
    if (!owner) return fail(std::move(owner.error()));
    if (!*owner) return std::optional<std::string>();
    return std::move(**owner);
}

// Includes disconnected printers, unlike printers(). The NOT NULL test is needed because the
// column is read as plain text.
Result<std::vector<std::string>> Database::adapter_ids() {
    return detail::query_all<std::string>(
        conn_, "SELECT adapter_id FROM printer WHERE adapter_id IS NOT NULL ORDER BY created_at, id",
        [](const sqlite::Statement& s) { return s.text(0); });
}

// An 'uncertain' job counts as pending here, though apply_retention already treats it as finished.
// Such a job therefore keeps delete_printer_by_adapter from removing its printer.
Result<std::uint32_t> Database::pending_count(std::string_view printer_id) {
    auto n = detail::query_value<std::uint32_t>(conn_,
                                                "SELECT COUNT(*) FROM print_job WHERE printer_id=?1 "
                                                "AND state IN ('accepted','printing','retryable_failed','uncertain')",
                                                printer_id);
    if (!n) return fail(std::move(n.error()));
    return n->value_or(0);
}

// The endpoint is bound once as ?4 and stored twice, as physical_id and as endpoint, so the two
// start out equal.
Status Database::insert_wifi_printer(std::string_view id, std::string_view adapter_id, std::string_view name,
                                     std::string_view endpoint) {
    return detail::as_status(
        conn_.execute("INSERT INTO printer(id,physical_id,adapter_id,name,connection,endpoint,availability,"
                      "created_at) VALUES (?1,?4,?2,?3,'wifi',?4,'ready',datetime('now'))",
                      id, adapter_id, name, endpoint));
}

// Builds the row as for wifi, with the endpoint as physical_id too; only the connection differs.
Status Database::insert_bluetooth_printer(std::string_view id, std::string_view adapter_id, std::string_view name,
                                          std::string_view endpoint) {
    return detail::as_status(
        conn_.execute("INSERT INTO printer(id,physical_id,adapter_id,name,connection,endpoint,availability,"
                      "created_at) VALUES (?1,?4,?2,?3,'bluetooth',?4,'ready',datetime('now'))",
                      id, adapter_id, name, endpoint));
}

Status Database::insert_usb_printer_with_metadata(std::string_view id, std::string_view adapter_id,
                                                  std::string_view name, const std::optional<std::string>& usb_uri,
                                                  std::string_view endpoint, std::string_view queue_owner) {
    // The row is written in two steps, and the transaction keeps others from seeing a USB printer
    // that has no URI and queue owner yet.
    return detail::in_transaction(conn_, [&]() -> Status {
        auto inserted = conn_.execute(
            "INSERT INTO printer(id,physical_id,adapter_id,name,connection,endpoint,availability,"
            "created_at) VALUES (?1,?2,?3,?4,'usb',?5,'ready',datetime('now'))",
            id, usb_physical_id(usb_uri, endpoint), adapter_id, name, endpoint);
        if (!inserted) return fail(std::move(inserted.error()));
        return detail::as_status(
            conn_.execute("UPDATE printer SET usb_uri=?2,usb_queue_owner=?3,usb_cleanup_pending=0 WHERE id=?1", id,
                          usb_uri, queue_owner));
    });
}

// Matches the adapter whatever its connection was, so a USB printer can become a wifi one. The USB
// columns are cleared along with it, and kUsbMatch no longer finds the row. It also brings a
// disconnected printer back to 'ready'. False means that no printer has this adapter id.
Result<bool> Database::update_wifi_printer(std::string_view adapter_id, std::string_view name,
                                           std::string_view endpoint) {
    auto n = conn_.execute(
        "UPDATE printer SET name=?2,physical_id=?3,connection='wifi',endpoint=?3,usb_uri=NULL,"
        "usb_queue_owner=NULL,usb_cleanup_pending=0,availability='ready' WHERE adapter_id=?1",
        adapter_id, name, endpoint);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// Unlike the wifi and USB updates, this one changes only a printer that is already Bluetooth.
// False can therefore mean an unknown adapter or one with another connection.
Result<bool> Database::update_bluetooth_printer(std::string_view adapter_id, std::string_view name,
                                                std::string_view endpoint) {
    auto n = conn_.execute(
        "UPDATE printer SET name=?2,physical_id=?3,connection='bluetooth',endpoint=?3,"
        "usb_uri=NULL,usb_queue_owner=NULL,usb_cleanup_pending=0,availability='ready' "
        "WHERE adapter_id=?1 AND connection='bluetooth'",
        adapter_id, name, endpoint);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// One UPDATE writes all the columns, so no transaction is needed as it is for the insert. The
// physical id is worked out again from the new URI and queue name, and any pending clean-up flag
// on the row is reset.
Result<bool> Database::update_usb_printer_with_metadata(std::string_view adapter_id, std::string_view name,
                                                        const std::optional<std::string>& usb_uri,
                                                        std::string_view endpoint, std::string_view queue_owner) {
    auto n = conn_.execute(
        "UPDATE printer SET name=?2,physical_id=?3,connection='usb',endpoint=?4,usb_uri=?5,"
        "usb_queue_owner=?6,usb_cleanup_pending=0,availability='ready' WHERE adapter_id=?1",
        adapter_id, name, usb_physical_id(usb_uri, endpoint), endpoint, usb_uri, queue_owner);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// Keeps the row, so its jobs still have their printer and a later update can set it to 'ready'
// again. Disconnecting twice returns true both times, since SQLite counts a matched row even when
// its value stays the same.
Result<bool> Database::disconnect_printer_by_adapter(std::string_view adapter_id) {
    auto n = conn_.execute("UPDATE printer SET availability='disconnected' WHERE adapter_id=?1", adapter_id);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// False means that the printer still has pending jobs and was kept.
Result<bool> Database::delete_printer_by_adapter(std::string_view adapter_id) {
    auto id = detail::query_value<std::string>(conn_, "SELECT id FROM printer WHERE adapter_id = ?1", adapter_id);
    if (!id) return fail(std::move(id.error()));
    // An unknown adapter counts as deleted, so repeating a delete that worked returns true again.
    if (!*id) return true;
    auto pending = pending_count(**id);
    if (!pending) return fail(std::move(pending.error()));
    if (*pending > 0) return false;
    auto n = conn_.execute("DELETE FROM printer WHERE id = ?1", **id);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

// Lists the clean-ups marked longest ago first. The timestamps have whole seconds only, so the
// queue name settles the order within one second.
Result<std::vector<UsbCleanupRow>> Database::pending_usb_cleanups() {
    return detail::query_all<UsbCleanupRow>(conn_,
                                            "SELECT usb_uri,queue_name FROM usb_cleanup WHERE pending=1 "
                                            "ORDER BY updated_at, queue_name",
                                            [](const sqlite::Statement& s) -> Result<UsbCleanupRow> {
                                                auto uri = s.optional_text(0);
                                                if (!uri) return fail(std::move(uri.error()));
                                                auto queue = s.text(1);
                                                if (!queue) return fail(std::move(queue.error()));
                                                return UsbCleanupRow{std::move(*uri), std::move(*queue)};
                                            });
}

// Keeps one row per queue. Marking a queue again replaces its URI, even with NULL, and renews
// updated_at, which moves it to the end of pending_usb_cleanups.
Status Database::mark_usb_cleanup_pending(const std::optional<std::string>& usb_uri, std::string_view queue_name) {
    return detail::in_transaction(conn_, [&]() -> Status {
        auto upserted = conn_.execute(
            "INSERT INTO usb_cleanup(queue_name,usb_uri,pending,updated_at) "
            "VALUES (?1,?2,1,datetime('now')) ON CONFLICT(queue_name) DO UPDATE SET "
            "usb_uri=excluded.usb_uri,pending=1,updated_at=excluded.updated_at",
            queue_name, usb_uri);
        if (!upserted) return fail(std::move(upserted.error()));
        // For a USB printer the endpoint is the queue name, and that links its row to the
        // clean-up. Without a matching printer the usb_cleanup row alone keeps the task.
        return detail::as_status(conn_.execute(
            "UPDATE printer SET usb_cleanup_pending=1 WHERE connection='usb' AND endpoint=?1", queue_name));
    });
}

// Removes the clean-up row instead of setting pending to 0, and resets the printer's flag in the
// same transaction so that the two tables agree. A queue that was not marked simply matches no
// row.
Status Database::clear_usb_cleanup(std::string_view queue_name) {
    return detail::in_transaction(conn_, [&]() -> Status {
        auto deleted = conn_.execute("DELETE FROM usb_cleanup WHERE queue_name=?1", queue_name);
        if (!deleted) return fail(std::move(deleted.error()));
        return detail::as_status(conn_.execute(
            "UPDATE printer SET usb_cleanup_pending=0 WHERE connection='usb' AND endpoint=?1", queue_name));
    });
}

}  // namespace zelmorant::db
