// "bluetooth_scan", "bluetooth_discover" and "add_bluetooth" over the fake
// Low Energy and classic stacks, with real SQLite files.

#include <gtest/gtest.h>

#include "ops_fixture.hpp"
#include "station_commands/base/test_page.hpp"
#include "transport/bluetooth/ble/session.hpp"
#include "transport/bluetooth/classic/backend.hpp"
#include "transport/bluetooth/fakes/fake_central.hpp"
#include "transport/bluetooth/fakes/fake_classic.hpp"

namespace zelmorant::station_commands::test {
namespace {

namespace ble = transport::bluetooth::ble;
namespace classic = transport::bluetooth::classic;
using zelmorant::testing::FakeClassic;
using zelmorant::testing::FakePeripheral;
using zelmorant::testing::FakeScenario;
using zelmorant::testing::FakeSessionFactory;

// This address sorts before kClassic2, and the checks on rows ordered by physical_id rely on that.
constexpr const char* kClassic = "00:11:22:33:44:55";
constexpr const char* kClassic2 = "00:11:22:33:44:66";
constexpr const char* kBle = "AA:BB:CC:DD:EE:01";
// A route is the transport name, a colon and the address. The same text serves as physical id and
// as endpoint in the stored rows.
const std::string kClassicRoute = std::string("classic:") + kClassic;
const std::string kBleRoute = std::string("ble:") + kBle;

// selections() fills this by position, so the fields must stay in the column order of its SELECT.
struct SelectionRow {
    std::int64_t branch_id;
    std::string physical_id, name, transport;
    std::int64_t expires_at;
    std::optional<std::string> fallback_endpoint;
    std::int64_t requires_pairing;
    bool consumed;
};

class BluetoothOperations : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        // The default scenario has a printer at kBle, so a test that wants no Low Energy device
        // has to call le_empty().
        le(FakeScenario{});
        radio = std::make_shared<FakeClassic>();
        radio->devices[kClassic] = FakeClassic::Device{};
        // Large enough for the 100-byte test page to go out as one chunk, which lets tests compare
        // the chunk list with a single 100.
        radio->devices[kClassic].mtu = 1000;
        // Copies the first device, so the mtu has to be set before this line.
        radio->devices[kClassic2] = radio->devices[kClassic];
        classic::install_backend(radio);
        clock_at(real_now_ms());
    }
    void TearDown() override {
        // The installed stacks outlive the fixture object unless they are cleared, and a later
        // test would then meet this test's fakes.
        ble::install_session_factory(nullptr);
        classic::install_backend(nullptr);
        OperationsTest::TearDown();
    }
    void le(FakeScenario scenario) {
        // Each call makes a new factory with its own record, so le_writes() and le_bytes() see
        // only what happened since the last le().
        le_stack = std::make_shared<FakeSessionFactory>(std::move(scenario));
        ble::install_session_factory(le_stack);
    }
    // No Low Energy printer around.
    void le_empty() {
        FakeScenario s;
        s.peripherals = {};
        le(s);
    }

