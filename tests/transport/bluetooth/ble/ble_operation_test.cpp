// The Low Energy write and discovery rules, driven by a fake stack on
// virtual time.
#include <numeric>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "transport/bluetooth/ble/ble.hpp"
#include "transport/bluetooth/ble/codes.hpp"
#include "transport/bluetooth/ble/gatt.hpp"
#include "transport/bluetooth/fakes/fake_central.hpp"

namespace zelmorant::transport::bluetooth::ble {
namespace {

using std::chrono::milliseconds;
using testing::FakePeripheral;
using testing::FakeRecord;
using testing::FakeScenario;
using testing::FakeSession;

// Byte i is i * 7 + 1 modulo 256, so the pattern runs 1, 8, 15 and repeats only after 256 bytes.
// Neighbouring chunks therefore differ, and a lost or swapped one shows up when the sent bytes are
// compared.
std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

// elapsed is virtual time taken from the session's loop, so deadlines can be compared to the
// millisecond and cost no real waiting.
struct Run {
    TransportStatus result;
    std::shared_ptr<FakeRecord> record;
    milliseconds elapsed;
};

// The record is shared with the session and outlives it, which lets a test read the writes, sleeps
// and cancels after the session is gone. The default target is the id the unchanged scenario's
// peripheral answers to.
Run write(FakeScenario scenario, std::size_t length, std::string target = "AA:BB:CC:DD:EE:01") {
    auto record = std::make_shared<FakeRecord>();
    FakeSession session(std::make_shared<const FakeScenario>(std::move(scenario)), record);
    auto result = run_write(session, target, bytes(length));
    return {result, record, session.virtual_loop().elapsed()};
}

FakeScenario with(std::function<void(FakePeripheral&)> change) {
    FakeScenario s;
    change(s.peripherals[0]);
    return s;
}

std::vector<std::size_t> chunk_sizes(const FakeRecord& r) {
    std::vector<std::size_t> out;
    for (const auto& w : r.writes) out.push_back(w.bytes.size());
    return out;
}

TEST(BleTables, ShortUuids) {
    // A 16-bit UUID in its full Bluetooth base form shrinks to four digits. A last group that
    // differs by one digit, 34fc for 34fb, is not the base form, and then the text after the last
    // dash is kept. Input without dashes is just put in upper case.
    const std::pair<const char*, const char*> cases[] = {
        {"ff00", "FF00"},
        {"0000ff00-0000-1000-8000-00805f9b34fb", "FF00"},
        {"0000FFE1-0000-1000-8000-00805F9B34FB", "FFE1"},
        {"00002af1-0000-1000-8000-00805f9b34fb", "2AF1"},
        {"0000ff00", "0000FF00"},  // a 32-bit form does not match the tables
        {"0000ff00-0000-1000-8000-00805f9b34fc", "00805F9B34FC"},
        {"12345678-1234-5678-1234-56789abcdef0", "56789ABCDEF0"},
        {"abc", "ABC"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(uuid_short(in), out) << in;
    EXPECT_EQ(uuid_full("18F0"), "000018f0-0000-1000-8000-00805f9b34fb");
}

TEST(BleTables, DrainPauseAndExtendedDeadline) {
    // The pause is a quarter millisecond per byte, held between 750 and 4000: 3003 bytes give 750,
    // 10000 give 2500, and 100000 would give 25000 but stop at 4000. No bytes, no pause.
    const std::pair<std::size_t, long> drains[] = {{0, 0},        {1, 750},      {3003, 750},   {4000, 1000},
                                                   {10000, 2500}, {16000, 4000}, {100000, 4000}};
    for (const auto& [len, ms] : drains) EXPECT_EQ(drain_duration(len).count(), ms) << len;
    // These values are 20000 ms plus 1 ms per byte plus the drain pause: for 10000 bytes 20000 +
    // 10000 + 2500 = 32500.
    EXPECT_EQ(extended_write_budget(1000).count(), 21750);
    EXPECT_EQ(extended_write_budget(10000).count(), 32500);
    EXPECT_EQ(extended_write_budget(20000).count(), 44000);
}

TEST(BleTables, BluetoothErrorVariantFollowsBytesWritten) {
    // The same code becomes a connect error while nothing was handed over and a write error with
    // the count afterwards, so the caller can tell whether part of the payload may have reached
    // the printer.
    EXPECT_EQ(bluetooth_error("bluetooth_timeout", 0), TransportError::connect("bluetooth", "bluetooth_timeout"));
    EXPECT_EQ(bluetooth_error("bluetooth_timeout", 12), TransportError::write("bluetooth", 12, "bluetooth_timeout"));
}

TEST(BleWrite, ChunksArePacedAndCarryThePayloadInOrder) {
    auto run = write(FakeScenario{}, 1000);
    ASSERT_TRUE(run.result) << run.result.error().debug();
    ASSERT_EQ(run.record->writes.size(), 50u);
    std::vector<std::uint8_t> sent;
    for (std::size_t i = 0; i < run.record->writes.size(); ++i) {
        const auto& w = run.record->writes[i];
        EXPECT_EQ(w.type, WriteType::WithResponse);
        sent.insert(sent.end(), w.bytes.begin(), w.bytes.end());
        if (i > 0) EXPECT_GE((w.at - run.record->writes[i - 1].at).count(), 20) << "chunk " << i;
    }
    EXPECT_EQ(sent, bytes(1000));
    // The gaps between chunks are not recorded as sleeps; the one sleep is the drain pause for
    // 1000 bytes. The connection is given up once.
    EXPECT_EQ(run.record->sleeps, std::vector<milliseconds>{milliseconds(750)});
    EXPECT_EQ(run.record->cancels, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
}

TEST(BleWrite, ChunkSizeFollowsMaximumAndServiceLimit) {
    struct Case {
        const char* service;
        std::size_t max_with, max_without;
        bool with, without;
        std::size_t chunk;
        WriteType type;
    };
    // The chunk is the smaller of the peripheral's maximum for the chosen write type and a limit
    // of the service, 150 for 18F0 and 20 for FFE0 and FF00, but at least 1. So 512 on 18F0 gives
    // 150, 97 gives 97, and a maximum of 0 still sends byte by byte.
    const Case cases[] = {
        {"000018f0-0000-1000-8000-00805f9b34fb", 512, 20, true, false, 150, WriteType::WithResponse},
        {"0000ffe0-0000-1000-8000-00805f9b34fb", 182, 20, true, false, 20, WriteType::WithResponse},
        {"FF00", 0, 0, true, false, 1, WriteType::WithResponse},
        {"18F0", 512, 97, false, true, 97, WriteType::WithoutResponse},
        {"FF00", 512, 10, true, true, 20, WriteType::WithResponse},  // both allowed: with response
    };
    for (const auto& c : cases) {
        auto run =
            write(with([&](FakePeripheral& p) {
                      p.services = std::vector<GattService>{{c.service, "svc1"}};
                      p.characteristics["svc1"] = std::vector<GattCharacteristic>{{"FFE1", "chr1", c.with, c.without}};
                      p.max_with_response = c.max_with;
                      p.max_without_response = c.max_without;
                  }),
                  300);
        ASSERT_TRUE(run.result) << c.service;
        ASSERT_FALSE(run.record->writes.empty());
        EXPECT_EQ(run.record->writes[0].bytes.size(), std::min<std::size_t>(c.chunk, 300)) << c.service;
        EXPECT_EQ(run.record->writes[0].type, c.type) << c.service;
        const auto sizes = chunk_sizes(*run.record);
        // The sizes must add up to the payload also when the last chunk is short: 97 + 97 + 97 + 9
        // = 300.
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 300u);
    }
}

TEST(BleWrite, ServiceAndCharacteristicAreTakenInReportedOrder) {
    auto run =
        write(with([](FakePeripheral& p) {
                  // 180A is not a printer service and is passed over. FF00 also fits but is
                  // reported later, and within FFE0 the writable 2A00 is skipped and FFE1 taken
                  // ahead of FF02.
                  p.services = std::vector<GattService>{
                      {"180A", "info"}, {"0000ffe0-0000-1000-8000-00805f9b34fb", "ffe0"}, {"FF00", "ff00"}};
                  p.characteristics = {{"ffe0", std::vector<GattCharacteristic>{{"2A00", "x", true, false},
                                                                                {"FFE1", "ffe1", false, true},
                                                                                {"FF02", "ff02", true, false}}},
                                       {"ff00", std::vector<GattCharacteristic>{{"FF02", "other", true, false}}}};
                  p.max_without_response = 100;
              }),
              45);
    ASSERT_TRUE(run.result);
    // FFE0 came first: its first write characteristic FFE1 (without response), 20-byte chunks.
    EXPECT_EQ(chunk_sizes(*run.record), (std::vector<std::size_t>{20, 20, 5}));
    // FF02 under either service would have been written with response, so the type proves that
    // FFE1 was used.
    EXPECT_EQ(run.record->writes[0].type, WriteType::WithoutResponse);
}

TEST(BleWrite, EmptyPayloadIsThePresenceTest) {
    // With nothing to send the run still looks for the service, then succeeds with no write and no
    // drain pause. A missing service is an error here too, which makes the empty write usable as a
    // test.
    auto run = write(FakeScenario{}, 0);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.record->writes.empty());
    EXPECT_TRUE(run.record->sleeps.empty());

    auto no_service = write(with([](FakePeripheral& p) { p.services = std::vector<GattService>{{"180A", "s"}}; }), 0);
    EXPECT_EQ(no_service.result.error(), TransportError::connect("bluetooth", "bluetooth_service_unavailable"));
}

TEST(BleWrite, FailuresAndHowFarTheyGot) {
    using State = CentralState;
    auto state = [](State s) {
        FakeScenario f;
        f.states = {{milliseconds(1), s}};
        return f;
    };
    auto power_off_at_second_chunk = [] {
        FakeScenario f;
        f.on_write = [](testing::FakeCentral& c, std::size_t i) {
            // Index 1 is the second chunk. Both chunks are handed over by the time power goes,
            // hence 40 bytes in the expected error.
            if (i == 1) c.later(milliseconds(1), [](CentralDelegate& d) { d.state_changed(State::PoweredOff); });
        };
        return f;
    };
    struct Case {
        const char* what;
        FakeScenario scenario;
        TransportError error;
    };
    // The count in a write error includes the chunk in flight, answered or not: a refusal at index
    // 0 reports 20 and one at index 4 reports 5 x 20 = 100. Failures before the first chunk are
    // connect errors. The rows that just hang end in bluetooth_timeout when virtual time reaches
    // the deadline.
    const Case cases[] = {
        {"powered off", state(State::PoweredOff), TransportError::connect("bluetooth", "bluetooth_disabled")},
        {"unsupported", state(State::Unsupported), TransportError::connect("bluetooth", "bluetooth_disabled")},
        {"unauthorized", state(State::Unauthorized), TransportError::connect("bluetooth", "bluetooth_disabled")},
        {"unknown state", state(State::Other), TransportError::connect("bluetooth", "bluetooth_unavailable")},
        {"never powered", state(State::Resetting), TransportError::connect("bluetooth", "bluetooth_timeout")},
        {"connect fails", with([](FakePeripheral& p) { p.connect = FakePeripheral::Connect::Fails; }),
         TransportError::connect("bluetooth", "bluetooth_connect_failed")},
        {"connect hangs", with([](FakePeripheral& p) { p.connect = FakePeripheral::Connect::Never; }),
         TransportError::connect("bluetooth", "bluetooth_timeout")},
        {"services fail", with([](FakePeripheral& p) { p.services.reset(); }),
         TransportError::connect("bluetooth", "bluetooth_service_unavailable")},
        {"characteristics fail", with([](FakePeripheral& p) { p.characteristics["svc1"].reset(); }),
         TransportError::connect("bluetooth", "bluetooth_characteristic_unavailable")},
        {"no write characteristic", with([](FakePeripheral& p) {
             p.characteristics["svc1"] = std::vector<GattCharacteristic>{{"2A00", "c", true, true}};
         }),
         TransportError::connect("bluetooth", "bluetooth_characteristic_unavailable")},
        {"not writable", with([](FakePeripheral& p) {
             p.characteristics["svc1"] = std::vector<GattCharacteristic>{{"FF02", "c", false, false}};
         }),
         TransportError::connect("bluetooth", "bluetooth_characteristic_unavailable")},
        {"drop before the first chunk", with([](FakePeripheral& p) { p.disconnect_after = milliseconds(1); }),
         TransportError::connect("bluetooth", "bluetooth_connection_lost")},
        {"drop during the third chunk", with([](FakePeripheral& p) { p.disconnect_at_write = 2; }),
         TransportError::write("bluetooth", 60, "bluetooth_connection_lost")},
        {"first chunk refused", with([](FakePeripheral& p) { p.fail_write = 0; }),
         TransportError::write("bluetooth", 20, "bluetooth_write_failed")},
        {"refused without response", with([](FakePeripheral& p) {
             p.characteristics["svc1"] = std::vector<GattCharacteristic>{{"FF02", "c", false, true}};
             p.fail_write = 4;
         }),
         TransportError::write("bluetooth", 100, "bluetooth_write_failed")},
        {"power off mid write", power_off_at_second_chunk(),
         TransportError::write("bluetooth", 40, "bluetooth_disabled")},
    };
    for (const auto& c : cases) {
        // 200 bytes are ten chunks, so each failure in the table comes before the payload is
        // complete.
        auto run = write(c.scenario, 200);
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error(), c.error) << c.what;
        // A failed write skips the drain pause.
        EXPECT_TRUE(run.record->sleeps.empty()) << c.what;
    }
}

TEST(BleWrite, DeadlinesWithoutAndWithProgress) {
    // No progress: 15 s.
    auto hang = write(with([](FakePeripheral& p) { p.connect = FakePeripheral::Connect::Never; }), 1000);
    // 1000 bytes would allow 21750 ms, but without a first chunk the shorter limit holds.
    EXPECT_EQ(hang.elapsed.count(), 15000);

    // Progress then silence: the extended deadline, counted from when the
    // worker first saw progress (at most one 250 ms wait after the chunk).
    auto stall = write(with([](FakePeripheral& p) { p.silent_write = 10; }), 1000);
    ASSERT_FALSE(stall.result);
    // Index 10 is the eleventh chunk: it was handed over but got no answer, and 11 x 20 = 220
    // counts it.
    EXPECT_EQ(stall.result.error(), TransportError::write("bluetooth", 220, "bluetooth_timeout"));
    const auto first = stall.record->writes.front().at;
    const auto span = stall.elapsed - first;
    EXPECT_GE(span.count(), 21750);
    EXPECT_LE(span.count(), 21750 + 250);
}

TEST(BleWrite, TargetIsMatchedIgnoringCase) {
    // Known to the stack: retrieved, no scan.
    auto known = write(FakeScenario{}, 10, "aa:bb:cc:dd:ee:01");
    ASSERT_TRUE(known.result);
    EXPECT_TRUE(known.record->scans.empty());
    // The id used is the stack's own spelling, not the one passed in.
    EXPECT_EQ(known.record->connects, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
    EXPECT_EQ(known.record->cancels, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});

    // Unknown: found by a scan, which stops before the connection.
    auto scanned = write(with([](FakePeripheral& p) { p.known = false; }), 10, "aa:bb:cc:dd:ee:01");
    ASSERT_TRUE(scanned.result);
    ASSERT_EQ(scanned.record->scans.size(), 1u);
    EXPECT_EQ(scanned.record->scans[0], (std::vector<std::string>{"FF00", "FFE0", "18F0"}));
    EXPECT_GE(scanned.record->stop_scans, 1);
    EXPECT_EQ(scanned.record->connects, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});

