// USB printers: "usb_scan", "add_usb", "edit_usb".

#include "common/uuid.hpp"
#include "station_commands/base/base.hpp"
#include "station_commands/operations/common.hpp"
#include "station_commands/operations/operations.hpp"
#include "transport/usb/names.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::station_commands {

namespace {

namespace usb = transport::usb;

// A consumed selection of the command's branch, or "usb_selection_expired".
Result<db::UsbSelectionRow> consume_selection(Guarded<db::Database>& db, const cloud::CloudCommand& command,
                                              const json::Json& payload) {
    // The payload is checked before the selection is consumed, so a malformed request does not use
    // up an offer.
    auto selection_id = detail::read_selection_id(payload, "UsbSelection");
    if (!selection_id) return fail(std::move(selection_id.error()));
    // The same clock that set the deadline in scan_usb, so the stored expiry and this time can be
    // compared.
    const std::int64_t now = selection_now_ms();
    auto consumed =
        db.with([&](db::Database& d) { return d.consume_usb_selection(command.branch_id, *selection_id, now); });
    if (!consumed) return fail(std::move(consumed.error()));
    // A successful query without a row is the expired case; a query that itself failed was already
    // returned above with its own error.
    if (!*consumed) return fail(std::string(kUsbSelectionExpired));
    return std::move(**consumed);
}

// The owner of the queue a device prints through: "station" for a queue
// created now, else the one a USB printer row records for that queue.
Result<std::string> queue_owner(Guarded<db::Database>& db, const usb::PreparedUsbQueue& prepared) {
    // A queue made a moment ago cannot be looked up in a printer row yet, so its owner is given
    // directly.
    if (prepared.created) return std::string(kStationQueueOwner);
    return recorded_queue_owner(db, prepared.queue);
}

std::string usb_physical_id(const std::optional<std::string>& usb_uri, const std::string& queue) {
    return "usb:" + usb_uri.value_or(queue);
}

// What add_usb and edit_usb share once the selection is consumed: the test
// print, then the guard on the prepared queue and the device's identity.
struct BoundDevice {
    db::UsbSelectionRow selection;
    usb::PreparedUsbQueue prepared;
    UsbQueueCleanup guard;
    std::string owner;
    std::string physical_id;
};

}  // namespace

Result<std::optional<db::PrinterRow>> existing_usb_printer(Guarded<db::Database>& db,
                                                           const std::optional<std::string>& usb_uri,
                                                           const std::string& queue_name,
                                                           const std::string& physical_id) {
    // Both lookups run in one hold of the lock, so no other change can come between them. The
    // second runs only when the first succeeded without a match, and its result may be a printer
    // of another connection type.
    return db.with([&](db::Database& d) -> Result<std::optional<db::PrinterRow>> {
        auto by_device = d.printer_by_usb(usb_uri, queue_name);
        if (!by_device || *by_device) return by_device;
        return d.printer_by_physical_id(physical_id);
    });
}

// Works in two phases: first it clears left-over queues, then it lists devices and stores an offer
// for each. The order lets discovery run after the removals, so a queue just removed is not
// offered as a device's existing queue.
runtime::Task<Result<json::Json>> scan_usb(Guarded<db::Database>& db, std::int64_t branch_id) {
    // The list is copied out under the lock and worked through afterwards, because each removal is
    // awaited.
    auto cleanups = db.with([](db::Database& d) { return d.pending_usb_cleanups(); });
    if (!cleanups) co_return fail(std::move(cleanups.error()));
    for (const auto& cleanup : *cleanups) {
        // A removal that fails stays pending for the next scan.
        if (!co_await usb::remove_queue(cleanup.queue_name)) continue;
        // The record is cleared only after the queue is gone. In the reverse order, a stop between
        // the two steps would leave a queue that nothing remembers to remove.
        auto cleared = db.with([&](db::Database& d) { return d.clear_usb_cleanup(cleanup.queue_name); });
        if (!cleared) co_return fail(std::move(cleared.error()));
    }

    auto found = co_await usb::platform::discover();
    if (!found) co_return fail(transport_failure(found.error()));

    // Set once after discovery, so all devices of this scan expire together, 90,000 ms from now.
    const std::int64_t expires_at = selection_now_ms() + kSelectionLifetimeMs;
    json::Json devices = json::Json::array();
    for (const auto& device : *found) {
        const std::optional<std::string> uri = device.uri;
        std::string queue;
        std::string owner;
        // A device that already has a queue keeps it, along with the owner recorded for it.
        // Otherwise a name is derived from the URI and the station becomes the owner; the queue
        // itself is not created during the scan but in prepare_and_test_usb, once the device is
        // chosen.
        if (device.queue) {
            queue = *device.queue;
            auto recorded = recorded_queue_owner(db, queue);
            if (!recorded) co_return fail(std::move(recorded.error()));
            owner = std::move(*recorded);
        } else {
            auto named = usb::private_queue_name(device.uri);
            if (!named) co_return fail(std::move(named.error()));
            queue = std::move(*named);
            owner = kStationQueueOwner;
        }
        // The caller sees this id, the name and the transport; URI, queue and owner stay in the
        // database until the selection is consumed.
        const std::string selection_id = new_uuid_text();
        auto stored = db.with([&](db::Database& d) {
            return d.store_usb_selection_with_metadata(selection_id, branch_id, uri, queue, device.name, owner,
                                                       expires_at);
        });
        // A failed store ends the scan without a list, though selections stored earlier in the
        // loop are not taken back.
        if (!stored) co_return fail(std::move(stored.error()));
        json::Json entry = json::Json::object();
        entry["name"] = device.name;
        entry["selection_id"] = selection_id;
        entry["transport"] = "usb";
        devices.push_back(std::move(entry));
    }
    json::Json result = json::Json::object();
    result["devices"] = std::move(devices);
    co_return result;
}

