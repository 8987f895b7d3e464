/*
 * Prints to, checks, creates, removes and lists USB queues by running the spooler's command-line
 * tools and translating their exit status and output into transport results. The blocking
 * functions do the work; the coroutines at the end move their inputs into a closure and run it on
 * a worker. The tools in use are shared behind a mutex, and each coroutine takes a copy before its
 * work starts, so set_tools affects later operations and not one already running. Failures before
 * a job's bytes are under way, and those of all queue management, are of kind Connect.
 */
#include "transport/usb/platform.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/log.hpp"
#include "lib/spawn/child.hpp"
#include "transport/usb/names.hpp"

namespace zelmorant::transport::usb::platform {
namespace {

std::mutex& tools_mutex() {
    static std::mutex m;
    return m;
}

// Callers hold tools_mutex while they use this reference. The defaults, including the check for
// root, are worked out on the first call.
Tools& tools_slot() {
    static Tools t;
    return t;
}

constexpr std::string_view kTarget = "zelmorant_station_lib::transport::usb";

TransportError usb_connect(std::string code) {
    return TransportError::connect(kUsb, std::move(code));
}

// The marker lists are in lower case and contains_any compares exactly, so output goes through
// here before it is searched.
std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

constexpr std::initializer_list<std::string_view> kCancelMarkers = {"user canceled", "user cancelled", "cancelled",
                                                                    "canceled", "-128"};
constexpr std::initializer_list<std::string_view> kPasswordMarkers = {
    "incorrect password", "invalid password", "authentication failed", "authorization failed",
    "not authorized",     "not authorised",   "administrator password"};

// A tool's output, decoded.
struct ToolOutput {
    // A tool that ran and failed still yields a ToolOutput; the error side of run_tool is for one
    // that could not be run or took too long. Callers therefore check both.
    spawn::ExitStatus status;
    std::string out;
    std::string err;
};

// A tool past `limit` is killed and gives timed_out ("timeout" through
// command_code).
tl::expected<ToolOutput, std::error_code> run_tool(const Tools& tools, std::vector<std::string> argv,
                                                   std::chrono::steady_clock::duration limit) {
    auto r = spawn::run(spawn::Command{std::move(argv), tools.environment}, limit);
    if (!r) return tl::unexpected(r.error());
    return ToolOutput{r->status, decode_output(r->out), decode_output(r->err)};
}

// Names and URIs are checked again right in front of every tool call, so
// no caller can hand a tool an option or a stray character.
std::optional<TransportError> invalid_input(std::string_view queue, const std::optional<std::string>& uri) {
    // The queue is checked first, so when both inputs are bad the code is usb_invalid_queue.
    if (!validate_queue_name(queue)) return usb_connect("usb_invalid_queue");
    if (uri && !validate_usb_uri(*uri)) return usb_connect("usb_invalid_uri");
    return std::nullopt;
}

// Without a queue name lpstat lists every queue, and it may report failure when there is none;
// queue_bindings sorts that out.
tl::expected<ToolOutput, std::error_code> lpstat_all(const Tools& tools) {
    return run_tool(tools, {tools.lpstat, "-v"}, tools.limit);
}

// Runs a blocking operation on a worker; a worker that throws gives
// Connect {"usb", failure_code}.
template <class R, class F>
runtime::Task<R> on_worker(F fn, std::string failure_code) {
    // An exception from the worker comes out at the co_await. Turning it into a failure value here
    // lets callers handle one kind of error.
    try {
        co_return co_await runtime::spawn_blocking(std::move(fn));
    } catch (...) {
        log::warn_caught(kTarget, "usb worker failed", failure_code);
    }
    co_return fail(usb_connect(std::move(failure_code)));
}

}  // namespace

std::vector<std::string> Tools::default_elevation() {
    // Root needs no prompt. The empty list also makes run_as_administrator apply the short limit
    // and read errors as lpadmin's own.
    if (::geteuid() == 0) return {};
    return {"/usr/bin/pkexec"};
}

Tools current_tools() {
    // The copy is made under the lock, so no caller keeps a reference that set_tools could change
    // meanwhile.
    std::lock_guard lock(tools_mutex());
    return tools_slot();
}

void set_tools(Tools tools) {
    std::lock_guard lock(tools_mutex());
    tools_slot() = std::move(tools);
}

std::string command_code(const std::error_code& error, std::string_view fallback) {
    // Comparing with std::errc goes through the portable error conditions, so a system error such
    // as EPIPE matches broken_pipe.
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted ||
        error == std::errc::not_connected || error == std::errc::broken_pipe)
        return "usb_connection_lost";
    if (error == std::errc::no_such_file_or_directory) return "usb_spooler_unavailable";
    if (error == std::errc::timed_out) return "timeout";
    return std::string(fallback);
}

