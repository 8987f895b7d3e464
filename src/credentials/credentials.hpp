#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "credentials/key_store.hpp"
#include "credentials/key_store_worker.hpp"

namespace zelmorant::credentials {

// The process-wide key store (the Secret Service unless replaced, e.g. by a
// test's MemoryKeyStore).
void install_store(std::shared_ptr<KeyStore> store);
std::shared_ptr<KeyStore> store();

// The bound of one key-store call made through the asynchronous forms.
inline constexpr std::chrono::seconds kCallLimit{10};

// The key-store operations, each run on the key-store worker within the call
// limit, so no runtime or GUI thread ever waits on the store. A call past
// the limit is abandoned (or, still queued, dropped) and fails as a store
// failure of its operation (its context and the rate-limited warning).
//
// The value, or nullopt when the store answered that it has no entry (a
// locked entry is a failure).
runtime::Task<Result<std::optional<std::string>>> get_optional(std::string account);
// The value; an absent entry is an error.
runtime::Task<Result<std::string>> get(std::string account);
runtime::Task<Status> set(std::string account, std::string value);
// Whether the account has an entry, as get_optional tells it; the value read
// is wiped at once.
runtime::Task<Result<bool>> has_entry(std::string account);
// Removes the entry; a missing entry is an error.
runtime::Task<Status> delete_(std::string account);

// How long a call a person asked for waits for the keyring's dialog to be
// answered: enough to choose and type a new keyring's password twice, or to
// fetch the one of a locked keyring; short enough that a dialog left alone
// gives the page its answer while the person is still there.
inline constexpr std::chrono::minutes kDialogWait{3};

// The link start's forms of get_optional and set: a person asked for the
// call (a click on the page), so it may raise the keyring's dialog even
// during the back-off after a cancel (never a second one beside an open
// one). When the call fails as locked while a dialog is open, it waits for
// that dialog's answer, up to kDialogWait, holding neither the key-store
// worker nor any thread; answered, the call runs once more. Cancelled, or
// not answered in time, the call's own failure is returned.
runtime::Task<Result<std::optional<std::string>>> get_optional_in_person(std::string account);
runtime::Task<Status> set_in_person(std::string account, std::string value);
// has_entry as a person's call (the identity reset's presence reads), by the
// same rules.
runtime::Task<Result<bool>> has_entry_in_person(std::string account);

// The same operations, blocking, calling the store on this thread: for jobs
// run through `bounded` or `bounded_blocking` (and tests); they have no
// bound of their own.
Result<std::optional<std::string>> get_optional_blocking(std::string_view account);
Result<std::string> get_blocking(std::string_view account);
Status set_blocking(std::string_view account, std::string_view value);
Result<bool> has_entry_blocking(std::string_view account);
Status delete_blocking(std::string_view account);

// Which operation a bounded job stands for: the context and warning word of
// its failure.
enum class Operation { ReadOptional, Read, Write, Delete };
// The failure of `operation` when the store did not answer in time or the
// job threw (`what`); raises the warning.
Error call_failure(Operation operation, std::string what);

// The current call limit; set_call_limit replaces it (tests).
std::chrono::steady_clock::duration call_limit();
void set_call_limit(std::chrono::steady_clock::duration limit);

// The blocking form of `bounded`, for a blocking worker that must not wait
// past the call limit either (the identity reset, which holds the database
// lock meanwhile): the job runs on the key-store worker, abandoned when late.
template <class T, class F>
Result<T> bounded_blocking(Operation operation, F job) {
    try {
        auto done = run_on_worker_blocking(KeyStoreWorker::Clock::now() + call_limit(), std::move(job));
        if (!done) return fail(call_failure(operation, "key store did not answer in time"));
        return std::move(*done);
    } catch (...) {
        return fail(call_failure(operation, describe_exception(std::current_exception())));
    }
}

// Runs `job` (which uses the blocking forms and returns Result<T>) on the
// key-store worker within the call limit, counted from now: a call that waits
// in the worker's queue past it is dropped unrun. Past the limit, or when the
// job throws, the failure of `operation`.
template <class T, class F>
runtime::Task<Result<T>> bounded(Operation operation, F job) {
    std::optional<Result<T>> done;
    std::string escaped;
    try {
        done = co_await run_on_worker(KeyStoreWorker::Clock::now() + call_limit(), std::move(job));
        if (!done) escaped = "key store did not answer in time";
    } catch (...) {
        escaped = describe_exception(std::current_exception());
    }
    if (!escaped.empty()) co_return fail(call_failure(operation, std::move(escaped)));
    co_return std::move(*done);
}

// The rate-limited key-store warning (one per 60 s across the process, the
// first failure after start always warns).
void warn_limited(std::string_view operation);
// `now_seconds`: a monotonic reading in whole seconds, above 0.
void warn_limited(std::string_view operation, std::uint64_t now_seconds);
// Resets the process-wide warning time (tests).
void reset_warning_time();

}  // namespace zelmorant::credentials
