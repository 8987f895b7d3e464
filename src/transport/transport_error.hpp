#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelmorant::transport {

// The transport words.
inline constexpr std::string_view kWifi = "wifi";
inline constexpr std::string_view kUsb = "usb";
inline constexpr std::string_view kBluetooth = "bluetooth";

// How far a failed write got, the bytes accepted before the failure and a
// snake_case failure code.
//   Connect: nothing was handed over (bytes_written is always 0).
//   Write:   failed while handing bytes over; bytes_written were accepted.
//   Flush:   everything was handed over; the failure came afterwards.
struct TransportError {
    enum class Kind { Connect, Write, Flush };

    Kind kind = Kind::Connect;
    std::string transport;
    std::uint64_t bytes_written = 0;
    std::string code;

    static TransportError connect(std::string_view transport, std::string code);
    static TransportError write(std::string_view transport, std::uint64_t bytes_written, std::string code);
    static TransportError flush(std::string_view transport, std::uint64_t bytes_written, std::string code);

    // "{} connection failed ({})", "{} write failed after {} bytes ({})",
    // "{} flush failed after {} bytes ({})".
    std::string message() const;
    // Connect { transport: "usb", code: "usb_invalid_queue" } and the like.
    std::string debug() const;
    // {"certainty", "code", "stage"}: the details of a failed command.
    json::Json diagnostic() const;
    // The error-chain form: message() as its text, this value as its payload.
    Error to_error() const;

    friend bool operator==(const TransportError&, const TransportError&) = default;
};

template <class T>
using TransportResult = tl::expected<T, TransportError>;
using TransportStatus = tl::expected<void, TransportError>;

// Both forms of `fail` are visible here: the error chain's and this one.
using zelmorant::fail;
inline tl::unexpected<TransportError> fail(TransportError error) {
    return tl::unexpected<TransportError>(std::move(error));
}

// The transport error an error chain carries, if any (under any context).
const TransportError* transport_error(const Error& error);

// A transport result as an error-chain result.
template <class T>
Result<T> to_result(TransportResult<T> r) {
    if (!r) return tl::unexpected<Error>(r.error().to_error());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

std::string_view kind_name(TransportError::Kind kind);
void PrintTo(const TransportError& error, std::ostream* os);

}  // namespace zelmorant::transport