// The kind of failure follows the stage: Connect until lpr has started, Write while its input is
// being fed, Flush once all bytes are in the pipe. The count is what the pipe accepted, not what
// was printed.
TransportStatus write_sync(std::string_view queue, Bytes bytes, const Tools& tools) {
    if (auto error = invalid_input(queue, std::nullopt)) return fail(*error);
    // With -l the data counts as already formatted and is passed on unfiltered, which printer
    // commands need to arrive unchanged.
    auto child = spawn::Child::start(spawn::Command{{tools.lpr, "-P", std::string(queue), "-l"}, tools.environment},
                                     spawn::Stdio{.in = true});
    if (!child) return fail(usb_connect(command_code(child.error(), "usb_spooler_unavailable")));

    std::uint64_t count = 0;
    while (count < bytes.size()) {
        // A pipe may take part of the data: of 100000 bytes it might accept 65536, and the next
        // round offers the other 34464. Each round gets a new deadline, so a long job may exceed
        // the limit in total as long as it moves on.
        auto n = child->write_input(bytes.subspan(count), std::chrono::steady_clock::now() + tools.limit);
        if (!n) {
            // Killed before the pipe goes away, as a closed pipe alone would look to lpr like the
            // end of a complete job and the part sent could be printed.
            child->kill_and_wait();
            return fail(TransportError::write(kUsb, count, command_code(n.error(), "usb_write_failed")));
        }
        // Without this check a write that accepts nothing would repeat forever.
        if (*n == 0) {
            child->kill_and_wait();
            return fail(TransportError::write(kUsb, count, "usb_connection_lost"));
        }
        count += *n;
    }
    // The spooler sees the end of the job.
    child->close_input();

    // Two layers: an error means the waiting itself failed, an empty value that lpr was still
    // running when the 5 seconds were over. The input has to be closed first, or lpr would go on
    // waiting for data.
    auto status = child->wait_for(kSpoolerExitWait, kSpoolerExitPoll);
    if (!status) return fail(TransportError::flush(kUsb, count, "usb_spooler_status_failed"));
    if (!*status) {
        child->kill_and_wait();
        return fail(TransportError::flush(kUsb, count, "timeout"));
    }
    if (!(*status)->success()) return fail(TransportError::flush(kUsb, count, "usb_spooler_rejected"));
    return {};
}

TransportStatus verify_sync(std::string_view queue, const std::optional<std::string>& uri, const Tools& tools) {
    if (auto error = invalid_input(queue, uri)) return fail(*error);
    auto r = run_tool(tools, {tools.lpstat, "-v", std::string(queue)}, tools.limit);
    if (!r) return fail(usb_connect(command_code(r.error(), "usb_queue_query_failed")));
    if (!r->status.success()) return fail(usb_connect("usb_queue_missing"));
    // A successful exit is not enough: the queue must also appear among the USB bindings, so one
    // that serves another kind of device counts as missing.
    const auto bindings = parse_lpstat_usb_queues(r->out);
    const bool listed =
        std::any_of(bindings.begin(), bindings.end(), [&](const QueueBinding& b) { return b.queue == queue; });
    if (!listed) return fail(usb_connect("usb_queue_missing"));
    // The URI is compared byte for byte; a queue that exists but has another URI is a mismatch,
    // not a missing queue.
    if (uri) {
        const bool bound = std::any_of(bindings.begin(), bindings.end(),
                                       [&](const QueueBinding& b) { return b.queue == queue && b.uri == *uri; });
        if (!bound) return fail(usb_connect("usb_queue_mismatch"));
    }
    return {};
}

namespace {

// The USB queues the spooler lists with their device URIs; an empty spooler
// is no queue at all. `spawn_code` is the code when lpstat cannot be run.
TransportResult<std::vector<QueueBinding>> queue_bindings(const Tools& tools, std::string_view spawn_code) {
    auto listing = lpstat_all(tools);
    if (!listing) return fail(usb_connect(command_code(listing.error(), spawn_code)));
    if (listing->status.success()) return parse_lpstat_usb_queues(listing->out);
    // The message may be on either stream. Treating it as an empty list lets prepare_sync create
    // the first queue on a computer that has none.
    if (!is_no_destinations_message(listing->out) && !is_no_destinations_message(listing->err))
        return fail(usb_connect("usb_queue_query_failed"));
    return std::vector<QueueBinding>{};
}

}  // namespace

