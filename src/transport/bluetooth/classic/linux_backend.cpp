/*
 * Reaches classic Bluetooth devices through libbluetooth and kernel sockets, and reads the paired
 * ones from BlueZ over the system bus. A service query or channel open starts non-blocking, waits
 * in poll against a deadline, then asks SO_ERROR how the connect ended. Query bytes pass from the
 * library's callback into a local state and on to the record reader; an open yields a channel
 * holding the socket. Time-outs and other failures come back as separate status values.
 */
#include "transport/bluetooth/classic/linux_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include "lib/gio/connection.hpp"
#include "transport/bluetooth/classic/sdp_records.hpp"

namespace zelmorant::transport::bluetooth::classic {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left still gives 1 and poll does not spin on 0 before the deadline. A
// passed deadline gives 0, not a negative number, which poll would take as no limit; the cap keeps
// the value inside int.
int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int wait_for(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out anew on each pass, so signals cannot stretch the wait beyond the
    // deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, millis_left(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        // An error or hang-up with the awaited event also set counts as ready: pending input can
        // still be read, and a failed connect is left to socket_error.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL) && !(p.revents & events)) return -1;
        return 1;
    }
}

// Tells how a non-blocking connect ended: 0 for success, else the error number. poll alone reports
// only that it ended.
int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

std::optional<bdaddr_t> parse_address(std::string_view text) {
    const std::string copy(text);
    // bachk and str2ba need NUL-terminated text, which a string_view does not promise; str2ba runs
    // only on what bachk accepted.
    if (bachk(copy.c_str()) < 0) return std::nullopt;
    bdaddr_t address;
    str2ba(copy.c_str(), &address);
    return address;
}

struct SessionDeleter {
    void operator()(sdp_session_t* s) const { sdp_close(s); }
};

// Frees the list nodes only: their data point to local variables of query_services.
struct ListDeleter {
    void operator()(sdp_list_t* l) const { sdp_list_free(l, nullptr); }
};

// What the search's completion callback hands back.
struct SearchState {
    bool done = false;
    bool ok = false;
    std::vector<std::uint8_t> response;
};

void search_completed(std::uint8_t type, std::uint16_t status, std::uint8_t* rsp, std::size_t size, void* data) {
    auto* state = static_cast<SearchState*>(data);
    // Set on failure too, since the loop in query_services ends on it.
    state->done = true;
    state->ok = status == 0 && type == SDP_SVC_SEARCH_ATTR_RSP;
    if (state->ok && rsp) state->response.assign(rsp, rsp + size);
}

}  // namespace

bool LinuxBackend::bluetooth_is_enabled() {
    return hci_get_route(nullptr) >= 0;
}

// Checks only the form of the address; neither adapter nor device is asked.
bool LinuxBackend::has_device(std::string_view address) {
    return parse_address(address).has_value();
}

SdpAnswer LinuxBackend::query_services(std::string_view address, std::chrono::milliseconds limit) {
    // One deadline covers the connect and the response reads together, so a slow connect leaves
    // less time for the search.
    const auto deadline = Clock::now() + limit;
    const auto target = parse_address(address);
    if (!target) return {SdpStatus::Failed, {}};
    bdaddr_t any{};
    std::unique_ptr<sdp_session_t, SessionDeleter> session(sdp_connect(&any, &*target, SDP_NON_BLOCKING));
    if (!session) return {SdpStatus::Failed, {}};
    const int fd = sdp_get_socket(session.get());

    const int connected = wait_for(fd, POLLOUT, deadline);
    if (connected == 0) return {SdpStatus::TimedOut, {}};
    if (connected < 0 || socket_error(fd) != 0) return {SdpStatus::Failed, {}};

    SearchState state;
    // Registered before the request goes out; sdp_process hands &state to the callback, so state
    // has to live until the loop ends.
    if (sdp_set_notify(session.get(), &search_completed, &state) < 0) return {SdpStatus::Failed, {}};
    uuid_t l2cap;
    sdp_uuid16_create(&l2cap, L2CAP_UUID);
    std::unique_ptr<sdp_list_t, ListDeleter> search(sdp_list_append(nullptr, &l2cap));
    // A range holds the first attribute id in its high 16 bits and the last in its low 16: 0x0000
    // to 0xffff, so all attributes.
    std::uint32_t range = 0x0000ffff;
    std::unique_ptr<sdp_list_t, ListDeleter> attributes(sdp_list_append(nullptr, &range));
    if (sdp_service_search_attr_async(session.get(), search.get(), SDP_ATTR_REQ_RANGE, attributes.get()) < 0)
        return {SdpStatus::Failed, {}};

    // One pass may not finish the search. A negative sdp_process result counts as failure only
    // while the callback has not run.
    while (!state.done) {
        const int ready = wait_for(fd, POLLIN, deadline);
        if (ready == 0) return {SdpStatus::TimedOut, {}};
        if (ready < 0) return {SdpStatus::Failed, {}};
        // Reads one response; continuations are requested by the library.
        if (sdp_process(session.get()) < 0 && !state.done) return {SdpStatus::Failed, {}};
    }
    if (!state.ok) return {SdpStatus::Failed, {}};
    return {SdpStatus::Completed, read_search_response(state.response)};
}

