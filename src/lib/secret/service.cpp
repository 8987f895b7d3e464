// The item-path search is marked unstable by libsecret but kept since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include "lib/secret/service.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "lib/gio/connection.hpp"
#include "lib/gio/gio_error.hpp"
#include "lib/gio/gobject_ptr.hpp"
#include "lib/gio/variant.hpp"
#include "lib/openssl/secure_bytes.hpp"
#include "lib/secret/session.hpp"

namespace zelmorant::secret {
namespace {

constexpr std::size_t kMaxAttributes = 32;
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";

// The libsecret form of a schema; it points into `schema`. libsecret stores
// the schema's name with every item whatever the flags; the flag only keeps
// it out of searches (and so out of clears).
class NativeSchema {
public:
    explicit NativeSchema(const Schema& schema) {
        native_.name = schema.name.c_str();
        native_.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        for (std::size_t i = 0; i < schema.attributes.size() && i < kMaxAttributes; ++i)
            native_.attributes[i] = {schema.attributes[i].c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    const SecretSchema* get() const { return &native_; }

private:
    SecretSchema native_{};
};

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

// A table of the attributes; it points into `attributes`.
Table table_of(const Attributes& attributes) {
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

// The error of a failed call (and frees it); libsecret may fail without one.
Error failure(GError* error) {
    return error ? gio::take_error(error) : Error("secret service call failed");
}

struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

std::vector<std::string> paths_of(const Strv& strings) {
    std::vector<std::string> out;
    for (gchar** p = strings.get(); p && *p; ++p) out.emplace_back(*p);
    return out;
}

Status check(const Schema& schema) {
    if (schema.attributes.size() > kMaxAttributes) return fail("too many secret schema attributes");
    return {};
}

// libsecret keeps one service object for the process, with the session it
// opened for stores; that session dies with the service's process, and the
// object learns of a new owner only through a main loop. The owner of the
// service's name the kept object was last used with.
std::mutex owner_mutex;
std::string known_owner;

// Drops libsecret's kept service object (and its session) when the service's
// name has another owner than at the last call, or none: the next call makes
// a new one, sent to the name, which the bus may start the service for.
void follow_service_owner() {
    GError* err = nullptr;
    auto bus = gio::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (!bus) {
        g_clear_error(&err);
        return;
    }
    auto owner = service_owner(bus.get());
    std::string now = owner ? std::move(*owner) : std::string();
    std::lock_guard lock(owner_mutex);
    if (!now.empty() && now == known_owner) return;
    secret_service_disconnect();
    known_owner = std::move(now);
}

void drop_store_session() {
    secret_service_disconnect();
    std::lock_guard lock(owner_mutex);
    known_owner.clear();
}

Status store_once(const NativeSchema& native, const Table& table, const std::string& collection,
                  const std::string& label, const std::string& text) {
    GError* err = nullptr;
    const bool stored = secret_password_storev_sync(native.get(), table.get(), collection.c_str(), label.c_str(),
                                                    text.c_str(), nullptr, &err) != FALSE;
    if (!stored || err) return fail(failure(err));
    return {};
}

}  // namespace

Result<ItemPaths> search_items(const Schema& schema, const Attributes& attributes) {
    if (auto ok = check(schema); !ok) return fail(ok.error());
    follow_service_owner();
    GError* err = nullptr;
    auto service = gio::GObjectPtr<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err));
    if (!service) return fail(failure(err));
    const NativeSchema native(schema);
    const Table table = table_of(attributes);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = secret_service_search_for_dbus_paths_sync(service.get(), native.get(), table.get(), nullptr,
                                                                    &unlocked, &locked, &err) != FALSE;
    const Strv unlocked_paths(unlocked);
    const Strv locked_paths(locked);
    if (!searched) return fail(failure(err));
    return ItemPaths{paths_of(unlocked_paths), paths_of(locked_paths)};
}

Status store_password(const Schema& schema, const Attributes& attributes, std::string_view collection,
                      std::string_view label, std::string_view password) {
    if (auto ok = check(schema); !ok) return fail(ok.error());
    const NativeSchema native(schema);
    const Table table = table_of(attributes);
    const std::string collection_path =
        collection.empty() ? std::string(SECRET_COLLECTION_DEFAULT) : std::string(collection);
    const std::string label_text(label);
    std::string text(password);
    follow_service_owner();
    auto stored = store_once(native, table, collection_path, label_text, text);
    if (!stored && store_session_lost(stored.error())) {
        drop_store_session();
        follow_service_owner();
        stored = store_once(native, table, collection_path, label_text, text);
    }
    openssl::cleanse(text);
    return stored;
}

Result<bool> clear_passwords(const Schema& schema, const Attributes& attributes) {
    if (auto ok = check(schema); !ok) return fail(ok.error());
    const NativeSchema native(schema);
    const Table table = table_of(attributes);
    follow_service_owner();
    GError* err = nullptr;
    const bool removed = secret_password_clearv_sync(native.get(), table.get(), nullptr, &err) != FALSE;
    if (err) return fail(failure(err));
    return removed;
}

Result<std::optional<std::string>> default_collection() {
    GError* err = nullptr;
    auto bus = gio::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (!bus) return fail(failure(err));
    auto alias = gio::call_sync(bus.get(), kServiceName, kServicePath, kServiceInterface, "ReadAlias",
                                gio::Variant::tuple({gio::Variant::string("default")}), "(o)");
    if (!alias) return fail(alias.error());
    auto path = alias->child(0).as_string();
    if (!path) return fail("secret service sent an unexpected alias reply");
    if (*path == "/") return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*path));
}

Result<bool> collection_locked(const std::string& path) {
    if (!g_variant_is_object_path(path.c_str())) return fail("invalid secret collection path");
    GError* err = nullptr;
    auto bus = gio::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (!bus) return fail(failure(err));
    auto locked = gio::call_sync(
        bus.get(), kServiceName, path, "org.freedesktop.DBus.Properties", "Get",
        gio::Variant::tuple({gio::Variant::string(kCollectionInterface), gio::Variant::string("Locked")}), "(v)");
    if (!locked) return fail(locked.error());
    auto value = locked->child(0).unboxed().as_bool();
    if (!value) return fail("secret service sent an unexpected property reply");
    return *value;
}

std::string collection_of(std::string_view path) {
    // Items lie at <collection>/<id>; collections at .../collection/<name>.
    constexpr std::string_view kCollections = "/org/freedesktop/secrets/collection/";
    if (!path.starts_with(kCollections)) return std::string(path);
    const auto end = path.find('/', kCollections.size());
    return std::string(path.substr(0, end));
}

bool store_session_lost(const Error& error) {
    const auto* gio = gio::gio_error(error);
    if (!gio) return false;
    if (gio->is("org.freedesktop.Secret.Error.NoSession")) return true;
    // The service decrypts a secret under a session of its own by that path:
    // one another client opened since it restarted.
    const std::string text = error.chain_text();
    return text.find("session wrapping the secret does not exist") != std::string::npos ||
           text.find("secret was transferred or encrypted in an invalid way") != std::string::npos;
}

bool is_locked(const Error& error) {
    const auto* gio = gio::gio_error(error);
    if (!gio) return false;
    // libsecret reports a dismissed or failed unlock prompt as IS_LOCKED too.
    return (gio->domain == g_quark_to_string(SECRET_ERROR) && gio->code == SECRET_ERROR_IS_LOCKED) ||
           gio->is("org.freedesktop.Secret.Error.IsLocked") ||
           gio->is("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
}

}  // namespace zelmorant::secret
