#pragma once

#include <cstdint>
#include <span>

#include "common/runtime.hpp"
#include "transport/transport_error.hpp"

namespace zelmorant::transport {

using Bytes = std::span<const std::uint8_t>;

// A way to a receipt printer: one write of one byte stream. Success means
// every byte was handed over as far as the transport can see, not that the
// printer printed. The returned task borrows `bytes` for its whole run; it
// does not borrow the transport (implementations copy what they need), so a
// transport may be dropped once the task is made.
class PrinterTransport {
public:
    virtual ~PrinterTransport() = default;
    virtual runtime::Task<TransportStatus> write(Bytes bytes) = 0;
};

}  // namespace zelmorant::transport