    // Never sighted: the scan runs until the 15-second deadline.
    auto absent = write(with([](FakePeripheral& p) { p.known = false; }), 10, "AA:BB:CC:DD:EE:99");
    EXPECT_EQ(absent.result.error(), TransportError::connect("bluetooth", "bluetooth_timeout"));
    EXPECT_TRUE(absent.record->connects.empty());
    // No connection was begun, so there is none to cancel.
    EXPECT_TRUE(absent.record->cancels.empty());
    EXPECT_EQ(absent.elapsed.count(), 15000);
}

TEST(BleWrite, DisconnectAfterDoneChangesNothing) {
    FakeScenario s = with([](FakePeripheral& p) {
        // Without response the last chunk needs no answer, so the write is done once that chunk is
        // handed over.
        p.characteristics["svc1"] = std::vector<GattCharacteristic>{{"FF02", "c", false, true}};
    });
    s.on_write = [](testing::FakeCentral& c, std::size_t i) {
        // 60 bytes are three chunks and index 2 is the last, so the drop arrives 5 ms after the
        // payload is out.
        if (i == 2) c.later(milliseconds(5), [](CentralDelegate& d) { d.disconnected("AA:BB:CC:DD:EE:01"); });
    };
    auto run = write(s, 60);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.record->sleeps, std::vector<milliseconds>{milliseconds(750)});
}

