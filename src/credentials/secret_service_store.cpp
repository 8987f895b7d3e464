// Key store over the Secret Service, the desktop key store here.
#include <string>

#include "common/text.hpp"
#include "credentials/key_store.hpp"
#include "lib/secret/secret_reader.hpp"
#include "lib/secret/service.hpp"

namespace zelmorant::credentials {
namespace {

const secret::Schema& schema() {
    static const secret::Schema s{"com.zelmorant.station.Credential", {"service", "account"}};
    return s;
}

secret::Attributes attributes(std::string_view service, std::string_view account) {
    return {{"service", std::string(service)}, {"account", std::string(account)}};
}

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

    // An unlocked item is read over the reader's kept session: libsecret's
    // own secret retrieval keeps about a kilobyte of every reply, and the
    // station reads a key on every cloud call. A locked item goes through
    // libsecret's lookup, which asks to unlock it.
    Result<std::string> read(std::string_view service, std::string_view account) override {
        const auto match = attributes(service, account);
        auto paths = secret::search_items(schema(), match);
        if (!paths) return fail(store_error(paths.error().chain_text()));
        if (!paths->unlocked.empty()) {
            auto secret = reader_.read(paths->unlocked.front());
            if (!secret) return fail(store_error(secret.error().chain_text()));
            if (!*secret) return fail(not_found());
            auto text = secret::password_of(**secret);
            if (!text) return fail(store_error(text.error().message()));
            return text;
        }
        if (paths->locked.empty()) return fail(not_found());
        auto value = secret::lookup_password(schema(), match);
        if (!value) return fail(store_error(value.error().chain_text()));
        if (!*value) return fail(not_found());
        return std::move(**value);
    }

    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        const std::string label = "Zelmorant Station (" + std::string(account) + ")";
        if (auto ok = secret::store_password(schema(), attributes(service, account), label, value); !ok)
            return fail(store_error(ok.error().chain_text()));
        return {};
    }

    Status remove(std::string_view service, std::string_view account) override {
        auto removed = secret::clear_passwords(schema(), attributes(service, account));
        if (!removed) return fail(store_error(removed.error().chain_text()));
        if (!*removed) return fail(not_found());
        return {};
    }

private:
    secret::SecretReader reader_;
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace zelmorant::credentials
