/*
 * Converts a GLib error into the program's error value, with domain, code and remote D-Bus name as
 * a payload, and classifies that payload later. Domains are kept as text and compared with GLib's
 * quark names.
 */
#include "lib/gio/gio_error.hpp"

#include <gio/gio.h>

namespace zelmorant::gio {

bool GioError::cancelled() const {
    return domain == g_quark_to_string(G_IO_ERROR) && code == G_IO_ERROR_CANCELLED;
}

bool GioError::timed_out() const {
    return (domain == g_quark_to_string(G_IO_ERROR) && code == G_IO_ERROR_TIMED_OUT) ||
           (domain == g_quark_to_string(G_DBUS_ERROR) && code == G_DBUS_ERROR_TIMED_OUT) ||
           dbus_name == "org.freedesktop.DBus.Error.Timeout" || dbus_name == "org.freedesktop.DBus.Error.NoReply";
}

Error take_error(GError* error) {
    if (!error) return Error("GLib call failed");
    GioError payload;
    payload.domain = g_quark_to_string(error->domain);
    payload.code = error->code;
    // The name must be read before stripping, which cuts it from the message:
    // "GDBus.Error:org.bluez.Error.Failed: Busy" leaves "Busy".
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        payload.dbus_name = remote;
        g_free(remote);
        g_dbus_error_strip_remote_error(error);
    }
    std::string message = error->message ? error->message : "GLib call failed";
    g_error_free(error);
    return Error::with_payload(std::move(message), std::move(payload));
}

const GioError* gio_error(const Error& error) {
    return error.payload<GioError>();
}

}  // namespace zelmorant::gio
