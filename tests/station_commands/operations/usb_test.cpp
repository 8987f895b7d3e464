// "usb_scan", "add_usb" and "edit_usb": scripted CUPS tools for the rules,
// and a private cupsd for the whole road from scan to print.

#include <gtest/gtest.h>

#include "ops_fixture.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/base/test_printer.hpp"
#include "support/cupsd.hpp"
#include "transport/usb/fake_tools.hpp"
#include "transport/usb/names.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::station_commands::test {
namespace {

namespace usb = transport::usb;
using usb::testing::FakeTools;
using zelmorant::testing::Cupsd;

const std::string kUri = "usb://Fake/Printer?serial=1";
const std::string kPrivate = usb::private_queue_name(kUri).value();

struct UsbSelection {
    std::int64_t branch_id;
    std::optional<std::string> usb_uri;
    std::string queue_name, name, queue_owner;
    std::int64_t expires_at;
    bool consumed;
};

class UsbOperationsBase : public OperationsTest {
protected:
    Result<json::Json> scan(std::int64_t branch = 7) {
        return run(usb_scan(lock(), command("usb_scan", branch), json::Json::object()));
    }
    Result<json::Json> add(const std::string& selection_id, std::int64_t branch = 7) {
        return run(add_usb(lock(), command("add_usb", branch), json::Json{{"selection_id", selection_id}}));
    }
    Result<json::Json> edit(std::optional<std::string> adapter, const std::string& selection_id) {
        return run(
            edit_usb(lock(), command("edit_usb", 7, std::move(adapter)), json::Json{{"selection_id", selection_id}}));
    }
    // Offers a device directly, as a scan of `branch` would.
    std::string offer(std::optional<std::string> uri, const std::string& queue, const std::string& owner,
                      const std::string& name = "Caja", std::int64_t branch = 7) {
        const std::string id = "sel-" + std::to_string(++offers_);
        auto stored = lock().with([&](db::Database& d) {
            return d.store_usb_selection_with_metadata(id, branch, uri, queue, name, owner,
                                                       selection_now_ms() + kSelectionLifetimeMs);
        });
        EXPECT_TRUE(stored.has_value()) << stored.error().message();
        return id;
    }
    std::vector<UsbSelection> selections() {
        auto d = inspector();
        auto stmt = d.connection().prepare(
            "SELECT branch_id,usb_uri,queue_name,name,queue_owner,expires_at,consumed_at IS NOT NULL "
            "FROM usb_selection ORDER BY usb_uri");
        std::vector<UsbSelection> rows;
        while (*stmt->step())
            rows.push_back({*stmt->int64(0), *stmt->optional_text(1), *stmt->text(2), *stmt->text(3), *stmt->text(4),
                            *stmt->int64(5), *stmt->int64(6) != 0});
        return rows;
    }
    // "queue:pending" of every usb_cleanup row, by queue.
    std::vector<std::string> cleanup_queues() {
        std::vector<std::string> rows;
        for (const auto& r : cleanups()) rows.push_back(r.queue_name + ":" + std::to_string(r.pending));
        return rows;
    }

    const std::vector<std::uint8_t> narrow_page = *test_bytes(std::nullopt);
    int offers_ = 0;
};

// The CUPS tools are scripts: queues in a text file, every call recorded.
class UsbOperations : public UsbOperationsBase {
protected:
    void SetUp() override {
        UsbOperationsBase::SetUp();
        tools.emplace();
        clock_at(real_now_ms());
    }
    void TearDown() override {
        tools.reset();
        UsbOperationsBase::TearDown();
    }
    std::string job() { return tools->exists("job") ? tools->file("job") : "<no job>"; }
    std::string page() const { return std::string(narrow_page.begin(), narrow_page.end()); }
    void bind(const std::string& queue, const std::string& uri) {
        tools->write_queues(tools->queues() + "device for " + queue + ": " + uri + "\n");
    }
    bool called(const std::string& line) { return tools->calls().find(line) != std::string::npos; }
    std::string lpadmin() { return "[" + tools->path("lpadmin") + "]"; }