    Result<json::Json> scan(std::int64_t branch = 7) {
        return run(bluetooth_scan(lock(), command("bluetooth_scan", branch), json::Json::object()));
    }
    Result<json::Json> add(const std::string& selection_id, std::int64_t branch = 7) {
        return run(add_bluetooth(lock(), command("add_bluetooth", branch), json::Json{{"selection_id", selection_id}}));
    }
    // Offers a device directly, as a scan of `branch` would.
    std::string offer(const std::string& physical_id, const std::string& name,
                      std::optional<std::string> fallback = std::nullopt, std::int64_t branch = 7) {
        const std::string id = "sel-" + std::to_string(++offers_);
        // Takes the text before the first colon: "classic:00:11:22:33:44:55" gives "classic", and
        // "serial:AA" gives "serial".
        const std::string transport = physical_id.substr(0, physical_id.find(':'));
        // The expiry is computed from the selection clock, which clock_at() controls, so offers
        // made here age with the test's clock just as scanned ones do.
        auto stored = lock().with([&](db::Database& d) {
            return d.store_bluetooth_selection(id, branch, physical_id, name, transport,
                                               selection_now_ms() + kSelectionLifetimeMs, fallback, false);
        });
        EXPECT_TRUE(stored.has_value()) << stored.error().message();
        return id;
    }
    std::vector<SelectionRow> selections() {
        auto d = inspector();
        // Sorting by physical_id makes the row order independent of insertion. The time of
        // consumption is reduced to a flag, since tests only ask whether an offer was spent.
        auto stmt = d.connection().prepare(
            "SELECT branch_id,physical_id,name,transport,expires_at,fallback_endpoint,requires_pairing,"
            "consumed_at IS NOT NULL FROM bluetooth_selection ORDER BY physical_id");
        std::vector<SelectionRow> rows;
        while (*stmt->step())
            rows.push_back({*stmt->int64(0), *stmt->text(1), *stmt->text(2), *stmt->text(3), *stmt->int64(4),
                            *stmt->optional_text(5), *stmt->int64(6), *stmt->int64(7) != 0});
        return rows;
    }
    std::size_t le_writes() {
        // The record is shared with the fake stack, so it is read under its mutex. This local lock
        // hides the fixture's lock() method within the function.
        std::lock_guard lock(le_stack->record->mutex);
        return le_stack->record->writes.size();
    }
    std::vector<std::uint8_t> le_bytes() {
        std::lock_guard lock(le_stack->record->mutex);
        std::vector<std::uint8_t> out;
        // Joins the writes in order, so a page can be compared whole whatever chunk size the stack
        // used.
        for (const auto& w : le_stack->record->writes) out.insert(out.end(), w.bytes.begin(), w.bytes.end());
        return out;
    }

    std::shared_ptr<FakeSessionFactory> le_stack;
    std::shared_ptr<FakeClassic> radio;
    // The page printed when no paper width is given, which is what adding a printer sends as its
    // proof.
    const std::vector<std::uint8_t> narrow_page = *test_bytes(std::nullopt);
    int offers_ = 0;
};

TEST_F(BluetoothOperations, EmptyScanStoresAndPurgesNothing) {
    le_empty();
    // An expiry of 1 ms after the epoch is long past, so any purge would delete this row. Its
    // survival shows that an empty scan leaves the table alone.
    exec(
        "INSERT INTO bluetooth_selection(selection_id,branch_id,physical_id,name,transport,expires_at) "
        "VALUES ('old',7,'ble:X','Vieja','ble',1)");
    auto r = scan();
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(json::dump(*r), R"({"devices":[]})");
    EXPECT_EQ(selections().size(), 1u);  // the expired offer is still there
}

TEST_F(BluetoothOperations, ScanOffersEachDeviceOnce) {
    FakeScenario s;
    // Low Energy reports an unusable state, yet the scan succeeds: a failure on one side is
    // dropped when the other side finds devices.
    s.states = {{std::chrono::milliseconds(1), ble::CentralState::Other}};  // Low Energy fails
    le(s);
    // Listed in the reverse of the expected order, so the result cannot simply repeat the order of
    // discovery.
    radio->paired = {{kClassic2, "Cocina"}, {kClassic, "Barra"}};
    // Moves the selection clock one second away from real time, so the expiry check below fails if
    // the scan used the system clock.
    clock_at(real_now_ms() + 1000);
    auto r = scan(12);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    const auto& devices = (*r)["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["name"], "Barra");
    EXPECT_EQ(devices[1]["name"], "Cocina");
    for (const auto& d : devices) {
        EXPECT_EQ(d["transport"], "classic");
        EXPECT_EQ(d["requires_pairing"], false);
        EXPECT_TRUE(is_v4_uuid_text(d["selection_id"]));
        // Compares the whole object, so an extra member fails the test too. The device's address
        // must not appear in the answer; the caller gets only the selection id.
        EXPECT_EQ(json::dump(d), R"({"name":")" + d["name"].get<std::string>() +
                                     R"(","requires_pairing":false,"selection_id":")" +
                                     d["selection_id"].get<std::string>() + R"(","transport":"classic"})");
    }
    EXPECT_NE(devices[0]["selection_id"], devices[1]["selection_id"]);

    auto rows = selections();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].physical_id, kClassicRoute);
    EXPECT_EQ(rows[1].physical_id, std::string("classic:") + kClassic2);
    for (const auto& row : rows) {
        EXPECT_EQ(row.branch_id, 12);
        EXPECT_EQ(row.transport, "classic");
        EXPECT_EQ(row.expires_at, selection_now_ms() + 90'000);
        EXPECT_EQ(row.fallback_endpoint, std::nullopt);
        EXPECT_EQ(row.requires_pairing, 0);
        EXPECT_FALSE(row.consumed);
    }
}

