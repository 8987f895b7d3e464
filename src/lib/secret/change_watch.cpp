#include "lib/secret/change_watch.hpp"

#include <gio/gio.h>

#include <optional>
#include <string_view>

#include "lib/gio/connection.hpp"
#include "lib/gio/variant.hpp"

namespace zelmorant::secret {
namespace {

constexpr std::string_view kServiceName = "org.freedesktop.secrets";
constexpr std::string_view kSecretInterfaces = "org.freedesktop.Secret.";
constexpr std::string_view kCollectionInterface = "org.freedesktop.Secret.Collection";
// The names under which the desktop's prompter shows the service's dialogs.
constexpr std::string_view kPrompterNames[] = {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"};
constexpr const char* kRules[] = {
    "type='signal',sender='org.freedesktop.secrets'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.secrets'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.gnome.keyring.SystemPrompter'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.gnome.keyring.PrivatePrompter'",
};

bool is_prompter(const std::optional<std::string>& name) {
    for (const auto prompter : kPrompterNames)
        if (name == prompter) return true;
    return false;
}

std::string_view view(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

// What a signal of the service (or of the bus about the service's name)
// tells; nullopt for any other message.
std::optional<ServiceEvent> event_of(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return std::nullopt;
    const std::string_view interface = view(g_dbus_message_get_interface(message));
    const std::string_view member = view(g_dbus_message_get_member(message));
    const auto body = gio::Variant::ref(g_dbus_message_get_body(message));
    const auto arg = [&](std::size_t i) { return body.child(i); };
    ServiceEvent event;
    event.sender = std::string(view(g_dbus_message_get_sender(message)));
    event.path = std::string(view(g_dbus_message_get_path(message)));
    if (interface == "org.freedesktop.DBus") {
        if (member != "NameOwnerChanged") return std::nullopt;
        const auto name = arg(0).as_string();
        event.sender = arg(2).as_string().value_or("");
        event.path.clear();
        // The prompter that quits takes its open dialogs with it; one that
        // starts changes nothing.
        if (is_prompter(name)) {
            if (!event.sender.empty() || arg(1).as_string().value_or("").empty()) return std::nullopt;
            event.kind = ServiceEvent::Kind::PrompterGone;
            return event;
        }
        // Another process may own the service's name now: its items and
        // prompts are others.
        if (name != std::string(kServiceName)) return std::nullopt;
        event.kind = ServiceEvent::Kind::OwnerChanged;
        return event;
    }
    if (interface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged") {
        auto changed_interface = arg(0).as_string();
        if (!changed_interface || !changed_interface->starts_with(kSecretInterfaces)) return std::nullopt;
        if (*changed_interface == kCollectionInterface) {
            if (auto locked = arg(1).lookup("Locked")) {
                if (auto value = locked->as_bool()) {
                    event.kind = ServiceEvent::Kind::LockedChanged;
                    event.flag = *value;
                }
            }
        }
        return event;
    }
    if (!interface.starts_with(kSecretInterfaces)) return std::nullopt;
    if (interface == "org.freedesktop.Secret.Prompt" && member == "Completed") {
        event.kind = ServiceEvent::Kind::PromptCompleted;
        event.flag = arg(0).as_bool().value_or(true);
    } else if (interface == "org.freedesktop.Secret.Service" &&
               (member == "CollectionCreated" || member == "CollectionChanged" || member == "CollectionDeleted")) {
        event.kind = member == "CollectionCreated"   ? ServiceEvent::Kind::CollectionCreated
                     : member == "CollectionChanged" ? ServiceEvent::Kind::CollectionChanged
                                                     : ServiceEvent::Kind::CollectionDeleted;
        event.path = arg(0).as_string().value_or("");
    }
    return event;
}

}  // namespace

struct ChangeWatch::Filter {
    // On the connection's worker thread, for every message in the order it
    // arrives; every message is passed on.
    static GDBusMessage* run(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user) {
        if (!incoming) return message;
        auto event = event_of(message);
        if (!event) return message;
        auto* watch = static_cast<ChangeWatch*>(user);
        watch->count_.fetch_add(1, std::memory_order_acq_rel);
        watch->deliver(*event);
        return message;
    }
};

ChangeWatch& ChangeWatch::instance() {
    // Never destroyed: the connection's filter holds it.
    static auto* watch = new ChangeWatch();
    return *watch;
}

ChangeWatch::ChangeWatch() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // The filter before the rules, so that no signal they bring is missed.
    g_dbus_connection_add_filter(bus, &Filter::run, this, nullptr);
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

void ChangeWatch::listen(Listener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

void ChangeWatch::deliver(const ServiceEvent& event) {
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_(event);
}

}  // namespace zelmorant::secret