    std::optional<FakeTools> tools;
};

TEST_F(UsbOperations, ScanRetriesPendingRemovalsFirst) {
    bind("old_q", "usb://A/Old");
    bind("stuck_q", "usb://A/Stuck");
    add_usb_printer("ad-old", "old_q", "usb://A/Old", "station");
    for (const char* q : {"gone_q", "old_q", "stuck_q"})
        ASSERT_TRUE(with([&](db::Database& d) { return d.mark_usb_cleanup_pending(std::nullopt, q); }));
    ASSERT_TRUE(printer("ad-old")->usb_cleanup_pending);
    // The person dismisses the prompt for one of them.
    tools->pkexec(R"(if [ "$3" = "stuck_q" ]; then exit 126; fi; exec "$@")");
    tools->lpinfo(R"(echo 'network socket')");

    auto r = scan();
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(json::dump(*r), R"({"devices":[]})");
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{"stuck_q:1"}));
    EXPECT_FALSE(printer("ad-old")->usb_cleanup_pending);
    EXPECT_TRUE(called(lpadmin() + " [-x] [old_q]"));
    EXPECT_TRUE(called(lpadmin() + " [-x] [stuck_q]"));
    EXPECT_FALSE(called("[-x] [gone_q]"));  // already gone: no prompt
    const std::string calls = tools->calls();
    EXPECT_LT(calls.rfind("[-x]"), calls.find("lpinfo"));  // removals before the listing
}

TEST_F(UsbOperations, ScanOffersEveryDeviceWithItsQueueAndOwner) {
    tools->lpinfo(R"(
echo 'direct usb://A/One "Caja Uno" "Caja Uno" ""'
echo 'direct usb://A/Two "Cocina" "Cocina" ""'
echo 'direct usb://A/Three "" "" ""')");
    bind("caja_uno", "usb://A/One");
    bind("cocina", "usb://A/Two");
    add_usb_printer("ad-1", "caja_uno", "usb://A/One", "station");
    const std::int64_t t = real_now_ms() + 500;
    clock_at(t);

    auto r = scan(42);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    const auto& devices = (*r)["devices"];
    ASSERT_EQ(devices.size(), 3u);
    // Discovery order (by URI): One, Three, Two.
    EXPECT_EQ(devices[0]["name"], "Caja Uno");
    EXPECT_EQ(devices[1]["name"], "Impresora USB");
    EXPECT_EQ(devices[2]["name"], "Cocina");
    for (const auto& d : devices) {
        EXPECT_TRUE(is_v4_uuid_text(d["selection_id"]));
        EXPECT_EQ(json::dump(d), R"({"name":")" + d["name"].get<std::string>() + R"(","selection_id":")" +
                                     d["selection_id"].get<std::string>() + R"(","transport":"usb"})");
    }

    auto rows = selections();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].queue_name, "caja_uno");
    EXPECT_EQ(rows[0].queue_owner, "station");  // recorded by the printer that uses it
    EXPECT_EQ(rows[1].queue_name, usb::private_queue_name("usb://A/Three").value());
    EXPECT_EQ(rows[1].queue_owner, "station");  // to be created by the station
    EXPECT_EQ(rows[2].queue_name, "cocina");
    EXPECT_EQ(rows[2].queue_owner, "user");
    for (const auto& row : rows) {
        EXPECT_EQ(row.branch_id, 42);
        EXPECT_EQ(row.expires_at, t + 90'000);
        EXPECT_FALSE(row.consumed);
    }
    EXPECT_FALSE(called("lpadmin"));  // a scan creates no queue
}

