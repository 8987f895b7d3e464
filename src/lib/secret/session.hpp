#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "lib/gio/connection.hpp"
#include "lib/gio/gobject_ptr.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::secret {

// The Secret Service's transfer algorithm used: a Diffie-Hellman exchange
// in the 1024-bit MODP group, HKDF-SHA-256 of the shared secret to a 16-byte
// key, each secret in AES-128-CBC with PKCS#7 padding.
inline constexpr std::string_view kTransferAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// A secret as the service handed it over, decrypted.
struct Secret {
    openssl::SecureBytes value;
    std::string content_type;
};

// One session of encrypted transfer with the Secret Service, opened on the
// process's shared connection to the session bus. It lives on the service
// process that opened it (calls go to that process's unique bus name, never
// to a successor) until it is closed or that process ends. Its key is wiped
// when it is dropped. Calls from any thread.
class Session {
public:
    static Result<std::unique_ptr<Session>> open();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The session's object path on the service.
    const std::string& path() const { return path_; }

    // The secret of the item at `item_path`; nullopt when the service hands
    // none over (the item is gone or locked).
    Result<std::optional<Secret>> get_secret(std::string_view item_path) const;

    // Asks the service to close the session, without waiting for it.
    void close() const;

private:
    Session(gio::GObjectPtr<GDBusConnection> connection, std::string owner, std::string path, openssl::SecureBytes key);

    gio::GObjectPtr<GDBusConnection> connection_;
    std::string owner_;
    std::string path_;
    openssl::SecureBytes key_;
};

// The unique bus name of the process that owns the service's name now.
Result<std::string> service_owner(GDBusConnection* connection);

// The secret as text, as libsecret's password calls take it: valid UTF-8
// without NUL, of the content type "text/plain" or of none (as older services
// hand them over); any other secret fails.
Result<std::string> password_of(const Secret& secret);

// Whether a failure of `get_secret` may pass with a new session: the service
// no longer knows the session (it was closed, or its process ended), or the
// secret did not decrypt under the session's key.
bool session_lost(const Error& error);

}  // namespace zelmorant::secret