TransportResult<PreparedUsbQueue> prepare_sync(std::string_view queue, const std::optional<std::string>& uri,
                                               const Tools& tools) {
    if (auto error = invalid_input(queue, uri)) return fail(*error);
    // Without a URI there is nothing to create a queue from, so the named one has to exist
    // already.
    if (!uri) {
        auto verified = verify_sync(queue, std::nullopt, tools);
        if (!verified) return fail(verified.error());
        return PreparedUsbQueue{std::string(queue), false};
    }
    // Listing comes before any change, so the administrator prompt appears only when a queue
    // really has to be created.
    auto listed = queue_bindings(tools, "usb_queue_query_failed");
    if (!listed) return fail(listed.error());
    const auto& bindings = *listed;

    // Reuse the queue that already serves the device, whatever its name.
    const auto existing =
        std::find_if(bindings.begin(), bindings.end(), [&](const QueueBinding& b) { return b.uri == *uri; });
    if (existing != bindings.end()) {
        // Asks the spooler again, since the queue may have been removed or bound to another device
        // after the listing.
        auto verified = verify_sync(existing->queue, uri, tools);
        if (!verified) return fail(verified.error());
        return PreparedUsbQueue{existing->queue, false};
    }
    const bool taken =
        std::any_of(bindings.begin(), bindings.end(), [&](const QueueBinding& b) { return b.queue == queue; });
    // lpadmin -p on an existing name changes that queue, which would take it away from the device
    // it serves now.
    if (taken) return fail(usb_connect("usb_queue_conflict"));

    auto created = run_as_administrator(create_queue_arguments(queue, *uri), "usb_queue_create_failed", tools);
    if (!created) return fail(created.error());
    // Success of lpadmin is not taken as proof; the new queue must be listed with this very URI
    // before it is reported as created.
    auto verified = verify_sync(queue, uri, tools);
    if (!verified) return fail(verified.error());
    return PreparedUsbQueue{std::string(queue), true};
}

TransportStatus remove_sync(std::string_view queue, const Tools& tools) {
    if (auto error = invalid_input(queue, std::nullopt)) return fail(*error);
    // Asked first because lpstat needs no administrator rights: a queue that is already gone ends
    // here without a prompt.
    auto r = run_tool(tools, {tools.lpstat, "-v", std::string(queue)}, tools.limit);
    if (!r) return fail(usb_connect(command_code(r.error(), "usb_queue_query_failed")));
    if (!r->status.success()) {
        // CUPS on Linux names a queue that is gone "Invalid destination name
        // in list"; other spoolers say unknown, not found or does not exist.
        const auto err = ascii_lower(r->err);
        // These English phrases can be relied on because the default environment sets LC_ALL to C
        // for the tools.
        if (contains_any(err, {"unknown", "not found", "does not exist", "invalid destination name"})) return {};
        return fail(usb_connect("usb_queue_query_failed"));
    }
    return run_as_administrator(remove_queue_arguments(queue), "usb_queue_remove_failed", tools);
}

// Joins two listings: lpinfo tells which devices are attached, lpstat which of them already have a
// queue. If either fails, the whole scan fails, with no partial list.
TransportResult<std::vector<UsbPrinter>> discover_sync(const Tools& tools) {
    auto devices = run_tool(tools, {tools.lpinfo, "--include-schemes", "usb", "-v"}, tools.limit);
    if (!devices) return fail(usb_connect(command_code(devices.error(), "usb_scan_failed")));
    if (!devices->status.success()) {
        if (contains_any(ascii_lower(devices->err), kCancelMarkers))
            return fail(usb_connect("usb_authorization_cancelled"));
        return fail(usb_connect("usb_scan_failed"));
    }
    auto printers = parse_lpinfo_devices(devices->out);

    // The code given here covers an lpstat that could not be run; one that ran and failed still
    // gives usb_queue_query_failed.
    auto bindings = queue_bindings(tools, "usb_scan_failed");
    if (!bindings) return fail(bindings.error());
    return merge_discovered_devices(std::move(printers), *bindings);
}

