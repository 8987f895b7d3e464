#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/runtime.hpp"
#include "lib/spawn/command.hpp"
#include "transport/printer_transport.hpp"
#include "transport/usb/spooler_output.hpp"

namespace zelmorant::transport::usb {

// The queue to print to from now on (an existing queue of the device may
// have another name than the one asked for), and whether this call created
// it.
struct PreparedUsbQueue {
    std::string queue;
    bool created = false;
    friend bool operator==(const PreparedUsbQueue&, const PreparedUsbQueue&) = default;
};

}  // namespace zelmorant::transport::usb

// The blocking work behind USB printing: the CUPS command-line tools run as
// child processes, each with an argument vector and never through a shell.
namespace zelmorant::transport::usb::platform {

// Where the tools are and how they run. The defaults are the system's.
struct Tools {
    std::string lpr = "/usr/bin/lpr";
    std::string lpstat = "/usr/bin/lpstat";
    std::string lpinfo = "/usr/sbin/lpinfo";
    std::string lpadmin = "/usr/sbin/lpadmin";
    // The command that runs lpadmin with administrator rights (the system's
    // prompt); empty to run lpadmin directly.
    std::vector<std::string> elevation = default_elevation();
    // Applied to the station's environment for every tool: English messages
    // whatever the shop's locale, so that their output reads the same.
    std::vector<spawn::EnvironmentChange> environment = {{"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}};
    // The bound of every tool call and of each write to lpr's input; a
    // child past it is killed and the call fails with "timeout".
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
    // The bound of lpadmin behind the administrator prompt, long enough for
    // a person to answer it.
    std::chrono::steady_clock::duration administrator_limit = std::chrono::minutes(2);

    // pkexec, or nothing when the station already runs as root.
    static std::vector<std::string> default_elevation();
};

// A copy of the tools in use; set_tools replaces them (tests).
Tools current_tools();
void set_tools(Tools tools);

inline constexpr auto kSpoolerExitWait = std::chrono::seconds(5);
inline constexpr auto kSpoolerExitPoll = std::chrono::milliseconds(20);

// An I/O error of a tool to a failure code: a lost pipe "usb_connection_lost",
// a missing program "usb_spooler_unavailable", a time-out "timeout", else
// `fallback`.
std::string command_code(const std::error_code& error, std::string_view fallback);

// One lpr job: the bytes through a pipe (each write within the tools'
// limit), then at most 5 seconds for lpr to exit. Connect, Write or Flush
// with transport "usb".
TransportStatus write_sync(std::string_view queue, Bytes bytes, const Tools& tools = current_tools());
// The queue exists with a USB device, and with `uri` when given.
TransportStatus verify_sync(std::string_view queue, const std::optional<std::string>& uri,
                            const Tools& tools = current_tools());
// Reuses the queue bound to `uri`, or creates `queue` for it.
TransportResult<PreparedUsbQueue> prepare_sync(std::string_view queue, const std::optional<std::string>& uri,
                                               const Tools& tools = current_tools());
// Deletes the queue; a queue that is already gone is success.
TransportStatus remove_sync(std::string_view queue, const Tools& tools = current_tools());
// Every USB device CUPS sees, with the queue bound to it, if any.
TransportResult<std::vector<UsbPrinter>> discover_sync(const Tools& tools = current_tools());
// Runs lpadmin with `arguments` through the administrator prompt.
// `code` is the failure code of an lpadmin that failed by itself.
TransportStatus run_as_administrator(const std::vector<std::string>& arguments, std::string_view code,
                                     const Tools& tools = current_tools());

// The lpadmin arguments that create the private queue and that remove a queue.
std::vector<std::string> create_queue_arguments(std::string_view queue, std::string_view uri);
std::vector<std::string> remove_queue_arguments(std::string_view queue);

// The blocking operations on a worker of the blocking pool. The worker owns
// copies of its inputs; a worker that ends without a result gives
// "usb_worker_failed" ("usb_scan_failed" for discovery).
runtime::Task<TransportStatus> write(std::string queue, std::vector<std::uint8_t> bytes);
runtime::Task<TransportStatus> verify(std::string queue, std::optional<std::string> uri);
runtime::Task<TransportResult<PreparedUsbQueue>> prepare(std::string queue, std::optional<std::string> uri);
runtime::Task<TransportStatus> remove(std::string queue);
runtime::Task<TransportResult<std::vector<UsbPrinter>>> discover();

}  // namespace zelmorant::transport::usb::platform
