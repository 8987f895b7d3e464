#pragma once

#include <memory>

#include "common/error.hpp"

namespace zelmorant::curl {

// A libcurl share of TLS sessions and name lookups, locked for use by
// handles on several threads.
class Share {
public:
    static Result<std::shared_ptr<Share>> create();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    void* handle() const;  // the CURLSH, for Easy

private:
    struct State;
    explicit Share(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zelmorant::curl