struct Discovery {
    TransportResult<std::vector<BluetoothDevice>> result;
    std::shared_ptr<FakeRecord> record;
    milliseconds elapsed;
};

Discovery discover(FakeScenario scenario) {
    auto record = std::make_shared<FakeRecord>();
    FakeSession session(std::make_shared<const FakeScenario>(std::move(scenario)), record);
    auto result = run_discovery(session);
    return {result, record, session.virtual_loop().elapsed()};
}

// at lists the virtual times at which the stack reports the device; more than one entry stands for
// repeated advertising. No name and a blank name are separate cases.
FakePeripheral advertiser(std::string id, std::optional<std::string> name, std::vector<milliseconds> at) {
    FakePeripheral p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.sightings = std::move(at);
    return p;
}

TEST(BleDiscovery, ListsEachPrinterOnceSortedByName) {
    FakeScenario s;
    // Zeta is reported three times but listed once, and Late comes 1 ms after the 5000 ms scan has
    // ended. The blank and the missing name both get the fallback name, while the spaces around
    // Spaced stay.
    s.peripherals = {
        advertiser("AA:00:00:00:00:01", "Zeta", {milliseconds(30), milliseconds(400), milliseconds(3000)}),
        advertiser("AA:00:00:00:00:02", "alpha", {milliseconds(50)}),
        advertiser("AA:00:00:00:00:03", " \t ", {milliseconds(60)}),
        advertiser("AA:00:00:00:00:04", std::nullopt, {milliseconds(70)}),
        advertiser("AA:00:00:00:00:05", " Spaced ", {milliseconds(80)}),
        advertiser("AA:00:00:00:00:06", "Late", {milliseconds(5001)}),
    };
    auto run = discover(s);
    ASSERT_TRUE(run.result);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : *run.result) {
        EXPECT_EQ(d.transport, "ble");
        EXPECT_FALSE(d.fallback);
        EXPECT_FALSE(d.requires_pairing);
        got.emplace_back(d.name, d.address);
    }
    // Names sort by character value, not by alphabet: the space comes first, then capitals, then
    // small letters, so alpha follows Zeta. The two equal names stand in address order, 03 before
    // 04.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {" Spaced ", "AA:00:00:00:00:05"},
        {"Impresora Bluetooth", "AA:00:00:00:00:03"},
        {"Impresora Bluetooth", "AA:00:00:00:00:04"},
        {"Zeta", "AA:00:00:00:00:01"},
        {"alpha", "AA:00:00:00:00:02"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(run.elapsed.count(), 5000);
    EXPECT_GE(run.record->stop_scans, 1);
}

