// The classic (RFCOMM) rules, driven by a fake stack.
#include <gtest/gtest.h>

#include "transport/bluetooth/classic/classic.hpp"
#include "transport/bluetooth/fakes/fake_classic.hpp"

namespace zelmorant::transport::bluetooth::classic {
namespace {

using testing::FakeClassic;
// Tests the classic rules at two levels: the synchronous functions get a fake stack directly,
// while the asynchronous ones find theirs through install_backend and run on a runtime. A write
// passes through the enabled check, the service query, the channel open, the chunks, a drain pause
// and the close; each table makes one stage fail and checks the error code. The fake's log of
// opens, sleeps and closes shows the order of the steps and that each opened channel is closed.
// Tests that install a back end clear it at the end.
constexpr const char* kAddress = "00:11:22:33:44:55";

// Only sizes matter in these tests, so the bytes are all alike.
std::vector<std::uint8_t> bytes(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0x1b);
}

// A stack that knows one device, at kAddress, with defaults under which a write succeeds on
// channel 1. The change is applied before the device is stored; without one the defaults stand.
FakeClassic with(std::function<void(FakeClassic::Device&)> change = {}) {
    FakeClassic f;
    FakeClassic::Device d;
    if (change) change(d);
    f.devices[kAddress] = d;
    return f;
}

TEST(ClassicRules, SerialServiceRule) {
    // A record counts as serial when its flag is set, even without a name, or when its name
    // contains a word such as "serial", "spp" or "printer" in any letter case. No flag and no name
    // means not serial.
    const std::pair<SdpRecord, bool> cases[] = {
        {{true, std::nullopt, 1}, true},       {{false, "Serial Port", 1}, true}, {{false, "My SPP channel", 1}, true},
        {{false, "THERMAL PRINTER", 1}, true}, {{false, "sErIaL", 1}, true},      {{false, "Audio Sink", 1}, false},
        {{false, std::nullopt, 1}, false},
    };
    for (const auto& [record, serial] : cases)
        EXPECT_EQ(is_serial_service(record), serial) << record.name.value_or("-");
}

TEST(ClassicRules, SdpOutcomes) {
    using O = SdpResult::Outcome;
    struct Case {
        const char* what;
        SdpAnswer answer;
        O outcome;
        std::uint8_t channel;
    };
    // Records are tried in order and the first that is both serial and has a channel wins: in the
    // fifth row Audio is not serial, Serial Port has no channel, so Printer gives 5. Without a
    // match the channel stays 0.
    const Case cases[] = {
        {"query failed", {SdpStatus::Failed, {}}, O::Failed, 0},
        {"no completion", {SdpStatus::TimedOut, {}}, O::TimedOut, 0},
        {"no records", {SdpStatus::Completed, {}}, O::NoSerialService, 0},
        {"no serial record", {SdpStatus::Completed, {{false, "Audio", 2}}}, O::NoSerialService, 0},
        {"serial record without channel passed over",
         {SdpStatus::Completed, {{false, "Audio", 2}, {true, "Serial Port", std::nullopt}, {false, "Printer", 5}}},
         O::Found,
         5},
        {"first serial record wins",
         {SdpStatus::Completed, {{true, std::nullopt, 3}, {true, std::nullopt, 4}}},
         O::Found,
         3},
    };
    for (const auto& c : cases) {
        auto stack = with([&](FakeClassic::Device& d) { d.sdp = c.answer; });
        const auto r = query_sdp(stack, kAddress);
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.channel, c.channel) << c.what;
    }
}

