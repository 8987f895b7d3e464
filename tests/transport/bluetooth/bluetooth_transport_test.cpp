// Route-level Bluetooth: dispatch, presence test, fallback and the combined
// discovery, over fake back ends.
#include <gtest/gtest.h>

#include "transport/bluetooth/bluetooth_transport.hpp"
#include "transport/bluetooth/classic/classic.hpp"
#include "transport/bluetooth/fakes/fake_central.hpp"
#include "transport/bluetooth/fakes/fake_classic.hpp"

namespace zelmorant::transport::bluetooth {
namespace {

using testing::FakeClassic;
using testing::FakeScenario;
using testing::FakeSessionFactory;

// Checks how a route of kind and address picks a back end, when a print moves to its fallback, and
// how two discovery results become one. The fixture installs a fake for each back end in
// process-wide slots and keeps a pointer to both, so a case can run a task and then read which
// stack was touched. Calling use again replaces a fake together with everything it recorded, so
// counts are read before the next replacement. The rule tests need no stack and call the pure
// functions directly.
constexpr const char* kClassic = "00:11:22:33:44:55";
constexpr const char* kBle = "AA:BB:CC:DD:EE:01";

TransportError connect(const char* code) {
    return TransportError::connect("bluetooth", code);
}

class BluetoothRoutes : public ::testing::Test {
protected:
    // Defaults under which both kinds of write succeed; a case replaces only the side it wants to
    // change.
    void SetUp() override {
        use(FakeScenario{});
        use(FakeClassic::Device{});
    }
    // Clears both slots, so the next test in the process does not inherit these fakes.
    void TearDown() override {
        ble::install_session_factory(nullptr);
        classic::install_backend(nullptr);
    }
    // The pointer is kept as well as installed, because the record of sessions and writes is read
    // through it.
    void use(FakeScenario scenario) {
        ble_stack = std::make_shared<FakeSessionFactory>(std::move(scenario));
        ble::install_session_factory(ble_stack);
    }
    // Only kClassic is known to the new fake, and its log starts empty. The paired list matters to
    // discovery alone.
    void use(FakeClassic::Device device, std::vector<classic::PairedDevice> paired = {}) {
        classic_stack = std::make_shared<FakeClassic>();
        classic_stack->devices[kClassic] = device;
        classic_stack->paired = std::move(paired);
        classic::install_backend(classic_stack);
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return rt.block_on(std::move(task));
    }