TEST_F(UsbOperations, ScanFailures) {
    // Clearing a removed queue's record fails: the scan stops there.
    ASSERT_TRUE(with([](db::Database& d) { return d.mark_usb_cleanup_pending(std::nullopt, "gone_q"); }));
    exec("CREATE TRIGGER keep BEFORE DELETE ON usb_cleanup BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto r = scan();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("kept"), std::string::npos);
    EXPECT_FALSE(called("lpinfo"));
    exec("DROP TRIGGER keep");

    // Discovery fails: its TransportError.
    tools->lpinfo("echo 'lpinfo: Forbidden' >&2; exit 1");
    r = scan();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()), TransportError::connect("usb", "usb_scan_failed"));

    // A store fails: the offers stored before it stay.
    tools->lpinfo(R"(echo 'direct usb://A/One "Caja" "" ""'; echo 'direct usb://A/Two "Cocina" "" ""')");
    exec(
        "CREATE TRIGGER no_cocina BEFORE INSERT ON usb_selection WHEN NEW.name='Cocina' "
        "BEGIN SELECT RAISE(ABORT, 'full'); END");
    r = scan();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("full"), std::string::npos);
    ASSERT_EQ(selections().size(), 1u);
    EXPECT_EQ(selections()[0].name, "Caja");

    poison();
    EXPECT_EQ(plain_error(scan()), "database unavailable");
}

TEST_F(UsbOperations, AddBindsANewDeviceThroughAQueueItCreates) {
    zelmorant::testing::LogCapture logs;
    auto r = add(offer(kUri, kPrivate, "station", "  Caja  "));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_TRUE(called(lpadmin() + " [-p] [" + kPrivate + "]"));
    EXPECT_EQ(job(), page());

    const std::string adapter = (*r)["adapter_id"];
    const std::string api_key = (*r)["api_key"];
    EXPECT_TRUE(is_v4_uuid_text(adapter));
    EXPECT_EQ(api_key.size(), 43u);
    EXPECT_EQ(json::dump(*r), R"({"adapter_id":")" + adapter + R"(","api_key":")" + api_key + R"(","name":"Caja"})");
    EXPECT_EQ(key("adapter:" + adapter), api_key);
    EXPECT_FALSE(logged(logs.events(), api_key));

    auto row = printer(adapter);
    EXPECT_EQ(row->connection, "usb");
    EXPECT_EQ(row->endpoint, kPrivate);
    EXPECT_EQ(row->usb_uri, kUri);
    EXPECT_EQ(row->usb_queue_owner, "station");
    EXPECT_EQ(row->availability, "ready");
    EXPECT_FALSE(row->usb_cleanup_pending);
    EXPECT_EQ(physical_id(adapter), "usb:" + kUri);
    EXPECT_TRUE(cleanup_queues().empty());
}

TEST_F(UsbOperations, AddTakesBackThePrinterOfTheDevice) {
    // The device's queue exists under another name; a disconnected printer
    // already prints through it.
    bind("caja_vieja", kUri);
    add_usb_printer("ad-1", "caja_vieja", std::nullopt, "user", "Vieja");
    ASSERT_TRUE(with([](db::Database& d) { return d.disconnect_printer_by_adapter("ad-1"); }));
    set_key("adapter:ad-1", "k1");
    // An older removal record of that queue goes with the success.
    ASSERT_TRUE(with([](db::Database& d) { return d.mark_usb_cleanup_pending(std::nullopt, "caja_vieja"); }));

    auto r = add(offer(kUri, kPrivate, "station", "Caja Nueva"));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_FALSE(called("[-p]"));  // reused, not created
    EXPECT_EQ(json::dump(*r), R"({"adapter_id":"ad-1","api_key":"k1","name":"Caja Nueva"})");
    auto row = printer("ad-1");
    EXPECT_EQ(row->name, "Caja Nueva");
    EXPECT_EQ(row->endpoint, "caja_vieja");
    EXPECT_EQ(row->usb_uri, kUri);
    EXPECT_EQ(row->usb_queue_owner, "user");  // the owner recorded for the reused queue
    EXPECT_EQ(row->availability, "ready");
    EXPECT_EQ(physical_id("ad-1"), "usb:" + kUri);
    EXPECT_EQ(printer_count(), 1u);
    EXPECT_EQ(store_->size(), 1u);
    EXPECT_TRUE(cleanup_queues().empty());
}

