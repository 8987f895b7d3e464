/*
 * Opens an encrypted session with the Secret Service and fetches secrets over it. Session::open
 * exchanges public values with the process that owns the service's name and derives an AES key
 * from the shared result; get_secret then asks that same process for an item under the session's
 * path and decrypts the answer with the key. Owner, path and key belong together, so a restarted
 * service needs a new Session. session_lost tells a caller which failures a new one may cure, and
 * password_of turns a fetched secret into text.
 */
#include "lib/secret/session.hpp"

#include <libsecret/secret.h>

#include "lib/gio/gio_error.hpp"
#include "lib/gio/variant.hpp"
#include "lib/openssl/aes_cbc.hpp"
#include "lib/openssl/hkdf.hpp"
#include "lib/openssl/modp1024.hpp"

namespace zelmorant::secret {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr std::size_t kKeySize = 16;

// The payload of a secret that did not decrypt.
struct Undecryptable {};

}  // namespace

// Resolves the well-known name to the unique name of the process behind it. Calls sent to the
// unique name fail once that process is gone, instead of reaching a successor that knows neither
// its sessions nor its prompts. GetNameOwner starts no service, so this fails when none is
// running.
Result<std::string> service_owner(GDBusConnection* connection) {
    auto reply = gio::call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", gio::Variant::adopt(g_variant_new("(s)", kServiceName)), "(s)");
    if (!reply) return fail(reply.error());
    auto owner = reply->child(0).as_string();
    if (!owner || owner->empty()) return fail("secret service has no owner");
    return *owner;
}

Session::Session(gio::GObjectPtr<GDBusConnection> connection, std::string owner, std::string path,
                 openssl::SecureBytes key)
    : connection_(std::move(connection)), owner_(std::move(owner)), path_(std::move(path)), key_(std::move(key)) {}

Result<std::unique_ptr<Session>> Session::open() {
    GError* error = nullptr;
    auto service = gio::GObjectPtr<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    if (!service) return fail(gio::take_error(error));
    // The proxy only lends its connection; the session needs a reference of its own because
    // `service` is released when open returns.
    auto connection = gio::GObjectPtr<GDBusConnection>::ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())));

    auto owner = service_owner(connection.get());
    if (!owner) return fail(std::move(owner.error()).context("secret service session not opened"));
    auto key = openssl::Modp1024PrivateKey::generate();
    if (!key) return fail(std::move(key.error()).context("secret service session not opened"));
    const auto& mine = key->public_value();
    const std::string algorithm(kTransferAlgorithm);
    auto reply = gio::call_sync(
        connection.get(), *owner, kServicePath, kServiceInterface, "OpenSession",
        gio::Variant::adopt(g_variant_new("(sv)", algorithm.c_str(),
                                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, mine.data(), mine.size(), 1))),
        "(vo)");
    if (!reply) return fail(std::move(reply.error()).context("secret service session not opened"));
    // Both directions carry the public value inside a variant ("v"), hence the unboxing before the
    // bytes are read.
    auto theirs = reply->child(0).unboxed().as_bytes();
    auto path = reply->child(1).as_string();
    if (!theirs || !path || path->empty() || *path == "/")
        return fail("secret service session not opened: unexpected reply");
    auto shared = key->shared_secret(*theirs);
    if (!shared) return fail(std::move(shared.error()).context("secret service session not opened"));
    // The service derives the same key from its side of the exchange; 16 bytes are the 128 bits
    // that aes128cbc_decrypt needs in get_secret.
    auto transfer_key = openssl::hkdf_sha256({}, *shared, {}, kKeySize);
    if (!transfer_key) return fail(std::move(transfer_key.error()).context("secret service session not opened"));
    return std::unique_ptr<Session>(
        new Session(std::move(connection), std::move(*owner), std::move(*path), std::move(*transfer_key)));
}

Result<std::optional<Secret>> Session::get_secret(std::string_view item_path) const {
    const std::string item(item_path);
    if (!g_variant_is_object_path(item.c_str())) return fail("invalid secret item path");
    // "^ao" reads the array up to its null entry, so the terminator is required.
    const char* items[] = {item.c_str(), nullptr};
    auto reply = gio::call_sync(connection_.get(), owner_, kServicePath, kServiceInterface, "GetSecrets",
                                gio::Variant::adopt(g_variant_new("(^aoo)", items, path_.c_str())), "(a{o(oayays)})");
    if (!reply) return fail(reply.error());
    auto entry = reply->child(0).lookup(item);
    // An item absent from the reply is not an error: the service leaves out what it cannot hand
    // over.
    if (!entry) return std::optional<Secret>{};
    auto session = entry->child(0).as_string();
    auto iv = entry->child(1).as_bytes();
    auto sealed = entry->child(2).as_bytes();
    auto content_type = entry->child(3).as_string();
    // key_ fits only secrets wrapped for path_, so another session's path is refused before
    // decryption.
    if (!session || *session != path_ || !iv || !sealed || !content_type)
        return fail("secret service sent a secret of another session");
    auto value = openssl::aes128cbc_decrypt(key_, *iv, *sealed);
    // The payload is what lets session_lost recognise this failure, which carries no D-Bus error.
    if (!value)
        return fail(Error::with_payload(value.error().message(), Undecryptable{})
                        .context("secret service sent a secret that does not decrypt"));
    return std::optional<Secret>(Secret{std::move(*value), std::move(*content_type)});
}

// Does not wait for an answer, so SecretReader::drop can call it under its lock; an error from a
// session already gone is ignored.
void Session::close() const {
    g_dbus_connection_call(connection_.get(), owner_.c_str(), path_.c_str(), "org.freedesktop.Secret.Session", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

Result<std::string> password_of(const Secret& secret) {
    const auto& bytes = secret.value;
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool text_type = secret.content_type == "text/plain" || secret.content_type.empty() ||
                           secret.content_type == "application/octet-stream";
    // The content type must match one of the three forms exactly. A zero byte is refused because
    // the text would end early as a C string; an empty secret passes as empty text.
    if (!text_type || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        text.find('\0') != std::string::npos) {
        // A std::string does not wipe its memory when freed, so the rejected copy is cleansed
        // here; a returned one is the caller's to cleanse.
        openssl::cleanse(text);
        return fail("secret is not text");
    }
    return text;
}

bool session_lost(const Error& error) {
    if (error.payload<Undecryptable>()) return true;
    const auto* gio = gio::gio_error(error);
    // An error answered by name over D-Bus counts as a lost session, whichever name it is, as the
    // caller retries only once. A timeout does not: the session may still be good, and a retry
    // would only wait again.
    return gio && !gio->dbus_name.empty() && !gio->timed_out();
}

}  // namespace zelmorant::secret