TransportStatus run_as_administrator(const std::vector<std::string>& arguments, std::string_view code,
                                     const Tools& tools) {
    const bool elevated = !tools.elevation.empty();
    // The elevation command comes first and lpadmin becomes its argument, as in pkexec,
    // /usr/sbin/lpadmin, -x, name. With no elevation lpadmin itself is the program.
    std::vector<std::string> argv = tools.elevation;
    argv.push_back(tools.lpadmin);
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    // The prompt waits for the person at the computer, within its own bound.
    auto r = run_tool(tools, std::move(argv), elevated ? tools.administrator_limit : tools.limit);
    if (!r) {
        if (!elevated) return fail(usb_connect(command_code(r.error(), code)));
        // The program that is missing here is the elevation command, not a spooler tool, so
        // command_code's usb_spooler_unavailable would mislead.
        if (r.error() == std::errc::no_such_file_or_directory)
            return fail(usb_connect("usb_authorization_unavailable"));
        return fail(usb_connect(command_code(r.error(), "usb_authorization_failed")));
    }
    if (r->status.success()) return {};

    // Either stream may hold the reason. The newline keeps the end of one and the start of the
    // other from forming a marker together.
    const auto text = ascii_lower(r->out + "\n" + r->err);
    // An exit code means something only for a process that ended by itself, so one ended by a
    // signal skips these cases.
    if (elevated && r->status.signal == 0) {
        // pkexec: 126 when the person dismissed the prompt, 127 when no
        // authorisation could be obtained.
        if (r->status.code == 126) return fail(usb_connect("usb_authorization_cancelled"));
        // A 127 with neither phrase falls through to the general markers below and, if they do not
        // match either, to the caller's code.
        if (r->status.code == 127) {
            if (text.find("no authentication agent") != std::string::npos)
                return fail(usb_connect("usb_authorization_unavailable"));
            if (text.find("not authorized") != std::string::npos) return fail(usb_connect("usb_authorization_failed"));
        }
    }
    // Cancelling is tested before the password, so output that mentions both counts as the
    // person's own choice.
    if (contains_any(text, kCancelMarkers)) return fail(usb_connect("usb_authorization_cancelled"));
    if (contains_any(text, kPasswordMarkers)) return fail(usb_connect("usb_authorization_failed"));
    return fail(usb_connect(std::string(code)));
}

// The order matters to lpadmin: -E after -p enables the queue and lets it accept jobs, while in
// front of -p it asks for encryption. The queue is also kept from being shared on the network.
std::vector<std::string> create_queue_arguments(std::string_view queue, std::string_view uri) {
    return {"-p", std::string(queue),       "-E", "-v", std::string(uri), "-m", "drv:///sample.drv/generic.ppd",
            "-o", "printer-is-shared=false"};
}

std::vector<std::string> remove_queue_arguments(std::string_view queue) {
    return {"-x", std::string(queue)};
}

runtime::Task<TransportStatus> write(std::string queue, std::vector<std::uint8_t> bytes) {
    // The closure owns the vector, so the view that write_sync gets stays valid until the job is
    // over, even if the caller has gone on.
    auto work = [queue = std::move(queue), bytes = std::move(bytes), tools = current_tools()] {
        return write_sync(queue, bytes, tools);
    };
    co_return co_await on_worker<TransportStatus>(std::move(work), "usb_worker_failed");
}

runtime::Task<TransportStatus> verify(std::string queue, std::optional<std::string> uri) {
    auto work = [queue = std::move(queue), uri = std::move(uri), tools = current_tools()] {
        return verify_sync(queue, uri, tools);
    };
    co_return co_await on_worker<TransportStatus>(std::move(work), "usb_worker_failed");
}

// May hold a worker for long: with the default limits, creating a queue through the prompt can
// take 10 seconds to list, 120 for lpadmin and 10 to verify, 140 in all.
runtime::Task<TransportResult<PreparedUsbQueue>> prepare(std::string queue, std::optional<std::string> uri) {
    auto work = [queue = std::move(queue), uri = std::move(uri), tools = current_tools()] {
        return prepare_sync(queue, uri, tools);
    };
    co_return co_await on_worker<TransportResult<PreparedUsbQueue>>(std::move(work), "usb_worker_failed");
}

runtime::Task<TransportStatus> remove(std::string queue) {
    auto work = [queue = std::move(queue), tools = current_tools()] { return remove_sync(queue, tools); };
    co_return co_await on_worker<TransportStatus>(std::move(work), "usb_worker_failed");
}

runtime::Task<TransportResult<std::vector<UsbPrinter>>> discover() {
    auto work = [tools = current_tools()] { return discover_sync(tools); };
    // A worker that throws gives the same code as a failed lpinfo, so callers see one code for
    // both.
    co_return co_await on_worker<TransportResult<std::vector<UsbPrinter>>>(std::move(work), "usb_scan_failed");
}

}  // namespace zelmorant::transport::usb::platform
