#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"

namespace zelmorant {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<tl::expected<T, Error>> : std::true_type {};

// A value behind a mutex whose only access is a synchronous callable, so the
// lock can never be held across a suspension point. A callable that throws
// marks the lock broken for good: that call and every later one fail with
// `broken_text` (by default "database unavailable") without touching the value.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) under the lock. A callable that returns Result<X> gives
    // Result<X>; any other return type R gives Result<R>.
    template <class F>
    auto with(F&& fn) {
        using R = std::invoke_result_t<F, T&>;
        using Out = std::conditional_t<is_result<R>::value, R, Result<R>>;
        std::lock_guard lock(mutex_);
        if (broken_) return Out(tl::unexpected<Error>(Error(broken_text_)));
        try {
            if constexpr (std::is_void_v<R>) {
                fn(value_);
                return Out();
            } else {
                return Out(fn(value_));
            }
        } catch (...) {
            // Logged once: every later call fails without touching the value.
            log::error("zelmorant_station_lib::guarded", "shared state broken by an exception",
                       {{"state", broken_text_}, {"error", describe_exception(std::current_exception())}});
            broken_ = true;
            return Out(tl::unexpected<Error>(Error(broken_text_)));
        }
    }

    bool broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

    void set_broken_text(std::string text) { broken_text_ = std::move(text); }

private:
    mutable std::mutex mutex_;
    T value_;
    bool broken_ = false;
    std::string broken_text_ = "database unavailable";
};

}  // namespace zelmorant