runtime::Task<Result<json::Json>> usb_scan(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload) {
    (void)payload;
    co_return co_await scan_usb(db, command.branch_id);
}

// Each step depends on the one before: the queue must exist before it can be verified, and it is
// verified against the selected URI before a page is sent, so that the page does not go to a
// different device.
runtime::Task<Result<usb::PreparedUsbQueue>> prepare_and_test_usb(Guarded<db::Database>& db,
                                                                  db::UsbSelectionRow selection,
                                                                  std::optional<std::uint64_t> paper_width_mm) {
    // Made before the queue is prepared, so the guard is in place for each early return that
    // follows.
    auto guard = UsbQueueCleanup::for_selection(db, selection);
    auto prepared = co_await usb::prepare_queue(selection.queue_name, selection.usb_uri);
    if (!prepared) co_return fail(transport_failure(prepared.error()));
    // From here the guard knows the actual queue and whether it was created now. The name in the
    // prepared result is used from this point on, not the one in the selection.
    guard.use_prepared_queue(*prepared);

    if (auto verified = co_await usb::verify_queue(prepared->queue, selection.usb_uri); !verified)
        co_return fail(transport_failure(verified.error()));
    auto printer = usb::UsbTransport::from_endpoint(prepared->queue);
    if (!printer) co_return fail(transport_failure(printer.error()));
    auto page = test_bytes(paper_width_mm);
    if (!page) co_return fail(std::move(page.error()));
    if (auto written = co_await printer->write(*page); !written) co_return fail(transport_failure(written.error()));

    // Disarmed only after the page was written; a failed check, page or write above leaves through
    // the guard.
    guard.disarm();
    co_return std::move(*prepared);
}

namespace {

// Consumes the selection, prints the test page through a queue for the
// device and works out the queue's owner and the device's physical id. The
// returned guard watches the prepared queue, armed when it was created now.
runtime::Task<Result<BoundDevice>> bind_selected_device(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                        json::Json payload) {
    auto selection = consume_selection(db, command, payload);
    if (!selection) co_return fail(std::move(selection.error()));
    auto prepared = co_await prepare_and_test_usb(db, *selection, std::nullopt);
    if (!prepared) co_return fail(std::move(prepared.error()));

    // The guard inside prepare_and_test_usb is already disarmed, so a second one takes over for
    // the database steps still to come. Without it, a queue created now would be left behind when
    // the owner lookup or the caller's save fails.
    auto guard = UsbQueueCleanup::for_selection(db, *selection);
    guard.use_prepared_queue(*prepared);
    auto owner = queue_owner(db, *prepared);
    if (!owner) co_return fail(std::move(owner.error()));
    // Built before the return statement, which moves the selection and the prepared queue away.
    std::string physical_id = usb_physical_id(selection->usb_uri, prepared->queue);
    co_return BoundDevice{std::move(*selection), std::move(*prepared), std::move(guard), std::move(*owner),
                          std::move(physical_id)};
}

}  // namespace