// The station's printer of a device does not make another queue of that
// device the station's: the user's queue is offered, bound and kept as the
// user's, and a failed preparation of it records nothing.
TEST_F(UsbOperations, AUserQueueOfAStationDeviceStaysTheUsers) {
    tools->lpinfo(R"(echo 'direct usb://Fake/Printer?serial=1 "Caja" "Caja" ""')");
    bind("mostrador", kUri);
    add_usb_printer("ad-1", kPrivate, kUri, "station");
    set_key("adapter:ad-1", "k1");

    auto scanned = scan();
    ASSERT_TRUE(scanned.has_value()) << scanned.error().chain_text();
    ASSERT_EQ(selections().size(), 1u);
    EXPECT_EQ(selections()[0].queue_name, "mostrador");
    EXPECT_EQ(selections()[0].queue_owner, "user");

    const std::string selection = (*scanned)["devices"][0]["selection_id"];
    tools->set([](usb::platform::Tools& t) { t.lpstat = "/bin/false"; });  // the spooler, busy for a moment
    EXPECT_EQ(carried(add(selection).error()).code, "usb_queue_query_failed");
    EXPECT_TRUE(cleanup_queues().empty());
    tools->set([this](usb::platform::Tools& t) { t.lpstat = tools->path("lpstat"); });

    auto again = scan();
    ASSERT_TRUE(again.has_value()) << again.error().chain_text();
    auto r = add((*again)["devices"][0]["selection_id"]);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ((*r)["adapter_id"], "ad-1");
    EXPECT_EQ(printer("ad-1")->endpoint, "mostrador");
    EXPECT_EQ(printer("ad-1")->usb_queue_owner, "user");
}

TEST_F(UsbOperations, AddNamesAndIdentityRules) {
    // Blank or identifier-like device names.
    for (const char* name : {"", "   ", "usb://Fake/Printer", "Serial 12345"}) {
        exec("DELETE FROM printer");
        auto r = add(offer(kUri, kPrivate, "station", name));
        ASSERT_TRUE(r.has_value()) << r.error().chain_text();
        EXPECT_EQ((*r)["name"], "Impresora USB") << name;
    }

    // A printer of another connection holds the device's identity: conflict
    // after the print; the queue created now is recorded for removal.
    exec("DELETE FROM printer");
    tools->write_queues("");
    add_printer({.adapter_id = "ad-w", .connection = "wifi", .endpoint = "usb:" + kUri, .physical_id = "usb:" + kUri});
    std::remove(tools->path("job").c_str());
    EXPECT_EQ(plain_error(add(offer(kUri, kPrivate, "station"))), "usb_identity_conflict");
    EXPECT_EQ(job(), page());
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));

    // A USB printer without adapter id, or whose key is gone.
    exec("DELETE FROM printer; DELETE FROM usb_cleanup");
    add_usb_printer("ad-u", kPrivate, kUri, "station");
    EXPECT_EQ(plain_error(add(offer(kUri, kPrivate, "station"))), "printer credentials missing");
    exec("UPDATE printer SET adapter_id=NULL");
    EXPECT_EQ(plain_error(add(offer(kUri, kPrivate, "station"))), "printer adapter missing");
    EXPECT_TRUE(cleanup_queues().empty());  // the queue was reused each time: nothing to remove
}

