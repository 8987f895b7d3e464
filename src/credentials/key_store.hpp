#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zelmorant::credentials {

inline constexpr std::string_view kService = "com.zelmorant.station";

// What a key-store call reports besides a value. Locked: the entry or its
// collection is locked (also when an unlock prompt was dismissed or not
// allowed); a failure, never absence.
enum class StoreFailure { NotFound, Locked, Other };
struct StoreError {
    StoreFailure kind = StoreFailure::Other;
};

// Error of a key-store call; NotFound is told apart by its payload.
Error store_error(std::string message, StoreFailure kind = StoreFailure::Other);
bool is_not_found(const Error& error);
// The store's error for a locked entry or collection: "secure store locked",
// over the service's own text when there is one.
Error locked_error(std::string cause = {});
bool is_locked(const Error& error);

// A desktop key store addressed by service and account; values are text.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // Checks that an entry handle can be made for the pair.
    virtual Status make_handle(std::string_view service, std::string_view account) = 0;
    // The value; a NotFound error only when the store answered that no entry
    // matches (a locked entry is a Locked failure).
    virtual Result<std::string> read(std::string_view service, std::string_view account) = 0;
    // Creates the entry or replaces its value.
    virtual Status write(std::string_view service, std::string_view account, std::string_view value) = 0;
    // Removes the entry; a NotFound error when there is none.
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// Secret Service (libsecret) store: items with the attributes "service" and
// "account".
std::shared_ptr<KeyStore> make_secret_service_store();

// In-memory store, for tests; failures can be injected.
class MemoryKeyStore final : public KeyStore {
public:
    Status make_handle(std::string_view service, std::string_view account) override;
    Result<std::string> read(std::string_view service, std::string_view account) override;
    Status write(std::string_view service, std::string_view account, std::string_view value) override;
    Status remove(std::string_view service, std::string_view account) override;

    // Every later call fails with this text (nullopt: no failure).
    void fail_with(std::optional<std::string> message);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
    std::optional<std::string> failure_;
};

}  // namespace zelmorant::credentials
