#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "db/database.hpp"
#include "transport/usb/platform.hpp"

namespace zelmorant::station_commands {

// Queue owners as printer rows and selections store them.
inline constexpr std::string_view kStationQueueOwner = "station";
inline constexpr std::string_view kUserQueueOwner = "user";

// The owner recorded for `queue` itself: "station" only when a USB printer
// that prints through that very queue records it so, else "user".
Result<std::string> recorded_queue_owner(Guarded<db::Database>& db, const std::string& queue);

// Records `queue_name` as a station queue still to be removed (the next USB
// scan retries it) and flags the USB printer printing through it. Errors and
// a broken lock are swallowed: nothing is recorded then.
void remember_usb_cleanup(Guarded<db::Database>& db, const std::optional<std::string>& usb_uri,
                          const std::string& queue_name);

// Scope guard of a CUPS queue the station may have created for a command:
// dropped while armed, it remembers the queue for removal unless a printer
// still prints through it; disarmed after success, it deletes any such
// record. Move-only; a moved-from guard is disarmed. It borrows the database lock, whose owner must outlive it, and
// takes that lock itself: release the lock before disarming or dropping it.
class UsbQueueCleanup {
public:
    UsbQueueCleanup(Guarded<db::Database>& db, std::string queue_name, std::optional<std::string> usb_uri, bool armed);

    // On the printer's queue (its endpoint) and device URI; armed when the
    // stored queue owner is exactly "station".
    static UsbQueueCleanup for_printer(Guarded<db::Database>& db, const db::PrinterRow& printer);
    // On a consumed selection's queue and URI; armed when its owner is
    // exactly "station".
    static UsbQueueCleanup for_selection(Guarded<db::Database>& db, const db::UsbSelectionRow& selection);

    UsbQueueCleanup(UsbQueueCleanup&& other) noexcept;
    UsbQueueCleanup& operator=(UsbQueueCleanup&& other) noexcept;
    UsbQueueCleanup(const UsbQueueCleanup&) = delete;
    UsbQueueCleanup& operator=(const UsbQueueCleanup&) = delete;
    ~UsbQueueCleanup();

    // Watches the prepared queue from now on, armed exactly when the
    // preparation created it. No database access.
    void use_prepared_queue(const transport::usb::PreparedUsbQueue& prepared);
    // Deletes the queue's removal record and clears its printer flag (whether
    // or not armed; errors and a broken lock are ignored), then disarms.
    void disarm();

    const std::string& queue_name() const { return queue_name_; }
    const std::optional<std::string>& usb_uri() const { return usb_uri_; }
    bool armed() const { return armed_; }

private:
    void release();

    std::string queue_name_;
    std::optional<std::string> usb_uri_;
    Guarded<db::Database>* db_;
    bool armed_;
};

}  // namespace zelmorant::station_commands