OpenResult LinuxBackend::open_rfcomm(std::string_view address, std::uint8_t channel) {
    const auto target = parse_address(address);
    if (!target) return {OpenStatus::Failed, nullptr};
    const int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, BTPROTO_RFCOMM);
    if (fd < 0) return {OpenStatus::Failed, nullptr};
    // The channel takes the descriptor before the connect can fail, so the early returns below
    // need no clean-up of their own.
    auto socket = std::make_unique<RfcommChannel>(fd);

    sockaddr_rc peer{};
    peer.rc_family = AF_BLUETOOTH;
    peer.rc_bdaddr = *target;
    peer.rc_channel = channel;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return {OpenStatus::Failed, nullptr};
        const int ready = wait_for(fd, POLLOUT, Clock::now() + kConnectLimit);
        if (ready == 0) return {OpenStatus::TimedOut, nullptr};
        if (ready < 0 || socket_error(fd) != 0) return {OpenStatus::Failed, nullptr};
    }
    // Blocking sends from here on, each bounded.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return {OpenStatus::Failed, nullptr};
    timeval send_limit{static_cast<time_t>(std::chrono::seconds(kSendLimit).count()), 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) < 0)
        return {OpenStatus::Failed, nullptr};
    return {OpenStatus::Opened, std::move(socket)};
}

ChunkOutcome RfcommChannel::write(std::span<const std::uint8_t> chunk) {
    ChunkOutcome outcome;
    while (outcome.accepted < chunk.size()) {
        if (fd_ < 0) return {outcome.accepted, false};
        const ssize_t n = ::send(fd_, chunk.data() + outcome.accepted, chunk.size() - outcome.accepted, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {outcome.accepted, false};  // error, or the send time-out passed
        // A send may take part of the chunk: if 100 of 127 bytes went out, the next one starts at
        // offset 100 with 27 left.
        outcome.accepted += static_cast<std::size_t>(n);
    }
    return outcome;
}

void RfcommChannel::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<PairedDevice> LinuxBackend::paired_devices() {
    return bluez_paired_devices();
}

void LinuxBackend::sleep_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

std::vector<PairedDevice> bluez_paired_devices() {
    auto bus = gio::Connection::open(gio::Bus::System);
    if (!bus) return {};
    auto objects = (*bus)->call_sync("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {},
                                     "(a{oa{sa{sv}}})", 5000);
    (*bus)->close();
    if (!objects) return {};
    std::map<std::string, PairedDevice> paired;  // by object path
    const gio::Variant dict = objects->child(0);
    for (std::size_t i = 0; i < dict.size(); ++i) {
        const gio::Variant entry = dict.child(i);
        auto path = entry.child(0).as_string();
        // Adapters and other objects lack this interface and are skipped.
        auto device = entry.child(1).lookup("org.bluez.Device1");
        if (!path || !device) continue;
        auto is_paired = device->lookup("Paired");
        if (!is_paired || !is_paired->as_bool().value_or(false)) continue;
        // A random address belongs to a Low Energy only device: no RFCOMM.
        if (auto type = device->lookup("AddressType"); type && type->as_string() == "random") continue;
        PairedDevice d;
        if (auto address = device->lookup("Address")) d.address = address->as_string();
        if (auto name = device->lookup("Name")) d.name = name->as_string();
        paired[*path] = std::move(d);
    }
    std::vector<PairedDevice> out;
    out.reserve(paired.size());
    for (auto& [path, d] : paired) out.push_back(std::move(d));
    return out;
}

std::shared_ptr<Backend> make_linux_backend() {
    return std::make_shared<LinuxBackend>();
}

}  // namespace zelmorant::transport::bluetooth::classic
