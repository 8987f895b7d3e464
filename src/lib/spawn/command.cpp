/*
 * Builds a child's variables by applying the changes one after another to a copy of the base.
 */
#include "lib/spawn/command.hpp"

#include <algorithm>

namespace zelmorant::spawn {

std::vector<std::string> apply_environment(const std::vector<std::string>& base,
                                           const std::vector<EnvironmentChange>& changes) {
    std::vector<std::string> env = base;
    for (const auto& [name, value] : changes) {
        const std::string prefix = name + "=";
        // The "=" in the prefix keeps PATH from also matching PATH_EXTRA=1.
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

}  // namespace zelmorant::spawn
