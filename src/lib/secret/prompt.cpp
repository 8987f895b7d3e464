/*
 * Sends the Secret Service's unlock, collection and prompt calls straight over D-Bus. unlock and
 * create_default_collection first resolve the service's unique bus name, call that process, and
 * return what it did at once plus a PromptRef for what still needs a dialog. The caller passes
 * that PromptRef to show_prompt and, to call the dialog off, to dismiss_prompt. No state is kept
 * here between calls.
 */
#include "lib/secret/prompt.hpp"

#include <gio/gio.h>

#include "lib/gio/connection.hpp"
#include "lib/gio/gio_error.hpp"
#include "lib/gio/gobject_ptr.hpp"
#include "lib/gio/variant.hpp"
#include "lib/secret/session.hpp"

namespace zelmorant::secret {
namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// The service answers these calls at once; the dialog is not waited on.
constexpr int kCallTimeoutMs = 5000;

Result<gio::GObjectPtr<GDBusConnection>> session_bus() {
    GError* error = nullptr;
    auto bus = gio::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return fail(gio::take_error(error));
    return bus;
}

// A prompt path of a reply: nullopt for "/" (none needed).
std::optional<PromptRef> prompt_of(const std::string& owner, const std::string& path) {
    if (path == "/") return std::nullopt;
    // The unique name is kept with the path because a prompt belongs to one process: after a
    // restart another process holds the well-known name, but not this prompt.
    return PromptRef{owner, path};
}

}  // namespace

Result<UnlockReply> unlock(const std::vector<std::string>& paths) {
    std::vector<const gchar*> names;
    names.reserve(paths.size() + 1);
    for (const auto& path : paths) {
        // g_variant_new_objv accepts only valid object paths, so one bad path fails the whole call
        // before anything is sent.
        if (!g_variant_is_object_path(path.c_str())) return fail("invalid secret item path");
        names.push_back(path.c_str());
    }
    auto bus = session_bus();
    if (!bus) return fail(bus.error());
    auto owner = service_owner(bus->get());
    if (!owner) return fail(owner.error());
    // The length is passed, so no null has to end the array; its pointers borrow from `paths`.
    auto objects = gio::Variant::adopt(g_variant_new_objv(names.data(), static_cast<gssize>(names.size())));
    auto reply = gio::call_sync(bus->get(), *owner, kServicePath, kServiceInterface, "Unlock",
                                gio::Variant::tuple({objects}), "(aoo)", kCallTimeoutMs);
    if (!reply) return fail(reply.error());
    auto unlocked = reply->child(0).as_strings();
    auto prompt = reply->child(1).as_string();
    if (!unlocked || !prompt) return fail("secret service sent an unexpected unlock reply");
    // A reply of (["/a"], "/") becomes unlocked = {"/a"} with no prompt.
    return UnlockReply{std::move(*unlocked), prompt_of(*owner, *prompt)};
}

Result<CreateReply> create_default_collection(std::string_view label) {
    auto bus = session_bus();
    if (!bus) return fail(bus.error());
    auto owner = service_owner(bus->get());
    if (!owner) return fail(owner.error());
    auto properties =
        gio::Variant::dictionary({{"org.freedesktop.Secret.Collection.Label", gio::Variant::string(label)}});
    auto reply =
        gio::call_sync(bus->get(), *owner, kServicePath, kServiceInterface, "CreateCollection",
                       gio::Variant::tuple({properties, gio::Variant::string("default")}), "(oo)", kCallTimeoutMs);
    if (!reply) return fail(reply.error());
    auto collection = reply->child(0).as_string();
    auto prompt = reply->child(1).as_string();
    if (!collection || !prompt) return fail("secret service sent an unexpected collection reply");
    CreateReply out;
    if (*collection != "/") out.collection = std::move(*collection);
    out.prompt = prompt_of(*owner, *prompt);
    // Success thus carries a collection, a prompt or both: ("/", "/p") gives the prompt alone,
    // ("/", "/") is an error.
    if (!out.collection && !out.prompt) return fail("secret service made no collection");
    return out;
}

Status show_prompt(const PromptRef& prompt, std::chrono::milliseconds limit) {
    auto bus = session_bus();
    if (!bus) return fail(bus.error());
    // The empty reply only says that the call was accepted; how the dialog ended comes later, in
    // the prompt's Completed signal.
    auto shown = gio::call_sync(bus->get(), prompt.owner, prompt.path, kPromptInterface, "Prompt",
                                gio::Variant::tuple({gio::Variant::string("")}), "()", static_cast<int>(limit.count()));
    if (!shown) return fail(shown.error());
    return {};
}

void dismiss_prompt(const PromptRef& prompt) {
    auto bus = session_bus();
    if (!bus) return;
    // Without a callback nobody learns of a failure, such as a prompt that has already ended.
    g_dbus_connection_call(bus->get(), prompt.owner.c_str(), prompt.path.c_str(), kPromptInterface, "Dismiss", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace zelmorant::secret
