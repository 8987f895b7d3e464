#pragma once

// Control of the fake Secret Service of tests/support/fake_secret_service.py
// through its own interface, on the test's session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "credentials/key_store.hpp"
#include "credentials/key_store_worker.hpp"

namespace zelmorant::testing::fake_secrets {

// A call of the fake's own interface; the reply, or null.
inline GVariant* control(const char* method, GVariant* args, const char* reply_type = nullptr) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/zelmorant/test", "org.zelmorant.Test.FakeSecrets", method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

inline void call(const char* method, GVariant* args = nullptr) {
    if (GVariant* reply = control(method, args)) g_variant_unref(reply);
}

// "locked" (the login collection locked, "other" unlocked) or "empty".
inline void reset(const char* layout) {
    call("Reset", g_variant_new("(s)", layout));
}

// "cancel", "accept", "never" or "fail".
inline void set_prompt_mode(const char* mode) {
    call("SetPromptMode", g_variant_new("(s)", mode));
}

// Ends the open dialogs: cancelled, or answered.
inline void complete_prompts(bool dismissed) {
    call("CompletePrompts", g_variant_new("(b)", dismissed));
}

// `signals`: which the fake sends, "both", "properties" (Locked property
// changed), "changed" (CollectionChanged) or "none".
inline void set_locked(const char* collection, bool locked, const char* signals = "both") {
    call("SetLockedWith", g_variant_new("(sbs)", collection, locked, signals));
}

// An item of the station's service, as the station writes it.
inline void add_item(const char* collection, std::string_view account, std::string_view value) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", std::string(credentials::kService).c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", std::string(account).c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.zelmorant.station.Credential");
    call("AddItem", g_variant_new("(sa{ss}s)", collection, &attributes, std::string(value).c_str()));
}

// The fake's counts: "unlock", "prompt", "create" and "dismiss" calls,
// dialogs "open" now and the most ever open at once ("max_open").
inline std::map<std::string, int> stats() {
    std::map<std::string, int> out;
    if (GVariant* reply = control("Stats", nullptr, "(a{si})")) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a{si})", &iter);
        const gchar* key = nullptr;
        gint32 value = 0;
        while (g_variant_iter_next(iter, "{&si}", &key, &value)) out[key] = value;
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    return out;
}

// Waits until the signals the fake sent so far were seen and the checks
// they queued on the key-store worker have run.
inline void settle() {
    (void)stats();
    (void)credentials::run_on_worker_blocking(credentials::KeyStoreWorker::Clock::now() + std::chrono::seconds(5),
                                              [] { return 0; });
}

// Waits up to 10 s for `ready`.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace zelmorant::testing::fake_secrets