TEST_F(UsbOperations, FailuresOnTheWayToThePrint) {
    // The prompt is dismissed while creating the station's queue: the queue
    // name is recorded, whether or not it exists.
    tools->pkexec("exit 126");
    auto r = add(offer(kUri, kPrivate, "station"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()), TransportError::connect("usb", "usb_authorization_cancelled"));
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));

    // The same for a queue owned by the user: nothing recorded.
    exec("DELETE FROM usb_cleanup");
    r = add(offer(kUri, "caja", "user"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cleanup_queues().empty());

    // The queue is created, then the print fails: the created queue is
    // recorded, the selection is spent, nothing else is stored.
    tools->pkexec(R"(exec "$@")");
    tools->lpr("cat > /dev/null; exit 1");
    const std::string id = offer(kUri, kPrivate, "station");
    r = add(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(carried(r.error()).code, "usb_spooler_rejected");
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));
    EXPECT_EQ(plain_error(add(id)), "usb_selection_expired");
    EXPECT_EQ(printer_count(), 0u);
    EXPECT_EQ(store_->size(), 0u);

    // A later success on that queue deletes the record.
    tools->lpr(R"(cat > "$DIR/job"; exit 0)");
    ASSERT_TRUE(add(offer(kUri, kPrivate, "station")).has_value());
    EXPECT_TRUE(cleanup_queues().empty());
}

TEST_F(UsbOperations, KeyStoreAndInsertFailuresRecordTheCreatedQueue) {
    store_->fail_with("store locked");
    ASSERT_FALSE(add(offer(kUri, kPrivate, "station")).has_value());
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));
    EXPECT_EQ(printer_count(), 0u);
    store_->fail_with(std::nullopt);

    exec("DELETE FROM usb_cleanup");
    tools->write_queues("");
    exec("CREATE TRIGGER no_printers BEFORE INSERT ON printer BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    auto r = add(offer(kUri, kPrivate, "station"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("disk says no"), std::string::npos);
    EXPECT_EQ(store_->size(), 1u);
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));
}

