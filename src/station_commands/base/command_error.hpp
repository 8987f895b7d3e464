#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "transport/transport_error.hpp"

namespace zelmorant::station_commands {

// How a station-command operation ends: its result object, or an error.
// Two kinds of error matter to the command processor:
//   - a transport failure: an Error whose payload is the TransportError
//     itself, found again by carried_transport_error() under any context
//     added on top;
//   - every other failure: a plain message Error, told apart only by its
//     outermost message (Error::message()).
using CommandResult = Result<json::Json>;

// The transport-carrying error of a transport failure.
inline Error transport_failure(const transport::TransportError& error) {
    return error.to_error();
}

// The TransportError an operation's error carries, or nullptr for a plain
// message error.
inline const transport::TransportError* carried_transport_error(const Error& error) {
    return transport::transport_error(error);
}

// A transport outcome as an operation's outcome (failures transport-carrying).
template <class T>
Result<T> from_transport(transport::TransportResult<T> result) {
    return transport::to_result(std::move(result));
}

// Outermost messages the processor maps to their own failure codes.
inline constexpr std::string_view kBluetoothSelectionExpired = "bluetooth_selection_expired";
inline constexpr std::string_view kUsbSelectionExpired = "usb_selection_expired";
inline constexpr std::string_view kUsbIdentityConflict = "usb_identity_conflict";

// Plain messages of the operations.
inline constexpr std::string_view kAdapterMissing = "adapter missing";
inline constexpr std::string_view kPrinterNotFound = "printer not found";
inline constexpr std::string_view kUnsupportedOperation = "unsupported operation";
inline constexpr std::string_view kUnsupportedPrinterTransport = "unsupported printer transport";
inline constexpr std::string_view kCommandExpired = "command expired";

}  // namespace zelmorant::station_commands
