// Key store over the Secret Service, the desktop key store here.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "credentials/key_store.hpp"
#include "credentials/keyring_dialog.hpp"
#include "lib/secret/change_watch.hpp"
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

// Searches of one read while the service keeps reporting changes.
constexpr int kSearches = 4;

Error not_found() {
    return store_error("no matching entry found in secure storage", StoreFailure::NotFound);
}

// The store's error for a failed service call.
Error service_error(const Error& error) {
    if (secret::is_locked(error)) return locked_error(error.chain_text());
    return store_error(error.chain_text());
}

// A failure when a matching item is locked (or the search fails).
Status locked_match(const secret::Attributes& match) {
    auto paths = secret::search_items(schema(), match);
    if (!paths) return fail(service_error(paths.error()));
    if (!paths->locked.empty()) return fail(locked_error());
    return {};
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

    // The item is read over the reader's kept session: libsecret's own
    // secret retrieval keeps about a kilobyte of every reply, and the
    // station reads a key on every cloud call. A locked item is asked to be
    // unlocked, which may show the desktop's dialog; the read does not wait
    // for its answer and fails as locked meanwhile (see KeyringDialog).
    // Absence is only the service's answer that no item matches. A secret
    // that arrives after the service reported a change may be another
    // item's (moved to another account meanwhile): the read searches again.
    Result<std::string> read(std::string_view service, std::string_view account) override {
        const std::string entry = std::string(service) + '\n' + std::string(account);
        if (auto known = remembered(entry)) {
            if (auto text = read_known(*known)) return std::move(*text);
            forget(entry);
        }
        for (int search = 0; search < kSearches; ++search) {
            const std::uint64_t before = watch_.count();
            auto paths = secret::search_items(schema(), attributes(service, account));
            if (!paths) return fail(service_error(paths.error()));
            if (paths->unlocked.empty()) {
                if (paths->locked.empty()) return fail(not_found());
                auto outcome = KeyringDialog::instance().unlock(paths->locked);
                if (!outcome) return fail(service_error(outcome.error()));
                if (outcome->ready.empty()) return fail(locked_error(std::move(outcome->failure)));
                paths->unlocked = std::move(outcome->ready);
            }
            const std::string path = paths->unlocked.front();
            auto secret = reader_.read(path);
            // An item deleted, moved or locked since the search: search again.
            if (watch_.count() != before) continue;
            if (!secret) return fail(service_error(secret.error()));
            // The service leaves out a locked item.
            if (!*secret) return fail(locked_error("secret service handed no secret over"));
            auto text = secret::password_of(**secret);
            if (!text) return fail(store_error(text.error().message()));
            remember(entry, KnownItem{path, before});
            return text;
        }
        return fail(store_error("secret service kept changing during the read"));
    }

    // The item is replaced where it lies; a locked match (hidden by a
    // keyring read from disk) is asked to be unlocked first, so that the
    // write can neither add a second item beside it nor replace it unseen.
    // libsecret's store would show the desktop's dialog and wait for its
    // answer, on a locked collection (unlock) as where there is no keyring
    // yet (a new keyring): either is asked for as a read's locked item is,
    // and the write fails as locked meanwhile.
    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        const auto match = attributes(service, account);
        auto paths = unlocked_matches(match);
        if (!paths) return fail(paths.error());
        std::string collection;
        if (!paths->unlocked.empty()) {
            collection = secret::collection_of(paths->unlocked.front());
        } else if (auto ready = ready_default_collection(); !ready) {
            return fail(ready.error());
        } else {
            collection = std::move(*ready);
        }
        const std::string label = "Zelmorant Station (" + std::string(account) + ")";
        if (auto ok = secret::store_password(schema(), match, collection, label, value); !ok)
            return fail(service_error(ok.error()));
        return {};
    }

    // libsecret's clear skips locked items as if there were none: a locked
    // match is asked to be unlocked first (the delete fails as locked
    // meanwhile), and looked for again when nothing was removed.
    Status remove(std::string_view service, std::string_view account) override {
        const auto match = attributes(service, account);
        if (auto paths = unlocked_matches(match); !paths) return fail(paths.error());
        auto removed = secret::clear_passwords(schema(), match);
        if (!removed) return fail(service_error(removed.error()));
        if (*removed) return {};
        if (auto locked = locked_match(match); !locked) return locked;
        return fail(not_found());
    }

