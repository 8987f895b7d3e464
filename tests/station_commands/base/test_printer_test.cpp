#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "station_commands/base/command_error.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/base/test_printer.hpp"
#include "station_commands/base/usb_queue_cleanup.hpp"
#include "support/loopback_printer.hpp"
#include "support/station/station_fixture.hpp"
#include "transport/bluetooth/classic/classic.hpp"
#include "transport/bluetooth/fakes/fake_classic.hpp"
#include "transport/usb/fake_tools.hpp"

namespace zelmorant::station_commands {
namespace {

using transport::TransportError;
using zelmorant::testing::StationDatabase;

constexpr const char* kUri = "usb://Acme/Receipt?serial=1";

// Runs the asynchronous test to its end and returns its status. Without a width the page has the
// 32-character rule and is 100 bytes long.
Status run_test(StationDatabase& db, db::PrinterRow printer, std::optional<std::uint64_t> width = std::nullopt) {
    return zelmorant::testing::run(test_printer(db.lock(), std::move(printer), width));
}

// Extracts the transport error from a failed status. When the status is a success or the error is
// a plain one, the test is marked as failed and a default error is returned, so the caller's
// further checks still run without a null pointer.
TransportError carried(const Status& s) {
    EXPECT_FALSE(s.has_value());
    if (s) return {};
    auto* t = carried_transport_error(s.error());
    EXPECT_NE(t, nullptr) << s.error().message();
    return t ? *t : TransportError{};
}

// No device is set up here, so success means only that the endpoint was accepted and a transport
// built.
TEST(PrinterTransport, MadeByConnection) {
    db::PrinterRow p;
    p.connection = "wifi";
    p.endpoint = "127.0.0.1:9100";
    EXPECT_TRUE(printer_transport(p).has_value());
    p.connection = "bluetooth";
    p.endpoint = "classic:00:11:22:33:44:55";
    EXPECT_TRUE(printer_transport(p).has_value());
    p.connection = "usb";
    // Blanks around a queue name are tolerated, while the name with shell characters further down
    // is refused.
    p.endpoint = " caja ";
    EXPECT_TRUE(printer_transport(p).has_value());

    // An empty error stands for a connection that is not supported at all: that gives a plain
    // error, with no transport error inside.
    struct Bad {
        std::string connection, endpoint;
        std::optional<TransportError> error;
    };
    // "WIFI" is in the list because the connection text is matched with its exact case.
    const std::vector<Bad> bad{
        {"bluetooth", "serial:xx", TransportError::connect("bluetooth", "invalid_device")},
        {"usb", "caja; rm -rf /", TransportError::connect("usb", "usb_invalid_queue")},
        {"WIFI", "127.0.0.1:9100", std::nullopt},
        {"serial", "/dev/ttyS0", std::nullopt},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.connection);
        p.connection = b.connection;
        p.endpoint = b.endpoint;
        auto t = printer_transport(p);
        ASSERT_FALSE(t.has_value());
        if (b.error) {
            ASSERT_NE(carried_transport_error(t.error()), nullptr);
            EXPECT_EQ(*carried_transport_error(t.error()), *b.error);
        } else {
            EXPECT_EQ(carried_transport_error(t.error()), nullptr);
            EXPECT_EQ(t.error().message(), "unsupported printer transport");
        }
    }
}

TEST(TestPrinter, NetworkPrinterGetsTheTestPage) {
    StationDatabase db;
    zelmorant::testing::LoopbackPrinter printer;
    db.add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = printer.endpoint()});
    // The printer is disconnected before its row is read: the stored state must not keep a test
    // page from being sent.
    db.with([](db::Database& d) { return d.disconnect_printer_by_adapter("adapter-1"); });
    ASSERT_TRUE(run_test(db, *db.printer("adapter-1"), 80).has_value());
    auto got = printer.wait_for_connections(1);
    EXPECT_EQ(got.at(0), *test_bytes(80));
}

TEST(TestPrinter, NetworkFailureIsTransportCarrying) {
    StationDatabase db;
    zelmorant::testing::ClosedPort closed;
    // Nothing accepts connections at this endpoint, so the failure has to be of kind Connect,
    // before any byte is written.
    db.add_printer({.adapter_id = "adapter-1", .connection = "wifi", .endpoint = closed.endpoint()});
    auto error = carried(run_test(db, *db.printer("adapter-1")));
    EXPECT_EQ(error.kind, TransportError::Kind::Connect);
    EXPECT_EQ(error.transport, "wifi");
}

