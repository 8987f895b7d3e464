/*
 * Takes one station command from its claim at the cloud to a stored local state, and turns errors
 * and successes into the stage, code and certainty JSON that is reported. The work in process()
 * runs strictly in order: claim, local insert, execution, cloud completion, local state, and for
 * "remove" the local clean-up. Execution ends in one of two branches, and both complete the
 * command at the cloud before they store its state. The helpers take the database lock for single
 * calls, and no lambda passed to db.with suspends, so this code does not hold the lock across a
 * co_await.
 */
#include "station_commands/processor.hpp"

#include <utility>

#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/station_agent.hpp"
#include "common/log.hpp"
#include "common/reporting.hpp"
#include "credentials/credentials.hpp"
#include "station_commands/base/command_error.hpp"
#include "station_commands/base/test_audit.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/base/usb_queue_cleanup.hpp"
#include "station_commands/execute.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::station_commands {

namespace {

const std::string kTarget = std::string(kLibTarget) + "::station_commands";

// The result must keep "stage" and "certainty" as strings, because process() reads them back
// through text_of for the log, the audit event and the final state.
json::Json details(std::string_view stage, std::string_view code, std::string_view certainty) {
    return json::Json{{"stage", stage}, {"code", code}, {"certainty", certainty}};
}

// Throws when the key is absent or its value is not a string. The details that a transport error
// supplies through diagnostic() therefore need both keys that process() asks for.
std::string text_of(const json::Json& details, const char* key) {
    return details.at(key).get<std::string>();
}

Status store_state(Guarded<db::Database>& db, const std::string& command_id, std::string_view state) {
    return db.with([&](db::Database& d) { return d.set_station_command_state(command_id, state); });
}

// The connection of the tested printer as it is now; a broken lock or a
// failed lookup count as a printer that is gone.
std::optional<std::string> tested_connection(Guarded<db::Database>& db, const cloud::CloudCommand& command) {
    const std::string adapter_id = command.adapter_id.value_or(std::string());
    auto printer = db.with([&](db::Database& d) { return d.printer_by_adapter(adapter_id); });
    if (!printer || !*printer) return std::nullopt;
    return (*printer)->connection;
}

// A test-print event that could not be queued is logged; the command goes on.
void log_unqueued(const Status& queued, const std::string& short_id, std::string_view event_type) {
    if (queued) return;
    log::warn(kTarget, "test print audit event not queued",
              {{"command_id", short_id}, {"event_type", std::string(event_type)}, {"error", queued.error().message()}});
}

// The local part of a succeeded "remove": the station's own USB queue, then
// the printer (kept while it has unfinished jobs), then its adapter key.
runtime::Task<Status> remove_locally(Guarded<db::Database>& db, std::string adapter_id) {
    // The row is read first because the queue name, its owner and the USB URI are needed below and
    // are gone once the printer is deleted. adapter_id is held by value so that it survives the
    // suspensions of this coroutine.
    auto printer = db.with([&](db::Database& d) { return d.printer_by_adapter(adapter_id); });
    if (!printer) co_return fail(std::move(printer.error()));

    // A USB queue with another owner is left alone, and the removal goes straight to the printer
    // row.
    if (*printer && (*printer)->connection == "usb" && (*printer)->usb_queue_owner == "station") {
        const std::string queue = (*printer)->endpoint;
        auto removed = co_await transport::usb::remove_queue(queue);
        if (removed) {
            auto cleared = db.with([&](db::Database& d) { return d.clear_usb_cleanup(queue); });
            if (!cleared) co_return fail(std::move(cleared.error()));
        } else {
            // A queue that could not be removed does not stop the removal. Its URI and name are
            // handed over for a later clean-up, whereas a database error in the branch above ends
            // the task.
            remember_usb_cleanup(db, (*printer)->usb_uri, queue);
        }
    }

    auto deleted = db.with([&](db::Database& d) { return d.delete_printer_by_adapter(adapter_id); });
    if (!deleted) co_return fail(std::move(deleted.error()));
    // When the delete reports false the printer stays, so its key must stay too. The task still
    // ends with success.
    if (!*deleted) co_return Status{};
    // The printer is gone either way; a key left behind is only reported.
    // The store's delete fails on an absent entry: read first.
    const std::string account = "adapter:" + adapter_id;
    auto present = co_await credentials::has_entry(account);
    Status forgotten;
    if (!present)
        forgotten = fail(std::move(present.error()));
    else if (*present)
        forgotten = co_await credentials::delete_(account);
    if (!forgotten)
        log::warn(kTarget, "adapter key not deleted after printer removal", {{"error", forgotten.error().message()}});
    co_return Status{};
}

}  // namespace

// The checks run from the most to the least specific. A carried transport error wins, as it alone
// brings a byte count and its own diagnostic. Next the message is compared with the known
// selection codes, and other text is replaced by "command_failed". For example, an error with the
// message "disk full" is reported as command_failed at stage station_claim with certainty
// not_sent, and the original text does not leave through this report.
FailureReport report_failure(const Error& error) {
    if (const auto* transport_error = carried_transport_error(error))
        return {transport_error->code, transport_error->diagnostic(), transport_error->bytes_written};
    const std::string& own = error.message();
    if (own == kBluetoothSelectionExpired) return {own, details("bluetooth_connect", own, "not_sent"), std::nullopt};
    if (own == kUsbSelectionExpired || own == kUsbIdentityConflict)
        return {own, details("usb_connect", own, "not_sent"), std::nullopt};
    return {"command_failed", details("station_claim", "command_failed", "not_sent"), std::nullopt};
}

