// The USB operations against a real CUPS server started for the test.
#include <gtest/gtest.h>

#include <random>

#include "lib/spawn/child.hpp"
#include "support/cupsd.hpp"
#include "transport/usb/names.hpp"
#include "transport/usb/usb_transport.hpp"

namespace zelmorant::transport::usb {
namespace {

using zelmorant::testing::Cupsd;

const std::string kUri(Cupsd::kDeviceUri);

class RealCupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = Cupsd::unavailable_reason()) GTEST_SKIP() << *reason;
        cupsd_.emplace();
        platform::Tools tools;  // the real tools, run directly as root
        tools.elevation = {};
        tools.environment.emplace_back("CUPS_SERVER", cupsd_->server());
        platform::set_tools(tools);
    }
    void TearDown() override { platform::set_tools(platform::Tools{}); }

    spawn::Output lpadmin(std::vector<std::string> args) {
        auto tools = platform::current_tools();
        args.insert(args.begin(), tools.lpadmin);
        auto r = spawn::run(spawn::Command{args, tools.environment}, std::chrono::seconds(60));
        EXPECT_TRUE(r);
        return *r;
    }

    std::optional<Cupsd> cupsd_;
    runtime::Runtime rt;
};

std::vector<std::uint8_t> job_bytes() {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    std::mt19937 gen(5);
    for (int i = 0; i < 65536; ++i) bytes.push_back(static_cast<std::uint8_t>(gen()));
    return bytes;
}

TEST_F(RealCupsTest, PrivateQueueLifecycle) {
    // An empty server: the device is seen, no queue serves it.
    auto found = rt.block_on(platform::discover());
    ASSERT_TRUE(found) << found.error().debug() << cupsd_->error_log();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].uri, kUri);
    EXPECT_FALSE((*found)[0].queue);

    const auto queue = private_queue_name(kUri).value();
    auto prepared = rt.block_on(prepare_queue(queue, kUri));
    ASSERT_TRUE(prepared) << prepared.error().debug() << cupsd_->error_log();
    EXPECT_EQ(*prepared, (PreparedUsbQueue{queue, true}));

    EXPECT_TRUE(rt.block_on(verify_queue(queue, kUri)));
    EXPECT_TRUE(rt.block_on(verify_queue(queue, std::nullopt)));
    EXPECT_EQ(rt.block_on(verify_queue(queue, "usb://Fake/Printer?serial=2")).error().code, "usb_queue_mismatch");
    EXPECT_EQ(rt.block_on(verify_queue("Nope", std::nullopt)).error().code, "usb_queue_missing");

    // Seen with its queue now; preparing again reuses it.
    found = rt.block_on(platform::discover());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].queue, queue);
    prepared = rt.block_on(prepare_queue(queue, kUri));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(*prepared, (PreparedUsbQueue{queue, false}));

    // Every byte value arrives unchanged.
    const auto bytes = job_bytes();
    auto written = rt.block_on(UsbTransport(queue).write(bytes));
    ASSERT_TRUE(written) << written.error().debug();
    const auto jobs = cupsd_->wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0] == std::string(bytes.begin(), bytes.end()));

    ASSERT_TRUE(rt.block_on(remove_queue(queue))) << cupsd_->error_log();
    EXPECT_EQ(rt.block_on(verify_queue(queue, kUri)).error().code, "usb_queue_missing");
    // Gone already: success without running lpadmin.
    EXPECT_TRUE(rt.block_on(remove_queue(queue)));

    // lpr refuses a queue that is gone. It exits without reading: a job that
    // fits the pipe is handed over whole, then rejected; a longer one breaks
    // the pipe once it is full.
    const std::vector<std::uint8_t> small(1000, 'x');
    written = rt.block_on(UsbTransport(queue).write(small));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), TransportError::flush("usb", small.size(), "usb_spooler_rejected"));
    written = rt.block_on(UsbTransport(queue).write(std::vector<std::uint8_t>(1 << 20, 'x')));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, TransportError::Kind::Write);
    EXPECT_EQ(written.error().code, "usb_connection_lost");
}

TEST_F(RealCupsTest, UserQueueIsReusedAndItsNameIsNeverTaken) {
    const auto made = lpadmin({"-p", "Caja", "-E", "-v", kUri, "-m", "drv:///sample.drv/generic.ppd"});
    ASSERT_TRUE(made.status.success()) << made.err;

    auto prepared = rt.block_on(prepare_queue(private_queue_name(kUri).value(), kUri));
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_EQ(*prepared, (PreparedUsbQueue{"Caja", false}));

    // Another device cannot get a queue under the user's name.
    prepared = rt.block_on(prepare_queue("Caja", "usb://Fake/Other?serial=9"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), TransportError::connect("usb", "usb_queue_conflict"));
    EXPECT_TRUE(rt.block_on(verify_queue("Caja", kUri)));
}

}  // namespace
}  // namespace zelmorant::transport::usb
