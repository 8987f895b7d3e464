#include "lib/secret/unlock_prompt.hpp"

#include <gio/gio.h>

#include <string_view>

#include "lib/gio/connection.hpp"
#include "lib/gio/gio_error.hpp"
#include "lib/gio/gobject_ptr.hpp"
#include "lib/gio/variant.hpp"
#include "lib/secret/change_watch.hpp"
#include "lib/secret/session.hpp"

namespace zelmorant::secret {
namespace {

constexpr std::string_view kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr std::string_view kPromptInterface = "org.freedesktop.Secret.Prompt";
// The service answers both calls at once; the prompt itself is not waited on.
constexpr int kCallTimeoutMs = 5000;

std::string_view view(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

}  // namespace

struct UnlockPrompt::Watched {
    // On the connection's worker thread, for every message in the order it
    // arrives, after the change watch counted it; every message is passed on.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
        auto* self = static_cast<UnlockPrompt*>(user);
        const std::string_view interface = view(g_dbus_message_get_interface(message));
        const std::string_view member = view(g_dbus_message_get_member(message));
        const auto body = gio::Variant::ref(g_dbus_message_get_body(message));
        if (interface == kPromptInterface && member == "Completed") {
            const auto dismissed = body ? body.child(0).as_bool() : std::nullopt;
            self->finish(std::string(view(g_dbus_message_get_sender(message))),
                         std::string(view(g_dbus_message_get_path(message))), dismissed.value_or(true));
        } else if (interface == "org.freedesktop.DBus" && member == "NameOwnerChanged" && body &&
                   body.child(0).as_string() == std::string(kServiceName)) {
            self->owner_changed();
        }
        return message;
    }
};

UnlockPrompt& UnlockPrompt::instance() {
    // Never destroyed: the connection's filter holds it.
    static auto* prompt = new UnlockPrompt();
    return *prompt;
}

UnlockPrompt::UnlockPrompt() {
    // The change watch's match rules bring the prompts' signals; its filter,
    // added first, counts each one before this one sees it.
    auto& watch = ChangeWatch::instance();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_add_filter(bus, &Watched::filter, this, nullptr);
    watched_ = watch.active();
    // The reference is kept, as the change watch keeps its own.
}

UnlockPrompt::Clock::time_point UnlockPrompt::now_locked() const {
    return clock_ ? clock_() : Clock::now();
}

Result<UnlockOutcome> UnlockPrompt::unlock(const std::vector<std::string>& paths) {
    {
        std::lock_guard lock(mutex_);
        const auto now = now_locked();
        switch (phase_) {
            case Phase::Raising:
                return UnlockOutcome{};
            case Phase::Open:
                // Without the filter's news an open prompt counts as failed
                // once the back-off has passed.
                if (watched_ || now - opened_ < kBackOff) return UnlockOutcome{};
                break;
            case Phase::BackOff:
                if (now < until_ && ChangeWatch::instance().count() == changes_) return UnlockOutcome{};
                break;
            case Phase::Idle:
                break;
        }
        phase_ = Phase::Raising;
    }
    auto outcome = raise(paths);
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Raising) {
        // No prompt was needed, or the service could not be asked.
        if (!outcome)
            back_off_locked();
        else
            phase_ = Phase::Idle;
    }
    return outcome;
}

// No lock is held across the calls: the prompt's answer may arrive, on the
// bus's own thread, before the call that showed it returns.
Result<UnlockOutcome> UnlockPrompt::raise(const std::vector<std::string>& paths) {
    std::vector<const gchar*> names;
    names.reserve(paths.size());
    for (const auto& path : paths) {
        if (!g_variant_is_object_path(path.c_str())) return fail("invalid secret item path");
        names.push_back(path.c_str());
    }
    GError* error = nullptr;
    auto bus = gio::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return fail(gio::take_error(error));
    auto owner = service_owner(bus.get());
    if (!owner) return fail(owner.error());
    auto objects = gio::Variant::adopt(g_variant_new_objv(names.data(), static_cast<gssize>(names.size())));
    auto reply = gio::call_sync(bus.get(), *owner, kServicePath, kServiceInterface, "Unlock",
                                gio::Variant::tuple({objects}), "(aoo)", kCallTimeoutMs);
    if (!reply) return fail(reply.error());
    auto unlocked = reply->child(0).as_strings();
    auto prompt = reply->child(1).as_string();
    if (!unlocked || !prompt) return fail("secret service sent an unexpected unlock reply");
    if (*prompt == "/") return UnlockOutcome{std::move(*unlocked), {}};

    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Open;
        owner_ = *owner;
        prompt_ = *prompt;
        opened_ = now_locked();
        ++shown_;
    }
    auto shown = gio::call_sync(bus.get(), *owner, *prompt, std::string(kPromptInterface), "Prompt",
                                gio::Variant::tuple({gio::Variant::string("")}), "()", kCallTimeoutMs);
    if (shown) return UnlockOutcome{};
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Open && prompt_ == *prompt) back_off_locked();
    }
    return UnlockOutcome{{}, shown.error().chain_text()};
}

void UnlockPrompt::back_off_locked() {
    phase_ = Phase::BackOff;
    until_ = now_locked() + kBackOff;
    changes_ = ChangeWatch::instance().count();
    owner_.clear();
    prompt_.clear();
}

void UnlockPrompt::finish(const std::string& owner, const std::string& prompt, bool dismissed) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Open || prompt != prompt_ || owner != owner_) return;
    if (dismissed) {
        back_off_locked();
        return;
    }
    phase_ = Phase::Idle;
    owner_.clear();
    prompt_.clear();
}

// A service that goes away never answers its prompt; its successor is asked
// afresh.
void UnlockPrompt::owner_changed() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Open) return;
    phase_ = Phase::Idle;
    owner_.clear();
    prompt_.clear();
}

std::uint64_t UnlockPrompt::prompts_shown() {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool UnlockPrompt::prompt_open() {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Open;
}

void UnlockPrompt::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

}  // namespace zelmorant::secret