// The first match wins, and whatever matches nothing gets "wifi_flush". That includes a "test"
// whose printer is gone: a nullopt connection equals neither "bluetooth" nor "usb". A new
// operation that does not end in a Wi-Fi transfer needs its own line above the last return.
json::Json success_details(std::string_view operation, const std::optional<std::string>& test_connection) {
    constexpr std::string_view kComplete = "transport_complete";
    if (operation == "usb_scan") return details("usb_scan", "usb_scan_complete", "not_sent");
    if (operation == "bluetooth_scan") return details("bluetooth_scan", "bluetooth_scan_complete", "not_sent");
    if (operation == "bluetooth_discover") return details("bluetooth_scan", "bluetooth_discover_complete", "not_sent");
    if (operation == "remove" || operation == "disconnect")
        return details("station_claim", "command_ready", "not_sent");
    if (operation == "add_bluetooth") return details("bluetooth_flush", kComplete, "not_sent");
    if (operation == "add_usb" || operation == "edit_usb") return details("usb_flush", kComplete, "not_sent");
    if (operation == "test" && test_connection == "bluetooth") return details("bluetooth_flush", kComplete, "not_sent");
    if (operation == "test" && test_connection == "usb") return details("usb_flush", kComplete, "not_sent");
    return details("wifi_flush", kComplete, "not_sent");
}

runtime::Task<Status> process(Guarded<db::Database>& db, cloud::CloudCommand listed, std::string station_id,
                              ProcessSeams seams) {
    // Only the id of the listed command is used. The operation, adapter and payload come from the
    // claimed record.
    auto claimed = co_await cloud::claim(seams.environment(), station_id, listed.command_id);
    if (!claimed) co_return fail(std::move(claimed.error()));
    const cloud::CloudCommand command = std::move(*claimed);
    const std::string short_id = short_command_id(command.command_id);
    const bool is_test = command.operation == "test";

    log::info(kTarget, "station command claimed locally", {{"command_id", short_id}, {"operation", command.operation}});

    // The primary key makes this at-most-once: only the insert that adds the
    // row goes on.
    auto inserted = db.with([&](db::Database& d) { return d.record_station_command(command.command_id); });
    if (!inserted) co_return fail(std::move(inserted.error()));
    if (!*inserted) co_return Status{};

    // Stays empty for other operations and when the payload cannot be decrypted. A decryption
    // error is not reported here, and the command goes on to execute.
    std::optional<std::uint64_t> width;
    if (is_test) {
        log_unqueued(audit_test_event(db, station_id, command, kTestReceived, "received", "receive", "not_sent", 0,
                                      std::nullopt, "received"),
                     short_id, kTestReceived);
        if (auto payload = co_await command_crypto::decrypt(command)) width = paper_width(*payload);
    }

    auto outcome = co_await execute(db, command);

    if (outcome) {
        // The connection is looked up after execution, so the stage follows the printer's record
        // at that moment and not the one from before the test.
        const auto success =
            success_details(command.operation, is_test ? tested_connection(db, command) : std::optional<std::string>());
        if (is_test) {
            auto page = test_bytes(width);
            // The size comes from building the test page again with the same width, since the
            // outcome is not asked for a byte count. If the page cannot be built, the audit event
            // carries no count.
            const std::optional<std::uint64_t> sent = page ? std::optional<std::uint64_t>(page->size()) : std::nullopt;
            log_unqueued(audit_test_event(db, station_id, command, kTestProcessed, "processed", "test", "confirmed",
                                          sent, std::nullopt, "processed"),
                         short_id, kTestProcessed);
        }
        // The outcome is moved into the call, so nothing after this line may read it.
        auto completed = co_await cloud::complete(seams.environment(), station_id, command.command_id,
                                                  std::string(kSucceeded), std::move(*outcome), std::nullopt, success);
        // The state is stored before a completion error is returned, so a command whose result did
        // not reach the cloud is kept as completion_failed. If storing fails as well, the storage
        // error is the one returned.
        if (auto stored = store_state(db, command.command_id, completed ? kSucceeded : kCompletionFailed); !stored)
            co_return stored;
        if (!completed) co_return completed;
        log::info(kTarget, "station command completed", {{"command_id", short_id}});
        // Local removal waits until the cloud has accepted the completion; otherwise the printer
        // stays configured. An error from it is returned although the stored state is already
        // "succeeded".
        if (command.operation == "remove" && command.adapter_id)
            co_return co_await remove_locally(db, *command.adapter_id);
        co_return Status{};
    }

    auto failure = report_failure(outcome.error());
    const std::string certainty = text_of(failure.details, "certainty");
    log::warn(kTarget, "station command rejected",
              {{"command_id", short_id},
               {"operation", command.operation},
               {"error_code", failure.message},
               {"diagnostic_stage", text_of(failure.details, "stage")},
               {"certainty", certainty}});
    if (is_test)
        log_unqueued(audit_test_event(db, station_id, command, kTestFailed, "failed", text_of(failure.details, "stage"),
                                      certainty, failure.bytes_sent, failure.message, "failed"),
                     short_id, kTestFailed);
    // The cloud is told "failed" for uncertain outcomes too; the difference reaches it only inside
    // the details.
    auto completed = co_await cloud::complete(seams.environment(), station_id, command.command_id, std::string(kFailed),
                                              std::nullopt, failure.message, failure.details);
    // Example: a transport error with certainty "uncertain" is completed as failed but stored
    // locally as uncertain. If the completion itself fails, completion_failed replaces either
    // value.
    const std::string_view final_state = certainty == "uncertain" ? kUncertain : kFailed;
    if (auto stored = store_state(db, command.command_id, completed ? final_state : kCompletionFailed); !stored)
        co_return stored;
    // A rejected command that was reported properly counts as handled, so the caller gets success
    // here.
    co_return completed;
}

}  // namespace zelmorant::station_commands
