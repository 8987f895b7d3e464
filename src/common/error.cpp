/*
 * Builds the readable text of errors, from an Error's chain of messages, a caught exception or an
 * errno value.
 */
#include "common/error.hpp"

#include <cstring>

namespace zelmorant {

const std::string& Error::message() const {
    // Returned by reference, so an empty chain needs a string that outlives the call.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
}

std::string Error::chain_text() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

std::string describe_exception(const std::exception_ptr& error) {
    try {
        // A null pointer skips the rethrow and ends at the fallback text.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "unknown exception";
}

std::string describe_errno(int code) {
    char buffer[256];
    // The GNU form: the text is in buffer or in a static string.
    return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace zelmorant
