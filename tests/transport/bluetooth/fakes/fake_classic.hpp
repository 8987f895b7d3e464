/*
 * Stands in for the classic Bluetooth stack with answers scripted per address, while noting opens,
 * pauses, closes and chunk sizes for the test to check. Opening a device yields a channel that
 * works on its own copy of the script but writes its events back into the backend. The backend
 * must therefore outlive its channels. One mutex guards both lists of events, since the code under
 * test may run on another thread; the script itself is unguarded and has to be set up beforehand.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport/bluetooth/classic/backend.hpp"

namespace zelmorant::testing {

namespace classic = transport::bluetooth::classic;

// A scriptable classic stack; records what it was asked to do.
class FakeClassic final : public classic::Backend {
public:
    struct Device {
        classic::SdpAnswer sdp{classic::SdpStatus::Completed, {classic::SdpRecord{true, "Serial Port", 1}}};
        classic::OpenStatus open = classic::OpenStatus::Opened;
        // Reports success yet hands over no channel, a combination the caller has to survive.
        bool open_without_channel = false;
        bool channel_with_failure = false;  // a failed open still hands a channel over
        std::uint16_t mtu = 127;
        std::optional<std::size_t> fail_chunk;  // this chunk's write fails...
        std::size_t accepted_of_failing = 0;    // ...after taking this many bytes
        std::chrono::milliseconds open_delay{0};
    };

    bool enabled = true;
    bool throw_on_open = false;
    bool throw_on_list = false;
    // Asking an absent address for its services, or opening it, throws std::out_of_range from
    // at(), so has_device() has to be asked first.
    std::map<std::string, Device> devices;  // by address; others do not exist
    std::vector<classic::PairedDevice> paired;

    // The record (the fake is copied while tests set it up).
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::vector<std::string> log;  // "open 1", "write 20", "sleep 750", "close"
    std::vector<std::size_t> chunks;

    bool bluetooth_is_enabled() override { return enabled; }
    bool has_device(std::string_view address) override { return devices.count(std::string(address)) > 0; }
    classic::SdpAnswer query_services(std::string_view address, std::chrono::milliseconds) override {
        return devices.at(std::string(address)).sdp;
    }
    classic::OpenResult open_rfcomm(std::string_view address, std::uint8_t channel) override {
        if (throw_on_open) throw std::runtime_error("worker fault");
        const Device& d = devices.at(std::string(address));
        // A real pause on the calling thread, unlike sleep_for() below, which only notes the
        // request. The open is logged after it, so a slow open shows up in the log once it is
        // over.
        if (d.open_delay.count() > 0) std::this_thread::sleep_for(d.open_delay);
        note("open " + std::to_string(channel));
        classic::OpenResult r;
        r.status = d.open;
        if ((d.open == classic::OpenStatus::Opened && !d.open_without_channel) || d.channel_with_failure)
            r.channel = std::make_unique<FakeChannel>(*this, d);
        return r;
    }
    std::vector<classic::PairedDevice> paired_devices() override {
        if (throw_on_list) throw std::runtime_error("worker fault");
        return paired;
    }
    void sleep_for(std::chrono::milliseconds d) override { note("sleep " + std::to_string(d.count())); }

    void note(std::string entry) {
        std::lock_guard lock(*mutex);
        log.push_back(std::move(entry));
    }

private:
    class FakeChannel final : public classic::Channel {
    public:
        // Takes the device by value, so changes to the script after the open do not reach this
        // channel.
        FakeChannel(FakeClassic& owner, Device device) : owner_(owner), device_(device) {}
        // A channel destroyed without close() leaves its own entry, which lets a test tell an
        // orderly end from a forgotten one.
        ~FakeChannel() override {
            if (!closed_) owner_.note("dropped open");
        }
        std::uint16_t mtu() override { return device_.mtu; }
        classic::ChunkOutcome write(std::span<const std::uint8_t> chunk) override {
            const std::size_t index = index_++;
            {
                std::lock_guard lock(*owner_.mutex);
                // Stored before the outcome is chosen, so a failing chunk is counted with its full
                // length.
                owner_.chunks.push_back(chunk.size());
            }
            // With fail_chunk 1 and accepted_of_failing 5, the first chunk is taken whole and the
            // second reports 5 bytes and failure. An empty fail_chunk matches no index.
            if (device_.fail_chunk == index) return {device_.accepted_of_failing, false};
            return {chunk.size(), true};
        }
        void close() override {
            // Closing twice is harmless and leaves a single "close" in the log.
            if (!closed_) owner_.note("close");
            closed_ = true;
        }

    private:
        FakeClassic& owner_;
        Device device_;
        std::size_t index_ = 0;
        bool closed_ = false;
    };
};

}  // namespace zelmorant::testing
