// Bluetooth printers: "bluetooth_scan", "bluetooth_discover", "add_bluetooth".

#include <vector>

#include "common/uuid.hpp"
#include "station_commands/base/base.hpp"
#include "station_commands/operations/common.hpp"
#include "station_commands/operations/operations.hpp"
#include "transport/bluetooth/bluetooth_transport.hpp"
#include "transport/bluetooth_route.hpp"

namespace zelmorant::station_commands {

namespace {

namespace bt = transport::bluetooth;

// The first printer found under the route that took the page, the offered
// route, or the offered fallback route: one printer across its two radios.
Result<std::optional<db::PrinterRow>> known_bluetooth_printer(db::Database& d, const std::string& endpoint,
                                                              const db::BluetoothSelectionRow& selection) {
    // The route that took the page is tried first, so a printer stored under it wins over one
    // stored under the other radio. If the page went over primary A with fallback B, the list is
    // A, B; if it went over B, the list is B, A, B, and the repeated lookup changes nothing.
    std::vector<std::string> ids = {endpoint};
    if (selection.physical_id != endpoint) ids.push_back(selection.physical_id);
    if (selection.fallback_endpoint) ids.push_back(*selection.fallback_endpoint);
    for (const auto& id : ids) {
        auto found = d.printer_by_physical_id(id);
        // Leaves the loop on a database error as well as on a hit; only a successful but empty
        // lookup moves on to the next id.
        if (!found || *found) return found;
    }
    return std::optional<db::PrinterRow>();
}

}  // namespace

// Turns each device found into a stored one-time selection and returns just what is needed to
// choose one. The routes stay in the database, and the selection id is what add_bluetooth later
// uses to get them back.
runtime::Task<Result<json::Json>> scan_bluetooth(Guarded<db::Database>& db, std::int64_t branch_id, bool discover) {
    transport::TransportResult<std::vector<bt::BluetoothDevice>> found;
    if (discover)
        found = co_await bt::discover_unpaired();
    else
        found = co_await bt::discover();
    if (!found) co_return fail(transport_failure(found.error()));

    // Read after discovery has finished, so a slow search does not shorten the offer. All devices
    // of one scan share this deadline: a clock at 1,000,000 gives 1,090,000.
    const std::int64_t expires_at = selection_now_ms() + kSelectionLifetimeMs;
    json::Json devices = json::Json::array();
    for (const auto& device : *found) {
        const std::string selection_id = new_uuid_text();
        const std::string physical_id = device.route().endpoint();
        // Stays empty for a device with a single route; add_bluetooth then has nothing to fall
        // back on.
        std::optional<std::string> fallback;
        if (device.fallback) fallback = device.fallback->endpoint();
        auto stored = db.with([&](db::Database& d) {
            return d.store_bluetooth_selection(selection_id, branch_id, physical_id, device.name, device.transport,
                                               expires_at, fallback, device.requires_pairing);
        });
        // One failed store ends the whole scan with an error, even when earlier devices were
        // already stored; no partial list is returned.
        if (!stored) co_return fail(std::move(stored.error()));
        json::Json entry = json::Json::object();
        entry["name"] = device.name;
        entry["requires_pairing"] = device.requires_pairing;
        entry["selection_id"] = selection_id;
        entry["transport"] = device.transport;
        devices.push_back(std::move(entry));
    }
    json::Json result = json::Json::object();
    result["devices"] = std::move(devices);
    co_return result;
}

runtime::Task<Result<json::Json>> bluetooth_scan(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                 json::Json payload) {
    (void)payload;
    co_return co_await scan_bluetooth(db, command.branch_id, false);
}

runtime::Task<Result<json::Json>> bluetooth_discover(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                     json::Json payload) {
    (void)payload;
    co_return co_await scan_bluetooth(db, command.branch_id, true);
}

// Works in the order consume, print, look up, save. Nothing is written to the printer table until
// a page has gone out, so a device that cannot be reached leaves no printer row and no new key.
runtime::Task<Result<json::Json>> add_bluetooth(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                json::Json payload) {
    auto selection_id = detail::read_selection_id(payload, "BluetoothSelection");
    if (!selection_id) co_return fail(std::move(selection_id.error()));

    // Uses the same clock as the scan that set the deadline, so both sides of the expiry
    // comparison agree, also under an installed test clock.
    const std::int64_t now = selection_now_ms();
    auto consumed =
        db.with([&](db::Database& d) { return d.consume_bluetooth_selection(command.branch_id, *selection_id, now); });
    if (!consumed) co_return fail(std::move(consumed.error()));
    // An empty result means there was no selection to hand out for this branch, id and time; the
    // caller has to scan again.
    if (!*consumed) co_return fail(std::string(kBluetoothSelectionExpired));
    const db::BluetoothSelectionRow selection = std::move(**consumed);

    // The selection is spent from here on, whatever happens next.
    auto primary = transport::BluetoothRoute::from_endpoint(selection.physical_id);
    if (!primary) co_return fail(transport_failure(primary.error()));
    std::optional<transport::BluetoothRoute> fallback;
    if (selection.fallback_endpoint) {
        // The fallback is parsed before printing starts, so an unreadable one fails the command
        // even when the primary route would have worked.
        auto route = transport::BluetoothRoute::from_endpoint(*selection.fallback_endpoint);
        if (!route) co_return fail(transport_failure(route.error()));
        fallback = std::move(*route);
    }
    auto page = test_bytes(std::nullopt);
    if (!page) co_return fail(std::move(page.error()));
    auto took = co_await bt::write_with_fallback(*primary, fallback, *page);
    if (!took) co_return fail(transport_failure(took.error()));
    // The route that really took the page, which may be the fallback. This one is saved with the
    // printer, not the one the scan listed first.
    const std::string endpoint = took->endpoint();

    auto known = db.with([&](db::Database& d) { return known_bluetooth_printer(d, endpoint, selection); });
    if (!known) co_return fail(std::move(known.error()));

    if (*known) {
        // A row found under one of these ids but registered with another connection type is not
        // converted. The page has already been printed by then.
        if ((*known)->connection != "bluetooth") co_return fail("bluetooth_identity_conflict");
        // A known printer keeps its adapter id and key, so adding it again changes only its name
        // and endpoint. The key is read before the update, so an unreadable key leaves the row as
        // it was.
        auto key = co_await detail::stored_adapter_key(**known);
        if (!key) co_return fail(std::move(key.error()));
        auto updated = db.with(
            [&](db::Database& d) { return d.update_bluetooth_printer(key->adapter_id, selection.name, endpoint); });
        if (!updated) co_return fail(std::move(updated.error()));
        co_return detail::adapter_result(key->adapter_id, key->api_key, selection.name);
    }

    // Reached only when none of the routes is known, so new credentials are not made for a printer
    // that already has some.
    auto adapter = co_await detail::create_adapter();
    if (!adapter) co_return fail(std::move(adapter.error()));
    auto inserted = db.with([&](db::Database& d) {
        return d.insert_bluetooth_printer(adapter->printer_id, adapter->adapter_id, selection.name, endpoint);
    });
    if (!inserted) co_return fail(std::move(inserted.error()));
    co_return detail::adapter_result(adapter->adapter_id, adapter->api_key, selection.name);
}

}  // namespace zelmorant::station_commands
