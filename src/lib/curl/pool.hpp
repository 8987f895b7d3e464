#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "lib/curl/easy.hpp"
#include "lib/curl/share.hpp"

namespace zelmorant::curl {

// Easy handles of one Settings, kept between transfers so that their open
// connections serve the next ones; every handle shares one TLS session and
// name cache. perform() may be called from any number of threads: each
// transfer takes an idle handle or makes a new one.
class Pool {
public:
    // Keeps at most `max_idle` handles while they are not in use.
    static Result<std::shared_ptr<Pool>> create(Settings settings, std::size_t max_idle);

    Result<Response> perform(const Request& request);

    const Settings& settings() const { return settings_; }
    std::size_t idle_count() const;

private:
    Pool(Settings settings, std::shared_ptr<Share> share, std::size_t max_idle)
        : settings_(std::move(settings)), share_(std::move(share)), max_idle_(max_idle) {}

    const Settings settings_;
    const std::shared_ptr<Share> share_;
    const std::size_t max_idle_;
    mutable std::mutex mutex_;
    std::vector<Easy> idle_;
};

}  // namespace zelmorant::curl