TEST_F(BluetoothOperations, FailedDiscoveries) {
    // Both sides fail: the Low Energy failure stands.
    FakeScenario s;
    s.states = {{std::chrono::milliseconds(1), ble::CentralState::Other}};
    le(s);
    // Classic would report "bluetooth_disabled", so the code below shows which of the two failures
    // is returned.
    radio->enabled = false;
    auto r = scan();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()), TransportError::connect("bluetooth", "bluetooth_unavailable"));

    // One side fails, the other finds nothing: that failure.
    le_empty();
    // The classic radio is still disabled. Low Energy now works but finds nothing, and an empty
    // answer does not hide the other side's failure.
    r = scan();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()), TransportError::connect("bluetooth", "bluetooth_disabled"));
    EXPECT_TRUE(selections().empty());

    // A store that fails: the scan fails with the database's error.
    radio->enabled = true;
    // A device has to be found for this case: an empty scan stores nothing and would not run into
    // the broken database.
    radio->paired = {{kClassic, "Barra"}};
    poison();
    EXPECT_EQ(plain_error(scan()), "database unavailable");
}

TEST_F(BluetoothOperations, DiscoverFailsAtOnceWithoutRadio) {
    exec(
        "INSERT INTO bluetooth_selection(selection_id,branch_id,physical_id,name,transport,expires_at) "
        "VALUES ('old',7,'ble:X','Vieja','ble',1)");
    // A paired device is ready to be found, so the empty radio log and the zero sessions below
    // prove that neither stack was asked. The expired row also shows that nothing was purged.
    radio->paired = {{kClassic, "Barra"}};
    auto r = run(bluetooth_discover(lock(), command("bluetooth_discover"), json::Json::object()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()), TransportError::connect("bluetooth", "bluetooth_pairing_unavailable"));
    EXPECT_EQ(le_stack->record->sessions, 0);
    EXPECT_TRUE(radio->log.empty());
    EXPECT_EQ(selections().size(), 1u);
}

