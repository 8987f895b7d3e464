/*
 * Tracks USB print queues that must be removed when a command fails partway. A UsbQueueCleanup
 * starts from a printer or a selection, can be switched to another queue by use_prepared_queue,
 * and ends in disarm after success or in release from its destructor. The armed flag decides
 * whether release touches the database, and the queue name is the key for both recording and
 * clearing.
 */
#include "station_commands/base/usb_queue_cleanup.hpp"

#include <utility>

namespace zelmorant::station_commands {

namespace {

bool owned_by_station(const std::optional<std::string>& owner) {
    return owner && *owner == kStationQueueOwner;
}

}  // namespace

Result<std::string> recorded_queue_owner(Guarded<db::Database>& db, const std::string& queue) {
    // Matched on the queue alone: a printer of the same device that prints
    // through another queue says nothing about this one.
    auto printer = db.with([&](db::Database& database) { return database.printer_by_usb(std::nullopt, queue); });
    if (!printer) return fail(std::move(printer.error()));
    // The result wraps an optional row: a failed lookup has already returned its error, while an
    // empty row means that no printer was found for this queue and falls through to "user".
    if (*printer && owned_by_station((*printer)->usb_queue_owner)) return std::string(kStationQueueOwner);
    return std::string(kUserQueueOwner);
}

void remember_usb_cleanup(Guarded<db::Database>& db, const std::optional<std::string>& usb_uri,
                          const std::string& queue_name) {
    // The outcome is deliberately dropped: a failed recording cannot be
    // reported anywhere useful.
    (void)db.with([&](db::Database& database) { return database.mark_usb_cleanup_pending(usb_uri, queue_name); });
}

UsbQueueCleanup::UsbQueueCleanup(Guarded<db::Database>& db, std::string queue_name, std::optional<std::string> usb_uri,
                                 bool armed)
    : queue_name_(std::move(queue_name)), usb_uri_(std::move(usb_uri)), db_(&db), armed_(armed) {}

UsbQueueCleanup UsbQueueCleanup::for_printer(Guarded<db::Database>& db, const db::PrinterRow& printer) {
    return UsbQueueCleanup(db, printer.endpoint, printer.usb_uri, owned_by_station(printer.usb_queue_owner));
}

UsbQueueCleanup UsbQueueCleanup::for_selection(Guarded<db::Database>& db, const db::UsbSelectionRow& selection) {
    return UsbQueueCleanup(db, selection.queue_name, selection.usb_uri, selection.queue_owner == kStationQueueOwner);
}

// Disarming the source leaves one guard responsible for the queue, so it is not recorded twice.
UsbQueueCleanup::UsbQueueCleanup(UsbQueueCleanup&& other) noexcept
    : queue_name_(std::move(other.queue_name_)),
      usb_uri_(std::move(other.usb_uri_)),
      db_(other.db_),
      armed_(std::exchange(other.armed_, false)) {}

UsbQueueCleanup& UsbQueueCleanup::operator=(UsbQueueCleanup&& other) noexcept {
    if (this != &other) {
        // The queue watched so far is settled first, because the next lines overwrite its name and
        // an armed guard would lose track of it.
        release();
        queue_name_ = std::move(other.queue_name_);
        usb_uri_ = std::move(other.usb_uri_);
        db_ = other.db_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

UsbQueueCleanup::~UsbQueueCleanup() {
    release();
}

void UsbQueueCleanup::release() {
    if (!armed_) return;
    // Cleared before the database call, so a repeated release does nothing even when the recording
    // failed.
    armed_ = false;
    // A queue that a printer still prints through is never recorded: the
    // next scan would remove it from under that printer.
    (void)db_->with([&](db::Database& database) -> Status {
        auto user = database.printer_by_usb(std::nullopt, queue_name_);
        // Stops both when the lookup failed and when it found a printer: without an answer, the
        // queue is treated as still in use.
        if (!user || *user) return {};
        return database.mark_usb_cleanup_pending(usb_uri_, queue_name_);
    });
}

// The device URI stays as it was. A guard armed on "A" that is given queue "B" with created false
// ends up disarmed on "B", and "A" is not recorded.
void UsbQueueCleanup::use_prepared_queue(const transport::usb::PreparedUsbQueue& prepared) {
    queue_name_ = prepared.queue;
    armed_ = prepared.created;
}

void UsbQueueCleanup::disarm() {
    (void)db_->with([&](db::Database& database) { return database.clear_usb_cleanup(queue_name_); });
    // Happens whatever the database call returned, so the destructor cannot record a queue whose
    // command has succeeded.
    armed_ = false;
}

}  // namespace zelmorant::station_commands