TEST(TestPrinter, UnknownConnectionIsAPlainError) {
    StationDatabase db;
    db.add_printer({.adapter_id = "adapter-1", .connection = "serial", .endpoint = "/dev/ttyS0"});
    // The same plain error as from printer_transport has to come through test_printer unchanged.
    auto r = run_test(db, *db.printer("adapter-1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unsupported printer transport");
    EXPECT_EQ(carried_transport_error(r.error()), nullptr);
}

// The backend is installed for the whole process, so TearDown has to take it out again or later
// tests would talk to this fake. Tests may still change the device after SetUp, through the shared
// stack pointer.
class BluetoothTestPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_shared<zelmorant::testing::FakeClassic>();
        stack->devices["00:11:22:33:44:55"] = zelmorant::testing::FakeClassic::Device{};
        // Larger than the 116-byte page, so the page goes out as one chunk.
        stack->devices["00:11:22:33:44:55"].mtu = 1000;
        transport::bluetooth::classic::install_backend(stack);
    }
    void TearDown() override { transport::bluetooth::classic::install_backend(nullptr); }
    std::shared_ptr<zelmorant::testing::FakeClassic> stack;
};

TEST_F(BluetoothTestPrinter, ClassicPrinterGetsThePage) {
    StationDatabase db;
    db.add_printer({.adapter_id = "adapter-1", .connection = "bluetooth", .endpoint = "classic:00:11:22:33:44:55"});
    ASSERT_TRUE(run_test(db, *db.printer("adapter-1"), 80).has_value());
    EXPECT_EQ(stack->chunks, std::vector<std::size_t>{116});
}

TEST_F(BluetoothTestPrinter, FailureKeepsTheBytesWritten) {
    // The 100-byte page is cut into chunks of 40. Chunk 0 passes whole and chunk 1, counted from
    // zero, fails after 17 bytes, so the error must report 40 + 17 = 57.
    stack->devices["00:11:22:33:44:55"].mtu = 40;
    stack->devices["00:11:22:33:44:55"].fail_chunk = 1;
    stack->devices["00:11:22:33:44:55"].accepted_of_failing = 17;
    StationDatabase db;
    db.add_printer({.adapter_id = "adapter-1", .connection = "bluetooth", .endpoint = "classic:00:11:22:33:44:55"});
    auto error = carried(run_test(db, *db.printer("adapter-1")));
    EXPECT_EQ(error.kind, TransportError::Kind::Write);
    EXPECT_EQ(error.bytes_written, 57u);
}

// The USB road over stand-in CUPS tools.
class UsbTestPrinter : public ::testing::Test {
protected:
    transport::usb::testing::FakeTools tools;
    StationDatabase db;

    // Stores the printer and reads it back, so the test runs on the row as the database holds it.
    // The adapter id is fixed: a test that calls this repeatedly must delete the printer first.
    db::PrinterRow add(const std::string& queue, const std::string& owner) {
        db.add_usb_printer("adapter-1", queue, kUri, owner);
        return *db.printer("adapter-1");
    }
};

TEST_F(UsbTestPrinter, QueueUnderTheStoredNameWritesNothingToTheDatabase) {
    // The line has the form that lpstat -v prints. The device address and the stored queue name
    // both match, so there is nothing to create or to correct.
    tools.write_queues(std::string("device for caja: ") + kUri + "\n");
    auto before = add("caja", "user");
    ASSERT_TRUE(run_test(db, before, 80).has_value());
    const auto page = *test_bytes(80);
    EXPECT_EQ(tools.file("job"), std::string(page.begin(), page.end()));
    // The whole row is compared, so an unneeded update of any compared field would show.
    EXPECT_EQ(*db.printer("adapter-1"), before);
    EXPECT_TRUE(db.cleanups().empty());
}

