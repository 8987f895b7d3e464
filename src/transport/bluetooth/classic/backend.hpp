#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelmorant::transport::bluetooth::classic {

// One service record of a device, as far as the serial-port rule needs it.
struct SdpRecord {
    bool serial_port = false;                    // the record names the Serial Port profile (0x1101)
    std::optional<std::string> name;             // its service name
    std::optional<std::uint8_t> rfcomm_channel;  // its RFCOMM channel, when it has one
};

enum class SdpStatus { Completed, Failed, TimedOut };

struct SdpAnswer {
    SdpStatus status = SdpStatus::Failed;
    std::vector<SdpRecord> records;
};

struct ChunkOutcome {
    std::size_t accepted = 0;  // bytes of the chunk the system took
    bool ok = true;            // the whole chunk was taken
};

// An open RFCOMM channel; closed by `close` or when dropped.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint16_t mtu() = 0;
    virtual ChunkOutcome write(std::span<const std::uint8_t> chunk) = 0;
    virtual void close() = 0;
};

enum class OpenStatus { Opened, Failed, TimedOut };

struct OpenResult {
    OpenStatus status = OpenStatus::Failed;
    std::unique_ptr<Channel> channel;  // may come with a failure too (then it is closed)
};

struct PairedDevice {
    std::optional<std::string> address;
    std::optional<std::string> name;
};

// The classic Bluetooth stack, blocking calls only (run on a worker).
class Backend {
public:
    virtual ~Backend() = default;
    virtual bool bluetooth_is_enabled() = 0;
    // Whether the text names a device the stack can address.
    virtual bool has_device(std::string_view address) = 0;
    // The device's service records, waiting at most `limit`.
    virtual SdpAnswer query_services(std::string_view address, std::chrono::milliseconds limit) = 0;
    virtual OpenResult open_rfcomm(std::string_view address, std::uint8_t channel) = 0;
    virtual std::vector<PairedDevice> paired_devices() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The back end every operation uses: BlueZ and the kernel's RFCOMM sockets
// unless another was installed (tests; nullptr restores the default).
void install_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

}  // namespace zelmorant::transport::bluetooth::classic