TEST(ClassicWrite, OpenFailuresAreConnectErrors) {
    // Takes the stack by value, so each call starts from its own fake. Besides the code it checks
    // that no chunk was sent and that no opened channel was dropped without a close.
    auto code = [](FakeClassic stack, const char* address = kAddress) {
        auto r = write_sync(stack, address, bytes(10));
        EXPECT_FALSE(r);
        EXPECT_TRUE(stack.chunks.empty());
        EXPECT_EQ(std::count(stack.log.begin(), stack.log.end(), "dropped open"), 0);
        // On an unexpected success this returns an empty error, since a success holds none to
        // read; the comparison then fails as well.
        return r ? TransportError{} : r.error();
    };
    auto off = with();
    off.enabled = false;
    auto connect = [](const char* c) { return TransportError::connect("bluetooth", c); };
    EXPECT_EQ(code(std::move(off)), connect("bluetooth_disabled"));
    // An address the fake does not know gives the same code as a device without a serial service.
    EXPECT_EQ(code(with(), "01:02:03:04:05:06"), connect("bluetooth_rfcomm_unavailable"));
    EXPECT_EQ(code(with([](auto& d) { d.sdp = {SdpStatus::Completed, {}}; })), connect("bluetooth_rfcomm_unavailable"));
    EXPECT_EQ(code(with([](auto& d) { d.sdp = {SdpStatus::Failed, {}}; })), connect("bluetooth_connect_failed"));
    EXPECT_EQ(code(with([](auto& d) { d.sdp = {SdpStatus::TimedOut, {}}; })), connect("bluetooth_timeout"));
    EXPECT_EQ(code(with([](auto& d) { d.open = OpenStatus::Failed; })), connect("bluetooth_connect_failed"));
    EXPECT_EQ(code(with([](auto& d) { d.open = OpenStatus::TimedOut; })), connect("bluetooth_timeout"));
    // An open that reports success but hands over no channel must be treated as a failure.
    EXPECT_EQ(code(with([](auto& d) { d.open_without_channel = true; })), connect("bluetooth_rfcomm_unavailable"));

    // A failed open that still gave a channel closes it.
    auto half = with([](auto& d) {
        d.open = OpenStatus::Failed;
        // The failure status comes together with a live channel, which the write still has to
        // close.
        d.channel_with_failure = true;
    });
    EXPECT_EQ(write_sync(half, kAddress, bytes(3)).error(), connect("bluetooth_connect_failed"));
    EXPECT_EQ(half.log, (std::vector<std::string>{"open 1", "close"}));
}

TEST(ClassicWrite, ChunkSizeFollowsTheMtu) {
    // The chunk is the MTU held between 1 and 1024: an MTU of 0 sends single bytes instead of
    // looping without progress, 127 splits 300 into 127 + 127 + 46, and 4096 sends 300 at once.
    const std::pair<std::uint16_t, std::vector<std::size_t>> cases[] = {
        {0, std::vector<std::size_t>(5, 1)},
        {127, {127, 127, 46}},
        {4096, {300}},
        {2, {2, 2, 1}},
    };
    for (const auto& [mtu, expected] : cases) {
        const std::size_t length = mtu == 0 ? 5 : mtu == 2 ? 5 : 300;
        // The MTU is copied under its own name because a structured binding cannot be captured
        // directly before C++20.
        auto stack = with([mtu = mtu](auto& d) { d.mtu = mtu; });
        ASSERT_TRUE(write_sync(stack, kAddress, bytes(length))) << mtu;
        EXPECT_EQ(stack.chunks, expected) << mtu;
    }
    // Checked directly, because the 300-byte write above is too short to reach the upper limit.
    EXPECT_EQ(chunk_size(4096), 1024u);
}

TEST(ClassicWrite, DrainsWhileOpenThenCloses) {
    auto stack = with([](auto& d) { d.sdp = {SdpStatus::Completed, {{false, "Printer", 7}}}; });
    ASSERT_TRUE(write_sync(stack, kAddress, bytes(4000)));
    // The pause comes before the close, so the printer can take in what is still buffered before
    // the link goes. Channel 7 is the one the service query returned.
    EXPECT_EQ(stack.log, (std::vector<std::string>{"open 7", "sleep 1000", "close"}));

    auto empty = with();
    ASSERT_TRUE(write_sync(empty, kAddress, {}));
    // An empty write opens and closes the channel but skips the pause.
    EXPECT_EQ(empty.log, (std::vector<std::string>{"open 1", "close"}));
    EXPECT_TRUE(empty.chunks.empty());
}

// The count is the full chunks before the failing one plus what was accepted of that one: with
// 100-byte chunks, failing at chunk 2 after 30 bytes gives 2 * 100 + 30 = 230. A total of 0
// becomes a connect error, the kind that still permits a fallback.
TEST(ClassicWrite, ChunkFailuresCountAcceptedBytes) {
    struct Case {
        std::size_t fail_chunk, accepted;
        TransportError error;
    };
    const Case cases[] = {
        {0, 0, TransportError::connect("bluetooth", "bluetooth_rfcomm_write_failed")},
        {2, 0, TransportError::write("bluetooth", 200, "bluetooth_rfcomm_write_failed")},
        {2, 30, TransportError::write("bluetooth", 230, "bluetooth_rfcomm_write_failed")},
        {0, 40, TransportError::write("bluetooth", 40, "bluetooth_rfcomm_write_failed")},
    };
    for (const auto& c : cases) {
        auto stack = with([&](auto& d) {
            d.mtu = 100;
            d.fail_chunk = c.fail_chunk;
            d.accepted_of_failing = c.accepted;
        });
        EXPECT_EQ(write_sync(stack, kAddress, bytes(1000)).error(), c.error);
        EXPECT_EQ(stack.log, (std::vector<std::string>{"open 1", "close"}));  // closed, no drain
    }
}