TEST_F(UsbTestPrinter, QueueUnderAnotherNameBecomesTheEndpoint) {
    // The device is known under a queue other than the stored "caja", so it has to be found by its
    // address.
    tools.write_queues(std::string("device for mostrador: ") + kUri + "\n");
    for (const auto& owner : {std::optional<std::string>("station"), std::optional<std::string>()}) {
        SCOPED_TRACE(owner.value_or("<none>"));
        db.exec("DELETE FROM printer");
        // Written directly so that the row starts disconnected, with a pending cleanup and, in the
        // second round, no owner. Each of these must have changed after the success.
        db.exec(std::string("INSERT INTO printer(id,adapter_id,name,connection,physical_id,endpoint,availability,"
                            "created_at,usb_uri,usb_queue_owner,usb_cleanup_pending) VALUES ('p-1','adapter-1','Caja',"
                            "'usb','usb:x','caja','disconnected',datetime('now'),'") +
                kUri + "'," + (owner ? "'" + *owner + "'" : "NULL") + ",1)");
        // Planted so that the clearing checked at the end has something to clear.
        remember_usb_cleanup(db.lock(), kUri, "mostrador");
        ASSERT_TRUE(run_test(db, *db.printer("adapter-1")).has_value());
        auto after = *db.printer("adapter-1");
        EXPECT_EQ(after.endpoint, "mostrador");
        // The station did not make that queue: it is the user's from now on.
        EXPECT_EQ(after.usb_queue_owner, "user");
        EXPECT_EQ(after.availability, "ready");
        EXPECT_EQ(after.usb_uri, kUri);
        EXPECT_FALSE(after.usb_cleanup_pending);
        // The success also cleared the older removal record of that queue.
        EXPECT_TRUE(db.cleanups().empty());
    }
}

// The printer keeps printing through its queue: a failed test never records
// it for removal, whoever made it.
TEST_F(UsbTestPrinter, FailedPreparationRecordsNothingForThePrintersQueue) {
    for (const char* failing : {"lpadmin", "lpstat"}) {
        // Ownership by the station would normally arm the cleanup, so both owners are needed to
        // show that use by the printer outweighs it.
        for (const std::string_view owner : {"station", "user"}) {
            SCOPED_TRACE(std::string(failing) + " " + std::string(owner));
            // Each round inserts the same adapter again and expects an empty cleanup table.
            db.exec("DELETE FROM printer; DELETE FROM usb_cleanup");
            if (std::string_view(failing) == "lpadmin")
                tools.lpadmin("exit 1");  // the queue cannot be created
            else
                tools.lpstat("echo 'lpstat: Bad file descriptor' >&2; exit 1");  // the spooler is busy
            auto error = carried(run_test(db, add("zelmorant_usb_1", std::string(owner))));
            EXPECT_EQ(error.transport, "usb");
            EXPECT_TRUE(db.cleanups().empty());
            EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
        }
    }
}

TEST_F(UsbTestPrinter, CreatedQueueOfThePrinterIsNotRecordedWhenTheWriteFails) {
    // The script reads all its input before it fails, so the error comes from the exit status and
    // not from a broken pipe.
    tools.lpr("cat > /dev/null; echo 'lpr: Error - no printer' >&2; exit 1");
    auto error = carried(run_test(db, add("zelmorant_usb_1", "user")));
    EXPECT_EQ(error.transport, "usb");
    // Proves that the queue was created before the write failed; otherwise the empty cleanup list
    // would say nothing about created queues.
    EXPECT_NE(tools.queues().find("device for zelmorant_usb_1: "), std::string::npos);
    EXPECT_TRUE(db.cleanups().empty());
    EXPECT_FALSE(db.printer("adapter-1")->usb_cleanup_pending);
}

TEST_F(UsbTestPrinter, ReusedQueueIsNotRecordedWhenTheWriteFails) {
    tools.write_queues(std::string("device for caja: ") + kUri + "\n");
    tools.lpr("cat > /dev/null; exit 1");
    // The returned error is not needed, but the call still checks that the test failed with a
    // transport error.
    carried(run_test(db, add("caja", "station")));
    EXPECT_TRUE(db.cleanups().empty());
}

// No queue exists beforehand, so the test has to create one. It then belongs to a working printer
// and must not be left marked for removal.
TEST_F(UsbTestPrinter, CreatedQueueSucceedsWithoutARecord) {
    ASSERT_TRUE(run_test(db, add("zelmorant_usb_1", "station")).has_value());
    EXPECT_NE(tools.queues().find("device for zelmorant_usb_1: "), std::string::npos);
    EXPECT_TRUE(db.cleanups().empty());
}

TEST_F(UsbTestPrinter, PrinterWithoutDeviceUriNeedsItsQueue) {
    // The spooler answers and has a queue, but for another device. Without a usb_uri the printer
    // cannot be matched by address or have its queue created, so the missing "nada" is an error.
    tools.write_queues("device for caja: usb://Other/Printer?serial=9\n");
    db.exec(
        "INSERT INTO printer(id,adapter_id,name,connection,physical_id,endpoint,availability,created_at) "
        "VALUES ('p-2','adapter-2','Caja','usb','usb:nada','nada','ready',datetime('now'))");
    auto error = carried(run_test(db, *db.printer("adapter-2")));
    EXPECT_EQ(error.code, "usb_queue_missing");
}

}  // namespace
}  // namespace zelmorant::station_commands
