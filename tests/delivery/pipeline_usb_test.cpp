// The delivery cycle through the station's own USB and Bluetooth transports:
// a private cupsd for USB; for Bluetooth only what fails before any radio.

#include <gtest/gtest.h>

#include "cycle_fixture.hpp"
#include "support/cupsd.hpp"
#include "transport/usb/names.hpp"
#include "transport/usb/platform.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::delivery::test {
namespace {

using zelmorant::testing::Cupsd;
namespace usb = transport::usb;

const std::string kUri(Cupsd::kDeviceUri);

// The station's seams with a scripted fetch.
Seams station_with(std::shared_ptr<Script> script) {
    // The lambda shares ownership of the script, so it stays alive as long as the seams do. Fetch
    // alone is replaced, which leaves the station's own transports to do the writing.
    Seams s;
    s.fetch = [script](std::string adapter_id) { return scripted_fetch(script, std::move(adapter_id)); };
    return s;
}

// Shares one private print server and one prepared queue across the suite, since both are set up
// once. Each test skips when the server is unavailable and fails when the queue could not be
// prepared.
class UsbPipelineTest : public CycleTest {
protected:
    static void SetUpTestSuite() {
        if (Cupsd::unavailable_reason()) return;
        cupsd_ = new Cupsd();
        // The tools must be set before prepare_queue runs, because CUPS_SERVER is what directs its
        // commands to the private server.
        usb::platform::Tools tools;
        tools.elevation = {};  // root here: lpadmin runs directly
        tools.environment.emplace_back("CUPS_SERVER", cupsd_->server());
        usb::platform::set_tools(tools);
        auto prepared = run(usb::prepare_queue(usb::private_queue_name(kUri).value(), kUri));
        // A failed assertion here returns with queue_ still null, which SetUp then reports for
        // each test.
        ASSERT_TRUE(prepared) << prepared.error().debug() << cupsd_->error_log();
        queue_ = new std::string(prepared->queue);
    }
    static void TearDownTestSuite() {
        // Default tools are restored before the server goes away, so later suites do not keep its
        // address. Deleting null pointers is harmless when set-up returned early.
        usb::platform::set_tools(usb::platform::Tools{});
        delete cupsd_;
        delete queue_;
        cupsd_ = nullptr;
        queue_ = nullptr;
    }
    void SetUp() override {
        if (auto reason = Cupsd::unavailable_reason()) GTEST_SKIP() << *reason;
        ASSERT_TRUE(queue_);
        CycleTest::SetUp();
    }

    static Cupsd* cupsd_;
    static std::string* queue_;
};
Cupsd* UsbPipelineTest::cupsd_ = nullptr;
std::string* UsbPipelineTest::queue_ = nullptr;

// Both cases share one server, so the second counts on the first's job.
TEST_F(UsbPipelineTest, TicketsReachTheDeviceOnlyThroughAVerifiedQueue) {
    exec("DELETE FROM printer");
    add_printer({.id = "p-usb", .adapter_id = "ad-1", .connection = "usb", .endpoint = *queue_, .usb_uri = kUri});
    const json::Json ticket = comanda("usb");
    list({{"u-1", ticket}});
    ASSERT_TRUE(run(poll(lock(), printer_row("p-usb"), station_with(script_))));
    auto jobs = cupsd_->wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const Bytes expected = encoded(ticket);
    // The spooled job must equal the encoded ticket byte for byte, so the queue may not filter or
    // convert it.
    EXPECT_EQ(jobs[0], std::string(expected.begin(), expected.end()));
    EXPECT_EQ(job("u-1")->state, "printed");

    // A stored device that the queue does not serve: the check fails before
    // every write, nothing reaches the spooler, the job waits.
    exec("UPDATE printer SET usb_uri='usb://Fake/Printer?serial=2' WHERE id='p-usb'");
    list({{"u-2", ticket}});
    ASSERT_TRUE(run(poll(lock(), printer_row("p-usb"), station_with(script_))));
    auto j = job("u-2");
    EXPECT_EQ(j->state, "retryable_failed");
    // One cycle makes both attempts, as a failure with nothing sent can be retried. The job then
    // rests in retryable_failed.
    EXPECT_EQ(j->attempts, 2u);
    ASSERT_FALSE(event_lines().empty());
    EXPECT_EQ(event_lines().back(),
              "delivery.failed retryable_failed transport 2 not_sent 0 usb_queue_mismatch "
              R"({"outcome":"not_sent","retryable":true})");
    EXPECT_EQ(cupsd_->wait_for_jobs(1).size(), 1u);
}

using StationTransportsTest = CycleTest;

// Names that fail validation never reach a tool or a radio.
TEST_F(StationTransportsTest, InvalidStoredNamesAreNotSent) {
    struct Case {
        std::string connection;
        std::string endpoint;
        std::optional<std::string> uri;
        std::string code;
    };
    // Covers a device address with blanks, a queue name starting with a hyphen, a Bluetooth
    // address that is too short and one that is empty. The second case has no stored address, so
    // the queue name itself is what gets refused.
    const std::vector<Case> cases = {
        {"usb", "Caja_1", "usb://Maker/Model with blank", "usb_invalid_uri"},
        {"usb", "-Caja", std::nullopt, "usb_invalid_queue"},
        {"bluetooth", "BLE:AA", std::nullopt, "invalid_device"},
        {"bluetooth", "classic:", std::nullopt, "invalid_device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection + " " + c.endpoint);
        // Emptying the tables lets d1 be reused and makes the last event belong to the current
        // case.
        exec("DELETE FROM print_job; DELETE FROM audit_queue; DELETE FROM printer");
        script_ = std::make_shared<Script>();
        add_printer(
            {.id = "p1", .adapter_id = "ad-1", .connection = c.connection, .endpoint = c.endpoint, .usb_uri = c.uri});
        // The direct write shows the raw error. Kind Connect means the failure came before any
        // byte was sent, which is why the cycle below may call it retryable.
        auto direct = run(write_once(printer_row(), {1, 2, 3}, station_transports()));
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().kind, TransportError::Kind::Connect);
        EXPECT_EQ(direct.error().code, c.code);

        list({{"d1", comanda("x")}});
        ASSERT_TRUE(run(poll(lock(), printer_row(), station_with(script_))));
        EXPECT_EQ(job("d1")->state, "retryable_failed");
        ASSERT_FALSE(event_lines().empty());
        // The same code must survive the trip through the cycle into the audit event, after two
        // attempts and with 0 bytes sent.
        EXPECT_EQ(event_lines().back(), "delivery.failed retryable_failed transport 2 not_sent 0 " + c.code +
                                            R"( {"outcome":"not_sent","retryable":true})");
    }
}

}  // namespace
}  // namespace zelmorant::delivery::test
