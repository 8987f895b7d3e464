#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/posix/unique_fd.hpp"
#include "transport/bluetooth/classic/backend.hpp"

namespace zelmorant::transport::bluetooth::classic {

// The kernel's Bluetooth sockets through libbluetooth, and BlueZ's list of
// paired devices.
//  - enabled: an adapter is up (hci_get_route);
//  - services: a non-blocking SDP search of every L2CAP record, bounded;
//  - channel: an RFCOMM stream socket; the connect is bounded, each chunk
//    has a send time-out and never raises SIGPIPE. The kernel does not tell
//    an RFCOMM channel's frame size: the default one (127) is reported.
class LinuxBackend final : public Backend {
public:
    static constexpr auto kConnectLimit = std::chrono::seconds(15);
    static constexpr auto kSendLimit = std::chrono::seconds(10);
    static constexpr std::uint16_t kRfcommDefaultMtu = 127;

    bool bluetooth_is_enabled() override;
    bool has_device(std::string_view address) override;
    SdpAnswer query_services(std::string_view address, std::chrono::milliseconds limit) override;
    OpenResult open_rfcomm(std::string_view address, std::uint8_t channel) override;
    std::vector<PairedDevice> paired_devices() override;
    void sleep_for(std::chrono::milliseconds d) override;
};

// Paired devices that BlueZ knows on the system bus (not the LE-only ones),
// in object-path order; empty when BlueZ cannot be asked.
std::vector<PairedDevice> bluez_paired_devices();

// The RFCOMM stream socket of an open channel.
class RfcommChannel final : public Channel {
public:
    explicit RfcommChannel(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    ~RfcommChannel() override { close(); }
    std::uint16_t mtu() override { return LinuxBackend::kRfcommDefaultMtu; }
    ChunkOutcome write(std::span<const std::uint8_t> chunk) override;
    void close() override;

private:
    posix::UniqueFd fd_;
};

}  // namespace zelmorant::transport::bluetooth::classic