private:
    // The matching items, once none of them is locked: locked ones are asked
    // to be unlocked, and the call fails as locked unless the service
    // unlocked them at once.
    static Result<secret::ItemPaths> unlocked_matches(const secret::Attributes& match) {
        auto paths = secret::search_items(schema(), match);
        if (!paths) return fail(service_error(paths.error()));
        if (paths->locked.empty()) return paths;
        auto outcome = KeyringDialog::instance().unlock(paths->locked);
        if (!outcome) return fail(service_error(outcome.error()));
        if (outcome->ready.empty()) return fail(locked_error(std::move(outcome->failure)));
        paths = secret::search_items(schema(), match);
        if (!paths) return fail(service_error(paths.error()));
        if (!paths->locked.empty()) return fail(locked_error());
        return paths;
    }

    // The default collection, unlocked, for a new item; asks for a new
    // keyring where there is none yet, or for the locked one's password.
    static Result<std::string> ready_default_collection() {
        auto collection = secret::default_collection();
        if (!collection) return fail(service_error(collection.error()));
        if (!*collection) {
            auto outcome = KeyringDialog::instance().create_default();
            if (!outcome) return fail(service_error(outcome.error()));
            if (outcome->ready.empty()) return fail(locked_error(std::move(outcome->failure)));
            return outcome->ready.front();
        }
        auto locked = secret::collection_locked(**collection);
        if (!locked) return fail(service_error(locked.error()));
        if (*locked) {
            auto outcome = KeyringDialog::instance().unlock({**collection});
            if (!outcome) return fail(service_error(outcome.error()));
            if (outcome->ready.empty()) return fail(locked_error(std::move(outcome->failure)));
        }
        return std::move(**collection);
    }

    // Where an entry's item was found, and the service's change count
    // before that search.
    struct KnownItem {
        std::string path;
        std::uint64_t changes = 0;
    };

    // A read takes two calls of the service (search, then the secret) and
    // the station reads a key for every cloud call: the item found is
    // remembered, and its secret asked for directly while the service has
    // reported no change since the search that found it, checked again once
    // the secret arrived. Anything else (a change, a locked or missing item,
    // a failure) searches again.
    std::optional<KnownItem> remembered(const std::string& entry) {
        if (!watch_.active()) return std::nullopt;
        std::lock_guard lock(known_mutex_);
        auto found = known_.find(entry);
        if (found == known_.end()) return std::nullopt;
        if (found->second.changes != watch_.count()) {
            known_.clear();  // every entry was found before the change
            return std::nullopt;
        }
        return found->second;
    }

    std::optional<std::string> read_known(const KnownItem& known) {
        auto secret = reader_.read(known.path);
        if (!secret || !*secret || watch_.count() != known.changes) return std::nullopt;
        auto text = secret::password_of(**secret);
        if (!text) return std::nullopt;
        return std::move(*text);
    }

    void remember(const std::string& entry, KnownItem known) {
        if (!watch_.active()) return;
        std::lock_guard lock(known_mutex_);
        known_.insert_or_assign(entry, std::move(known));
    }

    void forget(const std::string& entry) {
        std::lock_guard lock(known_mutex_);
        known_.erase(entry);
    }

    secret::SecretReader reader_;
    secret::ChangeWatch& watch_ = secret::ChangeWatch::instance();
    std::mutex known_mutex_;
    std::map<std::string, KnownItem> known_;
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace zelmorant::credentials