TEST(BleDiscovery, StateOutcomes) {
    // These states end the scan early, with a connect error since a scan writes nothing.
    const std::pair<CentralState, const char*> failing[] = {{CentralState::PoweredOff, "bluetooth_disabled"},
                                                            {CentralState::Unsupported, "bluetooth_disabled"},
                                                            {CentralState::Other, "bluetooth_unavailable"}};
    for (const auto& [state, code] : failing) {
        FakeScenario s;
        s.states = {{milliseconds(1), state}};
        auto run = discover(s);
        ASSERT_FALSE(run.result) << code;
        EXPECT_EQ(run.result.error(), TransportError::connect("bluetooth", code));
        // The state comes at 1 ms; under 300 ms leaves room for one 250 ms wait of the worker but
        // not for the full scan.
        EXPECT_LT(run.elapsed.count(), 300);
    }
    // A stack that never decides: an empty list after 5 seconds.
    FakeScenario waiting;
    // Unknown is not a failure here, whereas a write whose stack stays in Resetting ends in
    // bluetooth_timeout.
    waiting.states = {{milliseconds(1), CentralState::Unknown}};
    auto run = discover(waiting);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->empty());
    EXPECT_EQ(run.elapsed.count(), 5000);
}

// Fails before there is a session, so the exception has to be turned into a result by the code
// that runs the worker.
class ThrowingFactory final : public SessionFactory {
public:
    std::unique_ptr<Session> open_session() override { throw std::runtime_error("no session"); }
};