TEST_F(UsbOperations, SelectionsAreSpentOnceWithinTheirBranchAndLifetime) {
    const std::int64_t t0 = real_now_ms();
    clock_at(t0);
    const std::string id = offer(kUri, kPrivate, "station");
    EXPECT_EQ(plain_error(add(id, 8)), "usb_selection_expired");
    clock_at(t0 + 90'000);
    EXPECT_EQ(plain_error(add(id)), "usb_selection_expired");
    EXPECT_EQ(plain_error(edit("ad-1", id)), "usb_selection_expired");

    // Refused before consuming: no adapter id, unreadable payloads.
    clock_at(t0 + 89'999);
    EXPECT_EQ(plain_error(edit(std::nullopt, id)), "adapter missing");
    for (const json::Json& payload : {json::Json::object(), json::Json{{"selection_id", 1}}, json::Json("x")}) {
        auto r = run(add_usb(lock(), command("add_usb"), payload));
        EXPECT_NE(plain_error(r), "usb_selection_expired");
    }
    EXPECT_NE(plain_error(run(add_usb(lock(), command("add_usb"), json::Json("x")))).find("UsbSelection"),
              std::string::npos);
    EXPECT_EQ(job(), "<no job>");
    ASSERT_FALSE(selections().empty());
    EXPECT_FALSE(selections()[0].consumed);

    ASSERT_TRUE(add(id).has_value());
    EXPECT_EQ(plain_error(add(id)), "usb_selection_expired");
    EXPECT_EQ(plain_error(add("never-offered")), "usb_selection_expired");
}

TEST_F(UsbOperations, EditMovesThePrinterOntoTheDevice) {
    add_printer({.adapter_id = "ad-1",
                 .connection = "wifi",
                 .endpoint = "10.0.0.9:9100",
                 .physical_id = "10.0.0.9:9100",
                 .name = "Caja",
                 .availability = "disconnected"});
    set_key("adapter:ad-1", "k1");
    auto r = edit("ad-1", offer(kUri, kPrivate, "station", "Nombre del equipo"));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(json::dump(*r), R"({"adapter_id":"ad-1","name":"Caja"})");
    EXPECT_EQ(job(), page());
    auto row = printer("ad-1");
    EXPECT_EQ(row->connection, "usb");
    EXPECT_EQ(row->name, "Caja");
    EXPECT_EQ(row->endpoint, kPrivate);
    EXPECT_EQ(row->usb_uri, kUri);
    EXPECT_EQ(row->usb_queue_owner, "station");
    EXPECT_EQ(row->availability, "ready");
    EXPECT_EQ(physical_id("ad-1"), "usb:" + kUri);
    EXPECT_EQ(key("adapter:ad-1"), "k1");

    // Again onto the same device: its own printer passes the identity check;
    // an identifier-like stored name is sanitized.
    exec("UPDATE printer SET name='zelmorant_usb_0123'");
    r = edit("ad-1", offer(kUri, kPrivate, "station"));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ((*r)["name"], "Impresora USB");
    EXPECT_TRUE(cleanup_queues().empty());
}

TEST_F(UsbOperations, EditFailures) {
    // No printer for the adapter: consumed, prepared and printed, then refused.
    const std::string id = offer(kUri, kPrivate, "station");
    EXPECT_EQ(plain_error(edit("ad-none", id)), "printer not found");
    EXPECT_EQ(job(), page());
    ASSERT_FALSE(selections().empty());
    EXPECT_TRUE(selections()[0].consumed);
    EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));

    // The device serves another adapter's printer (or one without adapter).
    for (bool other_has_adapter : {true, false}) {
        SCOPED_TRACE(other_has_adapter);
        exec("DELETE FROM printer; DELETE FROM usb_cleanup");
        tools->write_queues("");
        std::remove(tools->path("job").c_str());
        add_printer(
            {.adapter_id = "ad-1", .connection = "wifi", .endpoint = "10.0.0.9:9100", .physical_id = "10.0.0.9:9100"});
        add_usb_printer("ad-2", "otra", kUri, "user");
        if (!other_has_adapter) exec("UPDATE printer SET adapter_id=NULL WHERE id='p-ad-2'");
        EXPECT_EQ(plain_error(edit("ad-1", offer(kUri, kPrivate, "station"))), "usb_identity_conflict");
        EXPECT_EQ(job(), page());
        EXPECT_EQ(cleanup_queues(), (std::vector<std::string>{kPrivate + ":1"}));
        EXPECT_EQ(printer("ad-1")->connection, "wifi");
    }
    poison();
    EXPECT_EQ(plain_error(edit("ad-1", "x")), "database unavailable");
}

// The whole road against a real spooler: scan, add, scan again, take back,
// edit; every proof print reaches the device.
class UsbRealSpooler : public UsbOperationsBase {
protected:
    void SetUp() override {
        if (auto reason = Cupsd::unavailable_reason()) GTEST_SKIP() << *reason;
        UsbOperationsBase::SetUp();
        cupsd.emplace();
        usb::platform::Tools t;  // the real tools, run directly as root
        t.elevation = {};
        t.environment.emplace_back("CUPS_SERVER", cupsd->server());
        usb::platform::set_tools(t);
    }
    void TearDown() override {
        usb::platform::set_tools(usb::platform::Tools{});
        cupsd.reset();
        UsbOperationsBase::TearDown();
    }
    std::string only_selection(const Result<json::Json>& scanned) {
        EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().chain_text() + cupsd->error_log());
        if (!scanned || (*scanned)["devices"].size() != 1) return "<none>";
        return (*scanned)["devices"][0]["selection_id"];
    }

    std::optional<Cupsd> cupsd;
};