TEST_F(BluetoothOperations, MergedPrinterFallsBackToLowEnergy) {
    FakeScenario s;
    // The same name on both stacks makes the scan treat the two as one printer: classic becomes
    // the route and Low Energy its fallback.
    s.peripherals[0].name = "Printer-80";
    le(s);
    radio->paired = {{kClassic, "Printer-80"}};
    // This matters only when the printer is added. The scan lists the paired device without
    // opening the link.
    radio->devices[kClassic].open = classic::OpenStatus::Failed;  // the classic link does not open

    auto found = scan();
    ASSERT_TRUE(found.has_value()) << found.error().chain_text();
    ASSERT_EQ((*found)["devices"].size(), 1u);
    EXPECT_EQ((*found)["devices"][0]["transport"], "classic");
    auto rows = selections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].physical_id, kClassicRoute);
    EXPECT_EQ(rows[0].fallback_endpoint, kBleRoute);

    // Capturing starts before the add, so a log line containing the new key would be caught.
    zelmorant::testing::LogCapture logs;
    auto r = add((*found)["devices"][0]["selection_id"]);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(le_bytes(), narrow_page);
    const std::string adapter = (*r)["adapter_id"];
    const std::string api_key = (*r)["api_key"];
    EXPECT_TRUE(is_v4_uuid_text(adapter));
    EXPECT_EQ(json::dump(*r),
              R"({"adapter_id":")" + adapter + R"(","api_key":")" + api_key + R"(","name":"Printer-80"})");
    EXPECT_EQ(key("adapter:" + adapter), api_key);
    EXPECT_FALSE(logged(logs.events(), api_key));
    auto row = printer(adapter);
    EXPECT_EQ(row->connection, "bluetooth");
    // The stored endpoint is the route that printed, not the one offered first, so later jobs
    // start with the link known to work.
    EXPECT_EQ(row->endpoint, kBleRoute);
    EXPECT_EQ(physical_id(adapter), kBleRoute);
    EXPECT_EQ(row->name, "Printer-80");
    EXPECT_EQ(row->availability, "ready");
    ASSERT_FALSE(selections().empty());
    // A spent offer remains as a row marked consumed.
    EXPECT_TRUE(selections()[0].consumed);
}

TEST_F(BluetoothOperations, WriteFailures) {
    // Bytes went out on the primary route: no fallback, its error stands.
    radio->devices[kClassic].fail_chunk = 0;
    // The first chunk takes 10 bytes and then fails. Part of the page may already be on paper, so
    // sending it again over Low Energy could print twice. That is why the certainty is "uncertain"
    // and no Low Energy write happens.
    radio->devices[kClassic].accepted_of_failing = 10;
    auto r = add(offer(kClassicRoute, "Barra", kBleRoute));
    ASSERT_FALSE(r.has_value());
    auto error = carried(r.error());
    EXPECT_EQ(error.kind, TransportError::Kind::Write);
    EXPECT_EQ(error.bytes_written, 10u);
    EXPECT_EQ(error.diagnostic()["certainty"], "uncertain");
    EXPECT_EQ(le_writes(), 0u);

    // Nothing went out on either route: the fallback's error.
    radio->devices[kClassic] = FakeClassic::Device{};
    // Opening times out before any byte is sent, so trying the fallback is allowed. Its connection
    // fails too, and "bluetooth_connect_failed" comes from that second attempt.
    radio->devices[kClassic].open = classic::OpenStatus::TimedOut;
    FakeScenario s;
    s.peripherals[0].connect = FakePeripheral::Connect::Fails;
    le(s);
    r = add(offer(kClassicRoute, "Barra", kBleRoute));
    ASSERT_FALSE(r.has_value());
    error = carried(r.error());
    EXPECT_EQ(error.kind, TransportError::Kind::Connect);
    EXPECT_EQ(error.code, "bluetooth_connect_failed");

    // A stored route that is no route: the transport's error, selection spent.
    const std::string bad = offer("serial:AA", "Barra");
    // The offer is consumed before its route is tried, so a failed attempt still uses it up and
    // the second add reports it as expired.
    r = add(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()), TransportError::connect("bluetooth", "invalid_device"));
    EXPECT_EQ(plain_error(add(bad)), "bluetooth_selection_expired");
    // None of the failures above leaves a printer row or a key, since both are created only after
    // the page has printed.
    EXPECT_EQ(printer_count(), 0u);
    EXPECT_EQ(store_->size(), 0u);
}