TEST(BleAsync, WorkerFailuresHaveTheirCodesAndAreLogged) {
    zelmorant::testing::LogCapture logs;
    // The installed factory is global: write_ble and discover_ble take no session and open theirs
    // through it.
    install_session_factory(std::make_shared<ThrowingFactory>());
    runtime::Runtime rt(1);
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    auto written = rt.block_on(write_ble("AA:BB:CC:DD:EE:01", payload));
    // The exception came before a byte was sent, so even the write code arrives as a connect
    // error.
    EXPECT_EQ(written.error(), TransportError::connect("bluetooth", "bluetooth_write_failed"));
    auto found = rt.block_on(discover_ble());
    EXPECT_EQ(found.error(), TransportError::connect("bluetooth", "bluetooth_scan_failed"));
    // Put back before the assertion below, whose early return would otherwise leave the throwing
    // factory in place for later tests.
    install_session_factory(nullptr);
    // Each exception leaves one line with its code and text (no payload).
    const auto ev = logs.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].message, "bluetooth worker failed");
    EXPECT_EQ(zelmorant::testing::LogCapture::field(ev[0], "code"), "bluetooth_write_failed");
    EXPECT_EQ(zelmorant::testing::LogCapture::field(ev[0], "error"), "no session");
    EXPECT_EQ(zelmorant::testing::LogCapture::field(ev[1], "code"), "bluetooth_scan_failed");
}

TEST(BleAsync, EntryPointsRunTheOperationOnAWorker) {
    auto factory = std::make_shared<testing::FakeSessionFactory>(FakeScenario{});
    install_session_factory(factory);
    runtime::Runtime rt(1);
    const auto payload = bytes(45);
    auto written = rt.block_on(write_ble("AA:BB:CC:DD:EE:01", payload));
    EXPECT_TRUE(written);
    EXPECT_EQ(chunk_sizes(*factory->record), (std::vector<std::size_t>{20, 20, 5}));
    auto found = rt.block_on(discover_ble());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].name, "Printer");
    install_session_factory(nullptr);
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth::ble
