/*
 * Makes the failure values of the transports and turns one into text, a debug string, JSON or an
 * error-chain entry. The factories fix which fields a kind carries, and the renderings branch on
 * that kind later. A value wrapped by to_error can be taken out again with transport_error, so a
 * caller further up the chain still gets the code and the byte count.
 */
#include "transport/transport_error.hpp"

#include <ostream>

namespace zelmorant::transport {

TransportError TransportError::connect(std::string_view transport, std::string code) {
    return {Kind::Connect, std::string(transport), 0, std::move(code)};
}

TransportError TransportError::write(std::string_view transport, std::uint64_t bytes_written, std::string code) {
    return {Kind::Write, std::string(transport), bytes_written, std::move(code)};
}

TransportError TransportError::flush(std::string_view transport, std::uint64_t bytes_written, std::string code) {
    return {Kind::Flush, std::string(transport), bytes_written, std::move(code)};
}

std::string_view kind_name(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::Connect:
            return "Connect";
        case TransportError::Kind::Write:
            return "Write";
        case TransportError::Kind::Flush:
            return "Flush";
    }
    return "Connect";
}

std::string TransportError::message() const {
    switch (kind) {
        case Kind::Connect:
            return transport + " connection failed (" + code + ")";
        case Kind::Write:
            return transport + " write failed after " + std::to_string(bytes_written) + " bytes (" + code + ")";
        case Kind::Flush:
            return transport + " flush failed after " + std::to_string(bytes_written) + " bytes (" + code + ")";
    }
    return {};
}

std::string TransportError::debug() const {
    std::string out(kind_name(kind));
    out += " { transport: \"" + transport + "\", ";
    if (kind != Kind::Connect) out += "bytes_written: " + std::to_string(bytes_written) + ", ";
    out += "code: \"" + code + "\" }";
    return out;
}

json::Json TransportError::diagnostic() const {
    // Any word other than usb and bluetooth gets the wifi prefix, so a new transport needs its own
    // case here.
    std::string stage = transport == kUsb ? "usb_" : transport == kBluetooth ? "bluetooth_" : "wifi_";
    switch (kind) {
        case Kind::Connect:
            stage += "connect";
            break;
        case Kind::Write:
            stage += "write";
            break;
        case Kind::Flush:
            stage += "flush";
            break;
    }
    // A write that failed after 512 bytes is uncertain, as the printer may have acted on them; one
    // that failed at 0 is not_sent, and so is a flush failure of an empty job.
    const bool sent = kind != Kind::Connect && bytes_written > 0;
    json::Json object = json::Json::object();
    object["stage"] = stage;
    object["code"] = code;
    object["certainty"] = sent ? "uncertain" : "not_sent";
    return object;
}

Error TransportError::to_error() const {
    return Error::with_payload(message(), *this);
}

const TransportError* transport_error(const Error& error) {
    return error.payload<TransportError>();
}

// GoogleTest finds this by argument-dependent lookup and shows it when an assertion fails.
void PrintTo(const TransportError& error, std::ostream* os) {
    *os << error.debug();
}

}  // namespace zelmorant::transport