TEST(ClassicTest, PresenceTestIsBoundedAndClosesItsChannel) {
    runtime::Runtime rt(1);
    auto ok = std::make_shared<FakeClassic>(with());
    install_backend(ok);
    EXPECT_TRUE(rt.block_on(test(kAddress)));
    EXPECT_EQ(ok->log, (std::vector<std::string>{"open 1", "close"}));

    // The open takes 300 ms against a limit of 20 ms, so the caller gets its answer while the
    // worker is still inside the open. Shared ownership keeps the stack alive for that worker.
    auto slow = std::make_shared<FakeClassic>(with([](auto& d) { d.open_delay = std::chrono::milliseconds(300); }));
    install_backend(slow);
    EXPECT_EQ(rt.block_on(test(kAddress, std::chrono::milliseconds(20))).error(),
              TransportError::connect("bluetooth", "bluetooth_timeout"));
    // The abandoned attempt runs to its end and closes what it opened.
    for (int i = 0; i < 200; ++i) {
        {
            // The worker may be writing the log at this moment, so it is read under the fake's
            // mutex. The block ends before the sleep, so the lock is not held while waiting. Two
            // entries, open and close, mean the worker is done; 200 rounds of 10 ms limit the wait
            // to about two seconds.
            std::lock_guard lock(*slow->mutex);
            if (slow->log.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(*slow->mutex);
        EXPECT_EQ(slow->log, (std::vector<std::string>{"open 1", "close"}));
    }

    auto faulty = std::make_shared<FakeClassic>(with());
    // An exception in a presence test gives bluetooth_connect_failed, whereas in a write it gives
    // bluetooth_rfcomm_write_failed.
    faulty->throw_on_open = true;
    install_backend(faulty);
    EXPECT_EQ(rt.block_on(test(kAddress)).error(), TransportError::connect("bluetooth", "bluetooth_connect_failed"));

    auto off = std::make_shared<FakeClassic>(with());
    off->enabled = false;
    install_backend(off);
    EXPECT_EQ(rt.block_on(test(kAddress)).error(), TransportError::connect("bluetooth", "bluetooth_disabled"));
    install_backend(nullptr);
}

TEST(ClassicDiscover, PairedDevicesWithASerialChannel) {
    FakeClassic stack;
    FakeClassic::Device serial;
    FakeClassic::Device silent;
    // A device that does not answer is left out; it does not fail the whole discovery.
    silent.sdp = {SdpStatus::TimedOut, {}};
    FakeClassic::Device audio;
    audio.sdp = {SdpStatus::Completed, {{false, "Audio", 3}}};
    stack.devices = {{"00:00:00:00:00:01", serial},
                     {"00:00:00:00:00:02", serial},
                     {"00:00:00:00:00:03", silent},
                     {"00:00:00:00:00:04", audio},
                     {"00:00:00:00:00:05", serial}};
    // Null and blank addresses are skipped, a blank name is replaced by the default one, and the
    // address ending in 05 is listed twice but must come out once.
    stack.paired = {
        {"00:00:00:00:00:01", "printer"}, {std::nullopt, "No address"},     {"  ", "Blank address"},
        {"00:00:00:00:00:03", "Silent"},  {"00:00:00:00:00:04", "Speaker"}, {"00:00:00:00:00:02", "  "},
        {"00:00:00:00:00:05", "Printer"}, {"00:00:00:00:00:05", "Printer"},
    };
    auto found = discover_sync(stack);
    ASSERT_TRUE(found);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : *found) {
        EXPECT_EQ(d.transport, "classic");
        EXPECT_FALSE(d.fallback);
        got.emplace_back(d.name, d.address);
    }
    // Sorted by byte value, so "Printer" comes before "printer" regardless of the pairing order.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Impresora Bluetooth", "00:00:00:00:00:02"},
                                                                       {"Printer", "00:00:00:00:00:05"},
                                                                       {"printer", "00:00:00:00:00:01"}};
    EXPECT_EQ(got, expected);

    stack.enabled = false;
    EXPECT_EQ(discover_sync(stack).error(), TransportError::connect("bluetooth", "bluetooth_disabled"));
}

// An exception while listing the paired devices must reach the caller as an error value rather
// than escape from the task.
TEST(ClassicDiscover, WorkerFaultIsAScanFailure) {
    auto stack = std::make_shared<FakeClassic>();
    stack->throw_on_list = true;
    install_backend(stack);
    runtime::Runtime rt(1);
    EXPECT_EQ(rt.block_on(discover()).error(), TransportError::connect("bluetooth", "bluetooth_scan_failed"));
    install_backend(nullptr);
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth::classic
