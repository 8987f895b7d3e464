#pragma once

// Locks and unlocks the keyring of tests/support/with-keyring over the
// process's session bus, without a prompt. For test programs that run inside
// that wrapper and link GIO.

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace zelmorant::testing {

// The password tests/support/with-keyring unlocks the keyring with.
inline constexpr const char* kKeyringPassword = "throwaway-test-password";

namespace keyring_detail {

// Calls a method of `name` on the shared session bus; the reply or null,
// with the failure in `error`. The connection is kept for the process: the
// Secret Service ends a session whose connection closes, and the shared one
// closes with its last reference.
inline GVariant* call_to(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                         std::string& error) {
    GError* err = nullptr;
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        error = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!reply) {
        error = err ? err->message : "call failed";
        if (err) g_error_free(err);
    }
    return reply;
}

// A call of the Secret Service.
inline GVariant* call(const char* path, const char* interface, const char* method, GVariant* args, std::string& error) {
    return call_to("org.freedesktop.secrets", path, interface, method, args, error);
}

// A call of the bus itself.
inline GVariant* bus_call(const char* method, GVariant* args, std::string& error) {
    return call_to("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, error);
}

}  // namespace keyring_detail

// Whether the service's name has an owner.
inline bool service_has_owner() {
    std::string error;
    GVariant* reply = keyring_detail::bus_call("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), error);
    if (!reply) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has != FALSE;
}

// The process that owns the service's name; 0 when none.
inline unsigned service_pid() {
    std::string error;
    GVariant* reply =
        keyring_detail::bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), error);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// Waits up to 10 s until the service's name has an owner (or none).
inline bool wait_for_service_owner(bool wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (service_has_owner() == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return service_has_owner() == wanted;
}

// Stops the keyring daemon and starts it again on the same data directory:
// unlocked with kKeyringPassword, or, as at an automatic login, with the
// login keyring read from disk and still locked. The new daemon ends with
// the D-Bus session. The default main context then handles what the bus
// sent meanwhile (libsecret's proxies learn the new owner there), as the
// station's main loop does. Empty text on success, else the failure.
inline std::string restart_keyring(bool unlocked) {
    const unsigned pid = service_pid();
    if (pid == 0) return "the keyring service has no owner";
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return "the keyring daemon could not be stopped";
    if (!wait_for_service_owner(false)) return "the keyring daemon did not stop";
    const std::string start =
        unlocked ? std::string("printf %s ") + kKeyringPassword +
                       " | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1"
                 : std::string("gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1");
    // NOLINTNEXTLINE(cert-env33-c, concurrency-mt-unsafe): a fixed command line of the test
    if (std::system(("(" + start + " &)").c_str()) != 0) return "the keyring daemon could not be started";
    if (!wait_for_service_owner(true)) return "the keyring daemon did not start";
    // A reply on the shared connection comes after the owner's signal.
    (void)service_pid();
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {}
    return {};
}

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
