// A stalled key store or spooler tool must not hold up the rest of the
// station: network prints, the presence task and other printers go on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "credentials/credentials.hpp"
#include "db/database.hpp"
#include "lib/spawn/child.hpp"
#include "physical/presence_task.hpp"
#include "support/loopback_printer.hpp"
#include "support/stalled_key_store.hpp"
#include "support/station/station_fixture.hpp"
#include "transport/tcp_transport.hpp"
#include "transport/usb/fake_tools.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::app {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPrinter;
using transport::TransportStatus;

const std::vector<std::uint8_t> kJob = {0x1b, '@', 'h', 'i', '\n'};

// The bytes are read through the pointer while the coroutine runs, so they must outlive the task.
// The endpoint is the coroutine's own copy.
runtime::Task<TransportStatus> print_to(std::string endpoint, const std::vector<std::uint8_t>* bytes) {
    transport::TcpTransport tcp;
    tcp.endpoint = std::move(endpoint);
    co_return co_await tcp.write(*bytes);
}

// Starts reads of "adapter:0", "adapter:1" and so on, and waits for all of them together. An
// exception in one becomes an error result in its place, so the others still count.
runtime::Task<std::vector<Result<std::string>>> read_keys(int count) {
    std::vector<runtime::Task<Result<std::string>>> reads;
    for (int i = 0; i < count; ++i) reads.push_back(credentials::get("adapter:" + std::to_string(i)));
    co_return co_await runtime::gather<Result<std::string>>(
        std::move(reads), [](std::exception_ptr) -> Result<std::string> { return fail("threw"); });
}

// Counts the presence probes; the probe itself reports every printer as reachable.
std::atomic<int> g_probes{0};
runtime::Task<TransportStatus> probe_ok(db::PrinterRow) {
    ++g_probes;
    co_return TransportStatus{};
}

// The station's database with one Bluetooth printer.
db::Database station_database(const testing::StationDatabase& station) {
    // The single printer is what makes one presence run probe exactly once.
    station.add_printer({.id = "p1",
                         .adapter_id = "ad-1",
                         .connection = "bluetooth",
                         .endpoint = "ble:AA:BB:CC:DD:EE:FF",
                         .physical_id = "ble:AA:BB:CC:DD:EE:FF",
                         .created_at = "2024-01-01 00:00:00"});
    return station.open();
}

// If a stalled key-store call held a runtime thread, six reads would take both threads, and
// neither the print nor the presence run could finish before the 3 s limit.
TEST(Stall, AStalledKeyStoreLeavesPrintsAndPresenceGoingOn) {
    auto store = std::make_shared<testing::StalledKeyStore>();
    credentials::install_store(store);
    credentials::set_call_limit(3s);
    runtime::Runtime rt(2);
    testing::StationDatabase station;
    Guarded<db::Database> database(station_database(station));
    Guarded<physical::PhysicalAvailability> physical;
    LoopbackPrinter printer;

    // More stalled key-store calls than the runtime has threads.
    std::promise<std::vector<Result<std::string>>> keys;
    // The handler writes to the local `keys`, so the test has to see the reads finish before it
    // returns.
    asio::co_spawn(rt.executor(), read_keys(6),
                   [&keys](std::exception_ptr, std::vector<Result<std::string>> r) { keys.set_value(std::move(r)); });
    auto keys_done = keys.get_future();

    // Runs on the same runtime as the stalled reads, and must finish while they are pending.
    EXPECT_TRUE(rt.block_on(print_to(printer.endpoint(), &kJob)));
    EXPECT_EQ(printer.wait_for_connections(1).at(0), kJob);
    rt.block_on(physical::presence_run(database, physical, probe_ok));
    EXPECT_EQ(g_probes.load(), 1);
    // All of it happened while the key store still held every call.
    EXPECT_EQ(keys_done.wait_for(0s), std::future_status::timeout);

    // The store is not released until later, so the reads end through the 3 s call limit, each
    // with the store's ordinary read error.
    ASSERT_EQ(keys_done.wait_for(30s), std::future_status::ready);  // hang guard
    for (const auto& r : keys_done.get()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "secure store read failed");
    }
    // Calls given up at the limit may still sit inside the store. They are let go before the store
    // and the limit, both global, are put back for other tests.
    store->release();
    credentials::set_call_limit(credentials::kCallLimit);
    credentials::install_store(nullptr);
}