    runtime::Runtime rt{2};
    std::shared_ptr<FakeSessionFactory> ble_stack;
    std::shared_ptr<FakeClassic> classic_stack;
    // Tasks borrow this buffer, so it lives in the fixture and outlasts them. Its 45 bytes become
    // three Low Energy writes but a single classic chunk.
    const std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(45, 0x41);
};

TEST_F(BluetoothRoutes, EndpointsParseIntoRoutes) {
    auto t = BluetoothTransport::from_endpoint("classic:00:11:22:33:44:55");
    ASSERT_TRUE(t);
    // The split is at the first colon; the colons inside the address stay with it.
    EXPECT_EQ(t->route, (BluetoothRoute{"classic", "00:11:22:33:44:55"}));
    // In order: empty address, unknown kind, wrong case, no colon, leading space. Nothing is
    // trimmed or folded to make an endpoint fit.
    for (const char* bad : {"classic:", "usb:x", "BLE:AA", "ble", " ble:AA"})
        EXPECT_EQ(BluetoothTransport::from_endpoint(bad).error(), connect("invalid_device")) << bad;
}

TEST_F(BluetoothRoutes, WriteGoesByKind) {
    auto to_ble = BluetoothTransport::from_route({"ble", kBle});
    ASSERT_TRUE(run(to_ble.write(bytes)));
    EXPECT_EQ(ble_stack->record->writes.size(), 3u);
    EXPECT_TRUE(classic_stack->log.empty());

    auto to_classic = BluetoothTransport::from_route({"classic", kClassic});
    ASSERT_TRUE(run(to_classic.write(bytes)));
    EXPECT_EQ(classic_stack->chunks, std::vector<std::size_t>{45});
    // Still three from the first write, so the classic route did not touch the Low Energy side.
    EXPECT_EQ(ble_stack->record->writes.size(), 3u);

    // from_route accepts a kind that from_endpoint would refuse, so the unknown kind is reported
    // only when the write runs.
    auto other = BluetoothTransport::from_route({"usb", kClassic});
    EXPECT_EQ(run(other.write(bytes)).error(), connect("unsupported_printer_transport"));

    // The task does not need the transport once it is made.
    runtime::Task<TransportStatus> task = [&] {
        // The transport dies when the lambda returns, before the task is run, so the task must
        // hold its own copy of the route. The bytes are the fixture's and remain valid.
        auto temporary = BluetoothTransport::from_route({"classic", kClassic});
        return temporary.write(bytes);
    }();
    EXPECT_TRUE(run(std::move(task)));
}

TEST_F(BluetoothRoutes, BackEndFailuresPassUnchanged) {
    FakeClassic::Device failing;
    failing.mtu = 10;
    // Chunks count from 0: two chunks of 10 are accepted and the third fails, hence the 20 in the
    // error.
    failing.fail_chunk = 2;
    use(failing);
    auto t = BluetoothTransport::from_route({"classic", kClassic});
    EXPECT_EQ(run(t.write(bytes)).error(), TransportError::write("bluetooth", 20, "bluetooth_rfcomm_write_failed"));

    // An exception from the stack becomes an error value. As nothing was sent, it is a connect
    // error without a count.
    classic_stack->throw_on_open = true;
    EXPECT_EQ(run(t.write(bytes)).error(), connect("bluetooth_rfcomm_write_failed"));
}

TEST_F(BluetoothRoutes, PresenceTestPrintsNothing) {
    EXPECT_TRUE(run(test({"ble", kBle})));
    EXPECT_TRUE(ble_stack->record->writes.empty());
    EXPECT_EQ(ble_stack->record->sessions, 1);

    EXPECT_TRUE(run(test({"classic", kClassic})));
    // No sleep between open and close: with nothing written there is nothing to drain.
    EXPECT_EQ(classic_stack->log, (std::vector<std::string>{"open 1", "close"}));
    EXPECT_TRUE(classic_stack->chunks.empty());

    EXPECT_EQ(run(test({"wifi", "x"})).error(), connect("unsupported_printer_transport"));
}

// The result names the route that took the ticket, or holds the error. Once any byte has gone out
// a second route would print part of the ticket twice, so the fallback is used only after a
// failure at zero bytes.
TEST_F(BluetoothRoutes, FallbackOnlyWhenNothingWasSent) {
    struct Case {
        const char* what;
        FakeClassic::Device primary;
        bool ble_works;
        bool with_fallback;
        TransportResult<BluetoothRoute> expected;
        bool ble_tried;
    };
    FakeClassic::Device refuses;
    refuses.open = classic::OpenStatus::Failed;
    FakeClassic::Device breaks_after_12;
    breaks_after_12.mtu = 12;
    // Chunk 0, 12 bytes, is accepted before chunk 1 fails.
    breaks_after_12.fail_chunk = 1;
    FakeClassic::Device breaks_at_once;
    // Fails before a byte is accepted, which still leaves the fallback open.
    breaks_at_once.fail_chunk = 0;
    const BluetoothRoute primary{"classic", kClassic}, fallback{"ble", kBle};
    const Case cases[] = {
        {"primary works", FakeClassic::Device{}, true, true, primary, false},
        {"primary refuses, fallback works", refuses, true, true, fallback, true},
        {"both fail: the fallback's error", refuses, false, true, fail(connect("bluetooth_disabled")), true},
        {"no fallback", refuses, true, false, fail(connect("bluetooth_connect_failed")), false},
        {"bytes were sent: never the fallback", breaks_after_12, true, true,
         fail(TransportError::write("bluetooth", 12, "bluetooth_rfcomm_write_failed")), false},
        {"first chunk refused: fallback", breaks_at_once, true, true, fallback, true},
    };
    for (const auto& c : cases) {
        // Fresh fakes for each row, so the session count below belongs to that row alone.
        use(c.primary);
        FakeScenario scenario;
        // Makes the fallback fail with bluetooth_disabled, which tells its error apart from the
        // primary's bluetooth_connect_failed.
        if (!c.ble_works) scenario.states = {{std::chrono::milliseconds(1), ble::CentralState::PoweredOff}};
        use(scenario);
        auto got = run(write_with_fallback(primary, c.with_fallback ? std::optional(fallback) : std::nullopt, bytes));
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(ble_stack->record->sessions, c.ble_tried ? 1 : 0) << c.what;
    }
}

// A connect error counts as nothing sent whatever its code; write and flush errors are judged by
// their byte count, and 0 is the only one that passes.
TEST(BluetoothRules, SentNothing) {
    EXPECT_TRUE(sent_nothing(connect("x")));
    EXPECT_TRUE(sent_nothing(TransportError::write("bluetooth", 0, "x")));
    EXPECT_TRUE(sent_nothing(TransportError::flush("bluetooth", 0, "x")));
    EXPECT_FALSE(sent_nothing(TransportError::write("bluetooth", 1, "x")));
    EXPECT_FALSE(sent_nothing(TransportError::flush("bluetooth", 9, "x")));
}

// Both calls are refused before either stack is used: no session is opened and the classic log
// stays empty.
TEST_F(BluetoothRoutes, PairingIsUnavailableWithoutBluetoothActivity) {
    EXPECT_EQ(run(pair({"classic", kClassic})).error(), connect("bluetooth_pairing_unavailable"));
    EXPECT_EQ(run(discover_unpaired()).error(), connect("bluetooth_pairing_unavailable"));
    EXPECT_EQ(ble_stack->record->sessions, 0);
    EXPECT_TRUE(classic_stack->log.empty());
}

// A failure on one side is hidden only when the other side found something; an empty list does not
// hide it. When both fail the Low Energy error is reported, and two empty lists are a success.
// Expected lists are built with merge_classic_and_ble, so this table checks the choice between
// outcomes and not the merge itself.
TEST(BluetoothRules, DiscoveryCombinations) {
    using List = std::vector<BluetoothDevice>;
    const List b = {{"AA:00:00:00:00:01", "Barra", "ble", std::nullopt, false}};
    const List c = {{"00:00:00:00:00:01", "Caja", "classic", std::nullopt, false},
                    {"00:00:00:00:00:02", "Cocina", "classic", std::nullopt, false}};
    const auto ble_failure = connect("bluetooth_unavailable");
    const auto classic_failure = connect("bluetooth_disabled");
    using R = TransportResult<List>;
    struct Case {
        const char* what;
        R ble, classic, expected;
    };
    const Case cases[] = {
        {"both lists", b, c, merge_classic_and_ble(c, b)},
        {"ble list, classic fails", b, fail(classic_failure), merge_classic_and_ble({}, b)},
        {"empty ble, classic fails", List{}, fail(classic_failure), fail(classic_failure)},
        {"ble fails, classic list", fail(ble_failure), c, merge_classic_and_ble(c, {})},
        {"ble fails, classic empty", fail(ble_failure), List{}, fail(ble_failure)},
        {"both fail", fail(ble_failure), fail(classic_failure), fail(ble_failure)},
        {"both empty", List{}, List{}, List{}},
    };
    for (const auto& c : cases) EXPECT_EQ(combine_discoveries(c.ble, c.classic), c.expected) << c.what;
}

TEST_F(BluetoothRoutes, DiscoveryRunsBothAndMerges) {
    FakeScenario scenario;
    // Differs from the paired name "Printer-80" by a leading space and a lower-case letter; the
    // two must still count as one printer.
    scenario.peripherals[0].name = " printer-80";
    use(scenario);
    use(FakeClassic::Device{}, {{kClassic, "Printer-80"}});
    auto found = run(discover());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].address, kClassic);
    EXPECT_EQ((*found)[0].transport, "classic");
    // The classic entry is kept, and the Low Energy address survives as its fallback.
    EXPECT_EQ((*found)[0].fallback, (BluetoothRoute{"ble", kBle}));
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth
