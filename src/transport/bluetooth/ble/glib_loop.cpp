#include "transport/bluetooth/ble/glib_loop.hpp"

#include <thread>

namespace zelmorant::transport::bluetooth::ble {

void GlibLoop::wait(Clock::duration limit, const std::function<bool()>& ready) {
    // Dispatch what is already due even when the limit is 0.
    while (!ready() && context_.iterate(false)) {}
    context_.run_until(ready, Clock::now() + limit);
}

void GlibLoop::sleep(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

}  // namespace zelmorant::transport::bluetooth::ble
