#pragma once

// Locks and unlocks the keyring of tests/support/with-keyring over the
// process's session bus, without a prompt. For test programs that run inside
// that wrapper and link GIO.

#include <gio/gio.h>

#include <string>

namespace zelmorant::testing {

// The password tests/support/with-keyring unlocks the keyring with.
inline constexpr const char* kKeyringPassword = "throwaway-test-password";

namespace keyring_detail {

// Calls a method of the Secret Service on the shared session bus; the reply
// or null, with the failure in `error`. The connection is kept for the
// process: the service ends a session whose connection closes, and the
// shared one closes with its last reference.
inline GVariant* call(const char* path, const char* interface, const char* method, GVariant* args, std::string& error) {
    GError* err = nullptr;
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        error = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!reply) {
        error = err ? err->message : "call failed";
        if (err) g_error_free(err);
    }
    return reply;
}

}  // namespace keyring_detail

// Locks the default collection; an empty text on success, else the failure.
inline std::string lock_keyring() {
    std::string error;
    const char* paths[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    GVariant* reply = keyring_detail::call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                           g_variant_new("(^ao)", paths), error);
    if (reply) g_variant_unref(reply);
    return error;
}

// Unlocks the login collection with its password (the keyring daemon's own
// interface for this, as its login module uses); empty text on success.
inline std::string unlock_keyring() {
    std::string error;
    GVariant* opened = keyring_detail::call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                            g_variant_new("(sv)", "plain", g_variant_new_string("")), error);
    if (!opened) return error;
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path(session);
    g_variant_unref(output);
    g_variant_unref(opened);

    const std::string password(kKeyringPassword);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_array(G_VARIANT_TYPE_BYTE, nullptr, 0),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* unlocked =
        keyring_detail::call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), error);
    if (unlocked) g_variant_unref(unlocked);
    std::string closing;
    GVariant* closed =
        keyring_detail::call(session_path.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, closing);
    if (closed) g_variant_unref(closed);
    return error;
}

}  // namespace zelmorant::testing
