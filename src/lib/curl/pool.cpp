/*
 * Lends curl handles to transfers and takes them back, so that a later transfer can use a
 * connection left open. A transfer pops an idle handle or builds one from the same settings and
 * share, runs unlocked, then puts the handle back if there is room. The mutex guards only the idle
 * list, so transfers on different handles run in parallel.
 */
#include "lib/curl/pool.hpp"

#include <optional>

namespace zelmorant::curl {

Result<std::shared_ptr<Pool>> Pool::create(Settings settings, std::size_t max_idle) {
    auto share = Share::create();
    if (!share) return fail(share.error());
    // A first handle proves the settings before any request depends on them.
    auto first = Easy::create(settings, *share);
    if (!first) return fail(first.error());
    std::shared_ptr<Pool> pool(new Pool(std::move(settings), std::move(*share), max_idle));
    if (max_idle > 0) pool->idle_.push_back(std::move(*first));
    return pool;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

Result<Response> Pool::perform(const Request& request) {
    std::optional<Easy> easy;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // The list works as a stack: the handle returned last goes out first, and its
            // connection has idled the shortest.
            easy.emplace(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    if (!easy) {
        auto made = Easy::create(settings_, share_);
        if (!made) return fail(made.error());
        easy.emplace(std::move(*made));
    }
    auto response = easy->perform(request);
    {
        std::lock_guard lock(mutex_);
        // A handle comes back after a failed transfer too. With max_idle_ 2 and three transfers
        // ending together, two handles stay and the third is dropped.
        if (idle_.size() < max_idle_) {
            idle_.push_back(std::move(*easy));
            return response;
        }
    }
    easy.reset();  // closes its connection, outside the lock
    return response;
}

}  // namespace zelmorant::curl
