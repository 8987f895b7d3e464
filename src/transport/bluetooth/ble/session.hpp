#pragma once

#include <memory>

#include "transport/bluetooth/ble/central.hpp"
#include "transport/bluetooth/ble/operation_loop.hpp"

namespace zelmorant::transport::bluetooth::ble {

// What one Low Energy operation runs on: its loop and its central. Opened and
// destroyed on the operation's worker thread.
class Session {
public:
    virtual ~Session() = default;
    virtual OperationLoop& loop() = 0;
    virtual Central& central() = 0;
};

class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    virtual std::unique_ptr<Session> open_session() = 0;
};

// The factory every operation uses: BlueZ over the system bus unless another
// was installed (tests install fakes; nullptr restores BlueZ).
void install_session_factory(std::shared_ptr<SessionFactory> factory);
std::shared_ptr<SessionFactory> session_factory();

}  // namespace zelmorant::transport::bluetooth::ble
