#pragma once

#include "lib/gio/main_context.hpp"
#include "transport/bluetooth/ble/operation_loop.hpp"

namespace zelmorant::transport::bluetooth::ble {

// The operation loop over a GLib main context owned by the worker thread.
class GlibLoop final : public OperationLoop {
public:
    explicit GlibLoop(gio::MainContext& context) : context_(context) {}
    Clock::time_point now() override { return Clock::now(); }
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        context_.schedule(delay, std::move(fn));
    }
    void wait(Clock::duration limit, const std::function<bool()>& ready) override;
    void sleep(std::chrono::milliseconds d) override;

private:
    gio::MainContext& context_;
};

}  // namespace zelmorant::transport::bluetooth::ble
