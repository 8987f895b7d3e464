/*
 * Builds and classifies the key-store errors, and keeps entries in a map guarded by one mutex.
 * Callers tell absence and locking apart by the payload's kind, not by the message text. Each
 * store operation looks at the injected failure before the map, so a failing call changes no
 * entry.
 */
#include "credentials/key_store.hpp"

namespace zelmorant::credentials {

Error store_error(std::string message, StoreFailure kind) {
    return Error::with_payload(std::move(message), StoreError{kind});
}

bool is_not_found(const Error& error) {
    // An error that carries no StoreError gives null here, and so counts as neither missing nor
    // locked.
    const auto* p = error.payload<StoreError>();
    return p && p->kind == StoreFailure::NotFound;
}

Error locked_error(std::string cause) {
    if (cause.empty()) return store_error("secure store locked", StoreFailure::Locked);
    return store_error(std::move(cause), StoreFailure::Locked).context("secure store locked");
}

bool is_locked(const Error& error) {
    const auto* p = error.payload<StoreError>();
    return p && p->kind == StoreFailure::Locked;
}

Status MemoryKeyStore::make_handle(std::string_view, std::string_view) {
    std::lock_guard lock(mutex_);
    // The kind defaults to Other, so an injected failure never reads as NotFound, even for an
    // absent pair.
    if (failure_) return fail(store_error(*failure_));
    return {};
}

Result<std::string> MemoryKeyStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(store_error(*failure_));
    auto it = entries_.find(std::pair{std::string(service), std::string(account)});
    if (it == entries_.end())
        return fail(store_error("no matching entry found in secure storage", StoreFailure::NotFound));
    return it->second;
}

Status MemoryKeyStore::write(std::string_view service, std::string_view account, std::string_view value) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(store_error(*failure_));
    // Writing the same pair twice keeps one entry with the second value, so size() stays at 1.
    entries_[{std::string(service), std::string(account)}] = std::string(value);
    return {};
}

Status MemoryKeyStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(store_error(*failure_));
    // Keys are unique, so this is 0 or 1; a second removal reports NotFound.
    auto n = entries_.erase(std::pair{std::string(service), std::string(account)});
    if (n == 0) return fail(store_error("no matching entry found in secure storage", StoreFailure::NotFound));
    return {};
}

void MemoryKeyStore::fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    // An empty text still makes calls fail; only nullopt ends the failure, and the entries kept
    // meanwhile are readable again.
    failure_ = std::move(message);
}

std::size_t MemoryKeyStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace zelmorant::credentials
