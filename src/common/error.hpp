#pragma once

#include <any>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace zelmorant {

// An error value: a chain of context messages, innermost first. Its display
// text is the outermost message. It may carry one typed payload (for example a
// transport error) that stays reachable under any added context.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <class Payload>
    static Error with_payload(std::string message, Payload payload) {
        Error e(std::move(message));
        e.payload_ = std::make_shared<std::any>(std::move(payload));
        return e;
    }

    // Adds an outer message; the previous messages become its causes.
    Error context(std::string message) && {
        chain_.push_back(std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& {
        Error copy = *this;
        copy.chain_.push_back(std::move(message));
        return copy;
    }

    // The outermost message.
    const std::string& message() const;
    // All messages, outermost first, joined with ": ".
    std::string chain_text() const;
    // Messages innermost first.
    const std::vector<std::string>& chain() const { return chain_; }

    template <class Payload>
    const Payload* payload() const {
        return payload_ ? std::any_cast<Payload>(payload_.get()) : nullptr;
    }

private:
    std::vector<std::string> chain_;
    std::shared_ptr<std::any> payload_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

// Adds a context message to the error of a failed result.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
    if (!r) return tl::unexpected<Error>(std::move(r.error()).context(std::move(message)));
    return r;
}

// The text of a caught exception: its what(), or "unknown exception".
std::string describe_exception(const std::exception_ptr& error);

// The system's text for an errno value, as strerror gives it, but safe to
// call from any thread.
std::string describe_errno(int code);

}  // namespace zelmorant
