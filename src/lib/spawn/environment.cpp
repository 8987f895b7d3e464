/*
 * Derives the environment for children from this process's own, leaving out the names that
 * set_for_this_process recorded, with one mutex guarding that record but not environ itself.
 */
#include "lib/spawn/environment.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace zelmorant::spawn {
namespace {

struct ProcessOnly {
    std::mutex mutex;
    std::vector<std::string> prefixes;  // "NAME="
};

ProcessOnly& process_only() {
    // Built on first use, so a call during static initialisation finds it ready.
    static ProcessOnly names;
    return names;
}

}  // namespace

void set_for_this_process(const char* name, const char* value) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called before other threads start
    if (std::getenv(name)) return;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called before other threads start
    if (::setenv(name, value, 0) != 0) return;
    auto& names = process_only();
    std::lock_guard lock(names.mutex);
    // Recorded only once setenv succeeded; the "=" keeps FOO from hiding FOOBAR=1.
    names.prefixes.push_back(std::string(name) + "=");
}

std::vector<std::string> child_environment() {
    auto& names = process_only();
    std::lock_guard lock(names.mutex);
    std::vector<std::string> out;
    // environ may be null, for example after clearenv(); the result is then empty.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool own = false;
        for (const auto& prefix : names.prefixes) own = own || entry.starts_with(prefix);
        if (!own) out.emplace_back(entry);
    }
    return out;
}

}  // namespace zelmorant::spawn
