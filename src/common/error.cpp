#include "common/error.hpp"

namespace zelmorant {

const std::string& Error::message() const {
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

std::string describe_exception(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "unknown exception";
}

}  // namespace zelmorant