TEST_F(BluetoothOperations, AddingAKnownPrinterKeepsItsIdentity) {
    auto first = add(offer(kClassicRoute, "Barra"));
    ASSERT_TRUE(first.has_value()) << first.error().chain_text();
    const std::string adapter = (*first)["adapter_id"];
    // Puts the row in a state that the second add has to repair: disconnected here, and with USB
    // fields set on the next line.
    ASSERT_TRUE(with([&](db::Database& d) { return d.disconnect_printer_by_adapter(adapter); }));
    exec("UPDATE printer SET usb_uri='usb://A/B',usb_queue_owner='user'");

    // A new offer with the same route matches the stored printer. Its adapter id and key are kept,
    // while the name, availability and USB link are replaced. One row and one key at the end show
    // that nothing was duplicated.
    auto again = add(offer(kClassicRoute, "Barra 2"));
    ASSERT_TRUE(again.has_value()) << again.error().chain_text();
    EXPECT_EQ((*again)["adapter_id"], adapter);
    EXPECT_EQ((*again)["api_key"], (*first)["api_key"]);
    EXPECT_EQ((*again)["name"], "Barra 2");
    auto row = printer(adapter);
    EXPECT_EQ(row->name, "Barra 2");
    EXPECT_EQ(row->availability, "ready");
    EXPECT_EQ(row->usb_uri, std::nullopt);
    EXPECT_EQ(printer_count(), 1u);
    EXPECT_EQ(store_->size(), 1u);
}

TEST_F(BluetoothOperations, OnePrinterAcrossItsTwoRadios) {
    // Stored under its Low Energy route, now reached over classic: found
    // through the offer's fallback and re-pointed to the route that worked.
    add_printer({.adapter_id = "ad-1", .connection = "bluetooth", .endpoint = kBleRoute, .physical_id = kBleRoute});
    // The existing printer needs its key in the store. Adding it again returns this key and does
    // not create a new one.
    set_key("adapter:ad-1", "k1");
    auto r = add(offer(kClassicRoute, "Barra", kBleRoute));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ((*r)["adapter_id"], "ad-1");
    EXPECT_EQ((*r)["api_key"], "k1");
    EXPECT_EQ(printer("ad-1")->endpoint, kClassicRoute);
    EXPECT_EQ(physical_id("ad-1"), kClassicRoute);
    EXPECT_EQ(le_writes(), 0u);

    // Stored under classic, offered as classic, classic fails: printed over
    // Low Energy, found through the offered route.
    radio->devices[kClassic].open = classic::OpenStatus::Failed;
    // The first add moved the row to the classic route. This time classic fails and Low Energy
    // prints, so a search by the working route alone would miss the row and create a second
    // printer.
    r = add(offer(kClassicRoute, "Barra", kBleRoute));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ((*r)["adapter_id"], "ad-1");
    EXPECT_EQ(printer("ad-1")->endpoint, kBleRoute);
    EXPECT_EQ(printer_count(), 1u);
}

