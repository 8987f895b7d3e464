// Key store over the Secret Service (libsecret), the desktop key store here.
#include <glib.h>
#include <libsecret/secret.h>

#include <string>

#include "common/text.hpp"
#include "credentials/key_store.hpp"

namespace zelmorant::credentials {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.zelmorant.station.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Owns a GError.
struct GErrorPtr {
    GError* e = nullptr;
    ~GErrorPtr() {
        if (e) g_error_free(e);
    }
    std::string text() const { return e && e->message ? e->message : "secret service call failed"; }
};

Error not_found() {
    return store_error("no matching entry found in secure storage", StoreFailure::NotFound);
}

class SecretServiceStore final : public KeyStore {
public:
    Status make_handle(std::string_view service, std::string_view account) override {
        // Attribute values must be UTF-8 text without NUL.
        if (!text::is_valid_utf8(service) || !text::is_valid_utf8(account) ||
            service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos)
            return fail(store_error("invalid key store entry name"));
        return {};
    }

    Result<std::string> read(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GErrorPtr err;
        gchar* value =
            secret_password_lookup_sync(schema(), nullptr, &err.e, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (err.e) return fail(store_error(err.text()));
        if (!value) return fail(not_found());
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        std::string s(service), a(account), v(value);
        std::string label = "Zelmorant Station (" + a + ")";
        GErrorPtr err;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                                 &err.e, "service", s.c_str(), "account", a.c_str(), nullptr);
        // Wipe our copy of the secret.
        std::fill(v.begin(), v.end(), '\0');
        if (!ok || err.e) return fail(store_error(err.text()));
        return {};
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GErrorPtr err;
        gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &err.e, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (err.e) return fail(store_error(err.text()));
        if (!removed) return fail(not_found());
        return {};
    }
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace zelmorant::credentials
