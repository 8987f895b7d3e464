#include "lib/secret/change_watch.hpp"

#include <gio/gio.h>

#include <string_view>

#include "lib/gio/connection.hpp"
#include "lib/gio/variant.hpp"

namespace zelmorant::secret {
namespace {

constexpr std::string_view kServiceName = "org.freedesktop.secrets";
constexpr std::string_view kSecretInterfaces = "org.freedesktop.Secret.";
constexpr const char* kRules[] = {
    "type='signal',sender='org.freedesktop.secrets'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.secrets'",
};

std::string_view view(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

// The first argument of a signal, when it is a string.
std::string_view first_string(GDBusMessage* message) {
    GVariant* body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) == 0) return {};
    GVariant* first = g_variant_get_child_value(body, 0);
    std::string_view out;
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(first, nullptr);
    g_variant_unref(first);  // the body still holds the string
    return out;
}

bool is_service_change(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return false;
    const std::string_view interface = view(g_dbus_message_get_interface(message));
    const std::string_view member = view(g_dbus_message_get_member(message));
    if (interface.starts_with(kSecretInterfaces)) return true;
    if (interface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged")
        return first_string(message).starts_with(kSecretInterfaces);
    // Another process may own the service's name now: its items are others.
    return interface == "org.freedesktop.DBus" && member == "NameOwnerChanged" && first_string(message) == kServiceName;
}

// On the connection's worker thread, for every message in the order it
// arrives; every message is passed on.
GDBusMessage* count_changes(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user) {
    if (incoming && is_service_change(message))
        static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(1, std::memory_order_acq_rel);
    return message;
}

}  // namespace

ChangeWatch& ChangeWatch::instance() {
    // Never destroyed: the connection's filter holds its count.
    static auto* watch = new ChangeWatch();
    return *watch;
}

ChangeWatch::ChangeWatch() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // The filter before the rules, so that no signal they bring is missed.
    g_dbus_connection_add_filter(bus, &count_changes, &count_, nullptr);
    bool added = true;
    for (const char* rule : kRules) {
        auto reply = gio::call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "AddMatch", gio::Variant::adopt(g_variant_new("(s)", rule)), "()");
        added = added && reply.has_value();
    }
    active_ = added;
    // The reference is kept: the shared connection would otherwise go with
    // its last user, and the next one made would carry no filter.
}

}  // namespace zelmorant::secret