// Signal 0 sends nothing and only asks whether the process exists. One that has ended but was not
// waited for still exists, so true means killed and reaped.
bool gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(Stall, AStuckSpoolerToolFailsAloneWithinItsBound) {
    transport::usb::testing::FakeTools tools;
    // Never exits, and keeps its output open.
    tools.lpstat(R"(echo $$ > "$DIR/lpstat.pid"; exec sleep 600)");
    // The tool would sleep for 600 s; with this limit the check has to fail after about 1 s.
    tools.set([](transport::usb::platform::Tools& t) { t.limit = 1s; });
    runtime::Runtime rt(2);
    LoopbackPrinter printer;

    // As in a sync pass: a USB printer's check and a network printer's job
    // at the same time.
    std::vector<runtime::Task<TransportStatus>> pass;
    pass.push_back(transport::usb::verify_queue("zelmorant_usb_stuck", std::nullopt));
    pass.push_back(print_to(printer.endpoint(), &kJob));
    auto results =
        rt.block_on(runtime::gather<TransportStatus>(std::move(pass), [](std::exception_ptr) -> TransportStatus {
            return transport::fail(transport::TransportError::connect("usb", "threw"));
        }));

    // Results keep the order of the tasks: the queue check first, the print second. The stuck tool
    // costs only its own result.
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().code, "timeout");
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(printer.wait_for_connections(1).at(0), kJob);
    // The script writes its process id and then replaces itself with sleep, which keeps the id, so
    // this is the process that hung.
    const pid_t stuck = std::stoi(tools.file("lpstat.pid"));
    EXPECT_TRUE(gone(stuck));
}

// The descriptor of the station's connection to `port`, or -1.
int connection_to(std::uint16_t port) {
    // Descriptors 0 to 2 are the standard streams. The printer's accepted end lives in this
    // process too, but its peer is the client's port, so only the client end matches `port`.
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST(Stall, AChildStartedDuringAPrintGetsOnlyTheStandardStreams) {
    runtime::Runtime rt(2);
    LoopbackPrinter printer(LoopbackPrinter::Options{LoopbackPrinter::Mode::NeverRead});
    // Larger than the socket buffers: the write stays open while the child runs.
    const std::vector<std::uint8_t> big(32 << 20, 'x');
    std::promise<TransportStatus> printed;
    asio::co_spawn(rt.executor(), print_to(printer.endpoint(), &big),
                   [&printed](std::exception_ptr, TransportStatus s) { printed.set_value(std::move(s)); });
    int fd = -1;
    // The connection is opened on a runtime thread, so look up to 500 times, 10 ms apart: about 5
    // s.
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = connection_to(printer.port());
        if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    // This flag makes exec close the descriptor in the child. Without it the child would keep the
    // printer's connection open.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    auto listed = spawn::run(spawn::Command{{"/bin/ls", "/proc/self/fd"}, {}}, 30s);
    ASSERT_TRUE(listed);
    std::istringstream lines(listed->out);
    // An inherited connection would show up as a further number in this list.
    std::vector<std::string> fds;
    for (std::string entry; lines >> entry;) fds.push_back(entry);
    // ls's own descriptor of the listed directory comes after 0-2.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << listed->out;

    (void)printer.drain(30s);
    // `rt` is declared first and so destroyed last: a print still running at the end would use
    // `big` and `printed` after they are gone. Draining the printer lets it finish.
    auto done = printed.get_future();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);  // hang guard
}

}  // namespace
}  // namespace zelmorant::app
