/*
 * Reads, writes and deletes secrets in one process-wide key store. The blocking functions do the
 * work on the calling thread, while the asynchronous ones wrap them in jobs that run through
 * `bounded`. The in-person forms add one more run after a keyring dialog has been answered. The
 * store pointer is guarded by a mutex, whereas the call limit and the time of the last warning are
 * atomics. Errors that pass through `failed` gain a context and may raise the rate-limited
 * warning.
 */
#include "credentials/credentials.hpp"

#include <atomic>
#include <mutex>

#include "common/log.hpp"
#include "common/time.hpp"
#include "credentials/keyring_dialog.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::credentials {
namespace {

constexpr std::string_view kTarget = "zelmorant_station_lib::credentials";

std::atomic<std::uint64_t> g_last_warning{0};
std::atomic<std::chrono::steady_clock::rep> g_call_limit{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCallLimit).count()};

// Function-local statics are built on first use, so the store can be used even while other units'
// globals are being initialised.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<KeyStore>& store_slot() {
    static std::shared_ptr<KeyStore> s;
    return s;
}

// `context` goes into the returned error, while `operation` is only the word logged with the
// warning.
Error failed(Error e, const char* context, std::string_view operation) {
    warn_limited(operation);
    return std::move(e).context(context);
}

}  // namespace

void install_store(std::shared_ptr<KeyStore> s) {
    std::lock_guard lock(store_mutex());
    store_slot() = std::move(s);
}

std::shared_ptr<KeyStore> store() {
    std::lock_guard lock(store_mutex());
    // Created on first use under the lock, so that callers arriving together share one store.
    // Installing null makes the next call build the default again. The shared pointer returned
    // keeps a store alive for a call in progress when another replaces it.
    if (!store_slot()) store_slot() = make_secret_service_store();
    return store_slot();
}

Result<std::optional<std::string>> get_optional_blocking(std::string_view account) {
    auto ks = store();
    if (auto h = ks->make_handle(kService, account); !h) return fail(h.error());
    auto v = ks->read(kService, account);
    if (v) return std::optional<std::string>(std::move(*v));
    // A missing entry is a normal answer here: success with an empty optional, and no warning.
    // get_blocking treats the same answer as a failure.
    if (is_not_found(v.error())) return std::optional<std::string>{};
    return fail(failed(std::move(v.error()), "secure store read failed", "read_optional"));
}

Result<std::string> get_blocking(std::string_view account) {
    auto ks = store();
    if (auto h = ks->make_handle(kService, account); !h)
        return fail(failed(std::move(h.error()), "secure store read failed", "read"));
    auto v = ks->read(kService, account);
    if (!v) return fail(failed(std::move(v.error()), "secure store read failed", "read"));
    return v;
}

Result<bool> has_entry_blocking(std::string_view account) {
    auto value = get_optional_blocking(account);
    // Passed on unchanged, so that a failed read is not given its context or warned about twice.
    if (!value) return fail(std::move(value.error()));
    if (!*value) return false;
    // The secret is only needed to prove that the entry exists. It is wiped before the string's
    // memory is released, since freeing alone would leave the bytes behind.
    openssl::cleanse(**value);
    return true;
}

Status set_blocking(std::string_view account, std::string_view value) {
    auto ks = store();
    if (auto h = ks->make_handle(kService, account); !h)
        return fail(failed(std::move(h.error()), "secure store write failed", "write"));
    if (auto w = ks->write(kService, account, value); !w)
        return fail(failed(std::move(w.error()), "secure store write failed", "write"));
    return {};
}

Status delete_blocking(std::string_view account) {
    auto ks = store();
    if (auto h = ks->make_handle(kService, account); !h)
        return fail(failed(std::move(h.error()), "secure store delete failed", "delete"));
    if (auto d = ks->remove(kService, account); !d)
        return fail(failed(std::move(d.error()), "secure store delete failed", "delete"));
    return {};
}

Error call_failure(Operation operation, std::string what) {
    switch (operation) {
        case Operation::ReadOptional:
            return failed(store_error(std::move(what)), "secure store read failed", "read_optional");
        case Operation::Read:
            return failed(store_error(std::move(what)), "secure store read failed", "read");
        case Operation::Write:
            return failed(store_error(std::move(what)), "secure store write failed", "write");
        case Operation::Delete:
            break;
    }
    // Delete leaves the switch to end here, so the function returns an error on every path.
    return failed(store_error(std::move(what)), "secure store delete failed", "delete");
}

std::chrono::steady_clock::duration call_limit() {
    return std::chrono::steady_clock::duration(g_call_limit.load());
}

void set_call_limit(std::chrono::steady_clock::duration limit) {
    // Takes effect for calls started afterwards; those under way have already worked out their
    // deadline.
    g_call_limit.store(limit.count());
}

// Each worker owns a copy of its account and value.
runtime::Task<Result<std::optional<std::string>>> get_optional(std::string account) {
    co_return co_await bounded<std::optional<std::string>>(
        Operation::ReadOptional, [account = std::move(account)] { return get_optional_blocking(account); });
}

