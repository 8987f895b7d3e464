/*
 * Runs one claimed command through a fixed sequence: expiry check, decryption of the payload, then
 * a dispatch on the operation name. A command stopped at one step never reaches the next, so an
 * expired one is neither decrypted nor acted on. Test, disconnect and remove are handled here and
 * take no payload beyond the paper width, while the add, edit and scan operations receive the
 * whole opened payload. Failures travel back as error values, and the database is touched only
 * inside short calls to db.with.
 */
#include "station_commands/execute.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/time.hpp"
#include "station_commands/base/test_printer.hpp"
#include "station_commands/operations/operations.hpp"

namespace zelmorant::station_commands {

// Equality counts as expired. With now_ms = 1000, an expiry at 1000.9 ms is floored to 1000 and
// refused, while one at 1001.0 ms passes.
Status check_expiry(std::string_view expires_at, std::int64_t now_ms) {
    const auto instant = time::parse_rfc3339(expires_at);
    if (!instant) return fail("expires_at is not an RFC 3339 date-time");
    // Sub-millisecond digits are cut off, towards the earlier instant.
    const auto expiry_ms = std::chrono::floor<std::chrono::milliseconds>(instant->time_since_epoch()).count();
    if (expiry_ms <= now_ms) return fail(std::string(kCommandExpired));
    return {};
}

// A bad or missing width is not an error: a string, a fraction such as 80.5 or a negative number
// gives nullopt, and the test page is then printed without a given width.
std::optional<std::uint64_t> paper_width(const json::Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto found = payload.find("paper_width_mm");
    if (found == payload.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // A JSON number can also be held as a signed integer, so a signed 80 is accepted here. The
    // sign is checked before the cast because -1 would otherwise turn into a huge unsigned width.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

runtime::Task<CommandResult> test_command(Guarded<db::Database>& db, cloud::CloudCommand command,
                                          std::optional<std::uint64_t> paper_width_mm) {
    if (!command.adapter_id) co_return fail(std::string(kAdapterMissing));
    const std::string adapter_id = *command.adapter_id;
    // The result has two layers: the outer one fails when the query fails, the inner optional is
    // empty when no printer has this adapter. They are told apart below so that the two cases
    // report different errors.
    auto printer = db.with([&](db::Database& d) { return d.printer_by_adapter(adapter_id); });
    if (!printer) co_return fail(std::move(printer.error()));
    if (!*printer) co_return fail(std::string(kPrinterNotFound));
    // The lock is free again before anything reaches the printer.
    auto printed = co_await test_printer(db, std::move(**printer), paper_width_mm);
    if (!printed) co_return fail(std::move(printed.error()));
    co_return json::Json{{"adapter_id", adapter_id}};
}

CommandResult disconnect_command(Guarded<db::Database>& db, const cloud::CloudCommand& command) {
    if (!command.adapter_id) return fail(std::string(kAdapterMissing));
    const std::string& adapter_id = *command.adapter_id;
    auto changed = db.with([&](db::Database& d) { return d.disconnect_printer_by_adapter(adapter_id); });
    if (!changed) return fail(std::move(changed.error()));
    if (!*changed) return fail(std::string(kPrinterNotFound));
    return json::Json{{"adapter_id", adapter_id}, {"disconnected", true}};
}

// Unlike test and disconnect, a missing adapter id is no failure here; it is reported as JSON
// null.
CommandResult remove_command(const cloud::CloudCommand& command) {
    return json::Json{{"adapter_id", command.adapter_id ? json::Json(*command.adapter_id) : json::Json(nullptr)}};
}

runtime::Task<CommandResult> execute(Guarded<db::Database>& db, cloud::CloudCommand command) {
    if (auto live = check_expiry(command.expires_at, time::unix_millis(time::now())); !live)
        co_return fail(std::move(live.error()));

    // Opened for every name, also one the dispatch refuses.
    auto payload = co_await command_crypto::decrypt(command);
    if (!payload) co_return fail(std::move(payload.error()));
    // Taken before the dispatch, since other branches move the payload away; test_command gets
    // only this number.
    const auto width = paper_width(*payload);

    const std::string operation = command.operation;
    if (operation == "test") co_return co_await test_command(db, std::move(command), width);
    if (operation == "disconnect") co_return disconnect_command(db, command);
    if (operation == "remove") co_return remove_command(command);
    if (operation == "add_wifi") co_return co_await add_wifi(db, std::move(command), std::move(*payload));
    if (operation == "edit_connection") co_return co_await edit_connection(db, std::move(command), std::move(*payload));
    if (operation == "usb_scan") co_return co_await usb_scan(db, std::move(command), std::move(*payload));
    if (operation == "add_usb") co_return co_await add_usb(db, std::move(command), std::move(*payload));
    if (operation == "edit_usb") co_return co_await edit_usb(db, std::move(command), std::move(*payload));
    if (operation == "bluetooth_scan") co_return co_await bluetooth_scan(db, std::move(command), std::move(*payload));
    if (operation == "bluetooth_discover")
        co_return co_await bluetooth_discover(db, std::move(command), std::move(*payload));
    if (operation == "add_bluetooth") co_return co_await add_bluetooth(db, std::move(command), std::move(*payload));
    // Names are compared exactly, so "Test" also ends here, but only after its payload was opened
    // successfully.
    co_return fail(std::string(kUnsupportedOperation));
}

}  // namespace zelmorant::station_commands
