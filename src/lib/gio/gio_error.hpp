#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

using GError = struct _GError;  // NOLINT(bugprone-reserved-identifier): the C library's own struct name

namespace zelmorant::gio {

// Payload of an error raised by GLib: its domain, code and, for a D-Bus
// error reply, the remote error name ("org.bluez.Error.Failed").
struct GioError {
    std::string domain;
    int code = 0;
    std::string dbus_name;

    bool cancelled() const;
    bool timed_out() const;
    bool is(std::string_view remote_name) const { return dbus_name == remote_name; }
};

// Turns a GError into an error value (and frees it). A null error gives a
// generic "GLib call failed".
Error take_error(GError* error);

// The GioError an error chain carries, if any.
const GioError* gio_error(const Error& error);

}  // namespace zelmorant::gio