runtime::Task<Result<std::string>> get(std::string account) {
    co_return co_await bounded<std::string>(Operation::Read,
                                            [account = std::move(account)] { return get_blocking(account); });
}

runtime::Task<Result<bool>> has_entry(std::string account) {
    // Runs as ReadOptional because the presence check is an optional read underneath, so a timeout
    // carries the same context and warning word.
    co_return co_await bounded<bool>(Operation::ReadOptional,
                                     [account = std::move(account)] { return has_entry_blocking(account); });
}

runtime::Task<Status> set(std::string account, std::string value) {
    co_return co_await bounded<void>(Operation::Write, [account = std::move(account), value = std::move(value)] {
        return set_blocking(account, value);
    });
}

runtime::Task<Status> delete_(std::string account) {
    co_return co_await bounded<void>(Operation::Delete,
                                     [account = std::move(account)] { return delete_blocking(account); });
}

namespace {

// Whether keyring dialog `number` is (or was) answered, waiting for it up to
// the dialog wait; on no thread meanwhile.
runtime::Task<bool> dialog_answered(std::uint64_t number) {
    auto start = [number](std::function<void(std::exception_ptr, std::optional<bool>)> finish) {
        KeyringDialog::instance().when_ended(
            number, [finish = std::move(finish)](bool answered) { finish(nullptr, answered); });
    };
    auto waiting = runtime::complete_by<bool>(std::chrono::steady_clock::now() + kDialogWait, std::move(start));
    auto answered = co_await std::move(waiting);
    // No result by the deadline counts as not answered, the same as a cancelled dialog.
    co_return answered.value_or(false);
}

// `job` as a person's call: see get_optional_in_person. The job tells which
// dialog its call raised or found open, so that one that ended before the
// job returned is still waited for (at once) and its answer seen.
template <class T, class F>
runtime::Task<Result<T>> in_person(Operation operation, F job) {
    // Shared, not a local variable: an abandoned job can still be running on the worker after this
    // coroutine has finished, and it writes here. Atomic because the worker writes what the
    // coroutine reads.
    auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto asked = [job = std::move(job), seen] {
        // Must be alive while the job runs, and is asked for the dialog afterwards, before it goes
        // out of scope.
        const AskedByPerson person;
        auto result = job();
        seen->store(person.dialog());
        return result;
    };
    // Passed as a copy, since the job may be needed again below; both copies share `seen`.
    auto first = co_await bounded<T>(operation, asked);
    // Only a locked keyring can be helped by a dialog; success and other failures return at once.
    if (first || !is_locked(first.error())) co_return first;
    std::uint64_t number = seen->load();
    // 0 means that the call itself saw no dialog, so one that is open now is used instead, if
    // there is one.
    if (number == 0) number = KeyringDialog::instance().open_dialog().value_or(0);
    if (number == 0 || !co_await dialog_answered(number)) co_return first;
    // The second result is final, even if it is locked again, so a person is never kept in a loop
    // of dialogs. This run gets a full call limit of its own, as the wait for the dialog doesn't
    // count.
    co_return co_await bounded<T>(operation, asked);
}

}  // namespace

runtime::Task<Result<std::optional<std::string>>> get_optional_in_person(std::string account) {
    co_return co_await in_person<std::optional<std::string>>(
        Operation::ReadOptional, [account = std::move(account)] { return get_optional_blocking(account); });
}

runtime::Task<Status> set_in_person(std::string account, std::string value) {
    // The job passes its captures on without moving them out, because a second run needs the same
    // account and value.
    co_return co_await in_person<void>(Operation::Write, [account = std::move(account), value = std::move(value)] {
        return set_blocking(account, value);
    });
}

runtime::Task<Result<bool>> has_entry_in_person(std::string account) {
    co_return co_await in_person<bool>(Operation::ReadOptional,
                                       [account = std::move(account)] { return has_entry_blocking(account); });
}

// Seconds on the monotonic clock, so that a wall clock set back cannot
// silence the warning; never 0, which stands for "no warning yet".
void warn_limited(std::string_view operation) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(time::monotonic_now().time_since_epoch()).count();
    warn_limited(operation, static_cast<std::uint64_t>(secs < 0 ? 0 : secs) + 1);
}

void warn_limited(std::string_view operation, std::uint64_t now) {
    std::uint64_t last = g_last_warning.load();
    // A time not after the last one counts as no time passed; a plain unsigned subtraction would
    // wrap to a huge value and let the warning through. With a last warning at 100, a failure at
    // 159 is silent and one at 160 warns.
    std::uint64_t elapsed = now > last ? now - last : 0;
    if (last != 0 && elapsed < 60) return;
    // Threads that failed together may all have read the same `last`, but only one exchange
    // succeeds, so one warning is logged. The strong form doesn't fail spuriously, which would
    // lose the warning.
    if (!g_last_warning.compare_exchange_strong(last, now)) return;
    if (log::enabled(log::Level::Warn))
        log::warn(kTarget, "secure credential store operation failed", {{"operation", std::string(operation)}});
}

void reset_warning_time() {
    g_last_warning.store(0);
}

}  // namespace zelmorant::credentials
