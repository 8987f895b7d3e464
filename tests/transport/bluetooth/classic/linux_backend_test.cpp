// The real back end on this machine: its kernel has no Bluetooth sockets
// (every AF_BLUETOOTH socket fails with EAFNOSUPPORT). The paired-device list
// is read from a mocked BlueZ.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <bluetooth/bluetooth.h>
#include <gtest/gtest.h>

#include "transport/bluetooth/classic/classic.hpp"
#include "transport/bluetooth/classic/linux_backend.hpp"
#include "transport/bluetooth/fakes/mock_bluez.hpp"

namespace zelmorant::transport::bluetooth::classic {
namespace {

// Exercises the Linux back end where the kernel offers no Bluetooth sockets, and the reading of
// paired devices from BlueZ, which needs no such socket. This probe decides whether the first test
// runs: only EAFNOSUPPORT counts as absent, so any other socket error skips the test too. errno is
// consulted only when no socket was opened, so the close cannot disturb the answer.
bool kernel_has_bluetooth() {
    const int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
    if (fd >= 0) ::close(fd);
    return fd >= 0 || errno != EAFNOSUPPORT;
}

TEST(ClassicLinux, WithoutBluetoothSocketsEverythingAnswersDisabled) {
    if (kernel_has_bluetooth()) GTEST_SKIP() << "this kernel has Bluetooth sockets";
    LinuxBackend stack;
    EXPECT_FALSE(stack.bluetooth_is_enabled());
    // has_device looks at the form of the address only: a well-formed one passes with no such
    // device around, five groups instead of six do not.
    EXPECT_TRUE(stack.has_device("00:11:22:33:44:55"));
    EXPECT_FALSE(stack.has_device("00:11:22:33:44"));
    EXPECT_FALSE(stack.has_device("not an address"));
    // The calls behind the enabled check fail cleanly too.
    EXPECT_EQ(stack.query_services("00:11:22:33:44:55", std::chrono::milliseconds(100)).status, SdpStatus::Failed);
    auto opened = stack.open_rfcomm("00:11:22:33:44:55", 1);
    EXPECT_EQ(opened.status, OpenStatus::Failed);
    EXPECT_FALSE(opened.channel);

    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    const auto disabled = TransportError::connect("bluetooth", "bluetooth_disabled");
    // All three stop at the enabled check, so they report bluetooth_disabled and not the failures
    // seen above.
    EXPECT_EQ(write_sync(stack, "00:11:22:33:44:55", bytes).error(), disabled);
    EXPECT_EQ(test_sync(stack, "00:11:22:33:44:55").error(), disabled);
    EXPECT_EQ(discover_sync(stack).error(), disabled);

    install_backend(nullptr);  // the default is this back end
    runtime::Runtime rt(1);
    EXPECT_EQ(rt.block_on(test("00:11:22:33:44:55")).error(), disabled);
    EXPECT_EQ(rt.block_on(discover()).error(), disabled);
}

TEST(ClassicLinux, PairedDevicesComeFromBlueZ) {
    testing::MockBluez mock;
    mock.add_adapter();
    mock.add_printer("00:11:22:33:44:01", "Kitchen", {}, false);
    mock.add_printer("00:11:22:33:44:02", "", {}, false);
    mock.add_printer("00:11:22:33:44:03", "Not paired", {}, false);
    // Paired in reverse to show that the result does not follow the pairing order. The third
    // device is known to BlueZ but unpaired, and must not appear.
    mock.pair("00:11:22:33:44:02");
    mock.pair("00:11:22:33:44:01");
    const auto paired = bluez_paired_devices();
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired[0].address, "00:11:22:33:44:01");
    EXPECT_EQ(paired[0].name, "Kitchen");
    EXPECT_EQ(paired[1].address, "00:11:22:33:44:02");
    // BlueZ's empty name is turned into no name at all.
    EXPECT_FALSE(paired[1].name);

    mock.stop();
    // Without BlueZ the list is empty; no error is raised.
    EXPECT_TRUE(bluez_paired_devices().empty());
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth::classic