TEST_F(UsbRealSpooler, ScanAddAndEdit) {
    const std::string page(narrow_page.begin(), narrow_page.end());
    auto first = scan();
    ASSERT_EQ(selections().size(), 1u);
    EXPECT_EQ(selections()[0].queue_name, kPrivate);
    EXPECT_EQ(selections()[0].queue_owner, "station");
    EXPECT_EQ((*first)["devices"][0]["name"], "Impresora USB");  // the listing names no model

    auto added = add(only_selection(first));
    ASSERT_TRUE(added.has_value()) << added.error().chain_text() << cupsd->error_log();
    EXPECT_EQ(cupsd->wait_for_jobs(1), std::vector<std::string>{page});
    const std::string adapter = (*added)["adapter_id"];
    EXPECT_EQ(printer(adapter)->endpoint, kPrivate);
    EXPECT_EQ(printer(adapter)->usb_queue_owner, "station");
    EXPECT_TRUE(run(usb::verify_queue(kPrivate, kUri)).has_value());

    // Scanned again, the device comes with its queue and the owner its
    // printer records; adding it again gives the same printer back.
    auto second = scan();
    auto rows = selections();
    ASSERT_EQ(rows.size(), 1u);  // the consumed offer was purged
    EXPECT_EQ(rows[0].queue_name, kPrivate);
    EXPECT_EQ(rows[0].queue_owner, "station");
    auto again = add(only_selection(second));
    ASSERT_TRUE(again.has_value()) << again.error().chain_text();
    EXPECT_EQ((*again)["adapter_id"], adapter);
    EXPECT_EQ((*again)["api_key"], (*added)["api_key"]);

    auto edited = edit(adapter, only_selection(scan()));
    ASSERT_TRUE(edited.has_value()) << edited.error().chain_text();
    EXPECT_EQ(json::dump(*edited), R"({"adapter_id":")" + adapter + R"(","name":"Impresora USB"})");
    EXPECT_EQ(cupsd->wait_for_jobs(3), (std::vector<std::string>{page, page, page}));
    EXPECT_TRUE(cleanup_queues().empty());
    EXPECT_EQ(printer_count(), 1u);
}

// A test print of the station's printer that cannot reach the spooler for a
// moment leaves its queue alone: the next scan keeps it and the next
// delivery (the queue verified, then one lpr job) prints.
TEST_F(UsbRealSpooler, AFailedTestPrintLeavesTheStationQueueToItsPrinter) {
    const std::string page(narrow_page.begin(), narrow_page.end());
    auto added = add(only_selection(scan()));
    ASSERT_TRUE(added.has_value()) << added.error().chain_text() << cupsd->error_log();
    ASSERT_EQ(cupsd->wait_for_jobs(1), std::vector<std::string>{page});
    const std::string adapter = (*added)["adapter_id"];
    ASSERT_EQ(printer(adapter)->usb_queue_owner, "station");

    const auto tools = usb::platform::current_tools();
    auto busy = tools;
    busy.lpstat = "/bin/false";  // the spooler, unreachable for a moment
    usb::platform::set_tools(busy);
    auto tested = run(test_printer(lock(), *printer(adapter), std::nullopt));
    usb::platform::set_tools(tools);
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(carried(tested.error()).code, "usb_queue_query_failed");
    EXPECT_TRUE(cleanup_queues().empty());

    ASSERT_EQ(only_selection(scan()).size(), 36u);
    EXPECT_TRUE(run(usb::verify_queue(kPrivate, kUri)).has_value()) << cupsd->error_log();

    const auto row = *printer(adapter);
    ASSERT_TRUE(run(usb::verify_queue(row.endpoint, row.usb_uri)).has_value());
    auto transport = usb::UsbTransport::from_endpoint(row.endpoint);
    ASSERT_TRUE(transport.has_value());
    const std::vector<std::uint8_t> ticket{0x1b, 0x40, 'o', 'k', '\n'};
    ASSERT_TRUE(run(transport->write(ticket)).has_value());
    EXPECT_EQ(cupsd->wait_for_jobs(2).at(1), std::string("\x1b@ok\n"));
}

}  // namespace
}  // namespace zelmorant::station_commands::test