// The page is printed before the stored printer is examined, so each case sends 100 bytes and then
// fails. The old row stays untouched, as its name "Vieja" shows.
TEST_F(BluetoothOperations, IdentityAndKeyFailuresAfterTheProofPrint) {
    struct Case {
        std::string connection;
        bool with_adapter, with_key;
        std::string message;
    };
    // A stored printer with the same route but another connection type is a conflict. A Bluetooth
    // one must have both an adapter id and a key; a missing one is an error and is not filled in.
    const std::vector<Case> cases = {
        {"wifi", true, true, "bluetooth_identity_conflict"},
        {"usb", true, true, "bluetooth_identity_conflict"},
        {"bluetooth", false, false, "printer adapter missing"},
        {"bluetooth", true, false, "printer credentials missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + c.connection);
        // Clears the row and the chunk list of the previous case, or the single 100 expected below
        // would not hold.
        exec("DELETE FROM printer");
        radio->chunks.clear();
        add_printer({.adapter_id = "ad-1",
                     .connection = c.connection,
                     .endpoint = kClassicRoute,
                     .physical_id = kClassicRoute,
                     .name = "Vieja"});
        if (!c.with_adapter) exec("UPDATE printer SET adapter_id=NULL");
        if (c.with_key) set_key("adapter:ad-1", "k1");
        EXPECT_EQ(plain_error(add(offer(kClassicRoute, "Nueva"))), c.message);
        EXPECT_EQ(radio->chunks, std::vector<std::size_t>{100});  // the page was printed
        EXPECT_EQ(text("SELECT name FROM printer"), "Vieja");
        // The last case needs the key to be absent, so each case removes its own. The empty store
        // after the loop then also proves that no replacement key was created.
        if (c.with_key) ASSERT_TRUE(credentials::delete_blocking("adapter:ad-1").has_value());
    }
    EXPECT_EQ(store_->size(), 0u);
}

TEST_F(BluetoothOperations, KeyStoreAndInsertFailures) {
    // Makes the key store refuse every call until it is reset with nullopt. No printer row may
    // appear when its key could not be saved.
    store_->fail_with("store locked");
    auto r = add(offer(kClassicRoute, "Barra"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(printer_count(), 0u);
    store_->fail_with(std::nullopt);

    // Lets the key be saved and then aborts the insert, which shows the order: key first, row
    // second. The first attempt stored nothing, so the one key left comes from this add.
    exec("CREATE TRIGGER no_printers BEFORE INSERT ON printer BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    r = add(offer(kClassicRoute, "Barra"));
    ASSERT_FALSE(r.has_value());
    // The database's text may sit deeper in the chain of causes, so the whole chain is searched.
    EXPECT_NE(r.error().chain_text().find("disk says no"), std::string::npos);
    EXPECT_EQ(store_->size(), 1u);  // the new key stays without a printer
    EXPECT_EQ(printer_count(), 0u);
}

TEST_F(BluetoothOperations, SelectionsAreSpentOnceWithinTheirBranchAndLifetime) {
    // Every clock step below is measured from this fixed moment, so the limit can be tested to the
    // millisecond.
    const std::int64_t t0 = real_now_ms();
    clock_at(t0);
    radio->paired = {{kClassic, "Barra"}};
    auto found = scan(7);
    ASSERT_TRUE(found.has_value());
    const std::string id = (*found)["devices"][0]["selection_id"];

    EXPECT_EQ(plain_error(add(id, 8)), "bluetooth_selection_expired");  // another branch
    clock_at(t0 + 90'000);
    EXPECT_EQ(plain_error(add(id)), "bluetooth_selection_expired");  // at its expiry
    // An offer is valid while now is before its expiry: t0 + 90,000 fails and t0 + 89,999 works.
    // Turning the clock back also shows that the two refused attempts, from another branch and at
    // the expiry, did not spend the offer.
    clock_at(t0 + 89'999);
    ASSERT_TRUE(add(id).has_value());
    EXPECT_EQ(plain_error(add(id)), "bluetooth_selection_expired");  // spent
    EXPECT_EQ(plain_error(add("never-offered")), "bluetooth_selection_expired");
    EXPECT_EQ(radio->chunks.size(), 1u);  // only the one good add printed

    // Unreadable payloads fail with the reader's message and spend nothing.
    for (const json::Json& payload : {json::Json::object(), json::Json{{"selection_id", 5}}, json::Json(3)}) {
        auto r = run(add_bluetooth(lock(), command("add_bluetooth"), payload));
        const std::string message = plain_error(r);
        // A missing id, an id of the wrong type and a payload that is no object must be told apart
        // from an expired offer.
        EXPECT_NE(message, "bluetooth_selection_expired");
    }
    EXPECT_NE(
        plain_error(run(add_bluetooth(lock(), command("add_bluetooth"), json::Json(3)))).find("BluetoothSelection"),
        std::string::npos);
    poison();
    // This offer is already spent and would otherwise be reported as expired, so the message shows
    // that the database failure is passed on.
    EXPECT_EQ(plain_error(add(id)), "database unavailable");
}

}  // namespace
}  // namespace zelmorant::station_commands::test