// Binds the device first, then either inserts a new printer or takes over the one that already
// stands for it. Both paths disarm the guard only after their database write has succeeded, so an
// error on the way still leaves a newly created queue to the guard.
runtime::Task<Result<json::Json>> add_usb(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload) {
    auto bound = co_await bind_selected_device(db, std::move(command), std::move(payload));
    if (!bound) co_return fail(std::move(bound.error()));
    const db::UsbSelectionRow& selection = bound->selection;
    const std::string& queue = bound->prepared.queue;
    // The name comes from the scanned device, passed through the visible-name filter, and the same
    // text is stored and returned.
    const std::string name = usb::safe_visible_name(std::optional<std::string_view>(selection.name));

    auto existing = existing_usb_printer(db, selection.usb_uri, queue, bound->physical_id);
    if (!existing) co_return fail(std::move(existing.error()));

    // No printer stands for the device yet, so it gets new credentials. They are stored before the
    // row is inserted.
    if (!*existing) {
        auto adapter = co_await detail::create_adapter();
        if (!adapter) co_return fail(std::move(adapter.error()));
        auto inserted = db.with([&](db::Database& d) {
            return d.insert_usb_printer_with_metadata(adapter->printer_id, adapter->adapter_id, name, selection.usb_uri,
                                                      queue, bound->owner);
        });
        if (!inserted) co_return fail(std::move(inserted.error()));
        // The new row now refers to the queue, so it must no longer be removed.
        bound->guard.disarm();
        co_return detail::adapter_result(adapter->adapter_id, adapter->api_key, name);
    }

    // The match by physical id can return a printer of another type, and such a row is not turned
    // into a USB printer. The guard is still armed on this return.
    if ((*existing)->connection != "usb") co_return fail(std::string(kUsbIdentityConflict));
    // The existing adapter id and key are reused, so whoever already holds that key can go on
    // using it after the device is added again.
    auto key = co_await detail::stored_adapter_key(**existing);
    if (!key) co_return fail(std::move(key.error()));
    auto updated = db.with([&](db::Database& d) {
        return d.update_usb_printer_with_metadata(key->adapter_id, name, selection.usb_uri, queue, bound->owner);
    });
    if (!updated) co_return fail(std::move(updated.error()));
    bound->guard.disarm();
    co_return detail::adapter_result(key->adapter_id, key->api_key, name);
}

// Moves an existing printer onto another device and keeps its adapter. The page is printed before
// the printer row is looked up, so an unknown adapter is noticed only after the selection is
// spent; the guard then still covers a queue created for it.
runtime::Task<Result<json::Json>> edit_usb(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload) {
    if (!command.adapter_id) co_return fail(std::string(kAdapterMissing));
    // Copied because the command is moved into bind_selected_device on the next line, while the id
    // is needed until the end.
    const std::string adapter_id = *command.adapter_id;
    auto bound = co_await bind_selected_device(db, std::move(command), std::move(payload));
    if (!bound) co_return fail(std::move(bound.error()));
    const db::UsbSelectionRow& selection = bound->selection;
    const std::string& queue = bound->prepared.queue;

    auto printer = db.with([&](db::Database& d) { return d.printer_by_adapter(adapter_id); });
    if (!printer) co_return fail(std::move(printer.error()));
    if (!*printer) co_return fail(std::string(kPrinterNotFound));
    // The printer keeps its own stored name, filtered again, and the scanned device's name is not
    // used.
    const std::string name = usb::safe_visible_name((*printer)->name);

    auto existing = existing_usb_printer(db, selection.usb_uri, queue, bound->physical_id);
    if (!existing) co_return fail(std::move(existing.error()));
    // Selecting the device the printer already uses is allowed, since the match is then the
    // printer itself. If the device belongs to adapter B while the command names A, it is a
    // conflict; a matching row without an adapter id also counts as one, because an empty optional
    // never equals a string.
    if (*existing && (*existing)->adapter_id != adapter_id) co_return fail(std::string(kUsbIdentityConflict));

    auto updated = db.with([&](db::Database& d) {
        return d.update_usb_printer_with_metadata(adapter_id, name, selection.usb_uri, queue, bound->owner);
    });
    if (!updated) co_return fail(std::move(updated.error()));
    // The row was found earlier under a separate hold of the lock and may be gone by now. This
    // return comes before the disarm, so the guard still covers a queue created for the move.
    if (!*updated) co_return fail(std::string(kPrinterNotFound));
    bound->guard.disarm();

    json::Json result = json::Json::object();
    result["adapter_id"] = adapter_id;
    result["name"] = name;
    co_return result;
}

}  // namespace zelmorant::station_commands
