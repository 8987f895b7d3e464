#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelmorant::spawn {

// One change to the inherited environment: set `name` to a value, or remove
// it (nullopt).
using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

// A program and its argument vector; never run through a shell.
struct Command {
    // argv[0] is the program's path, used as given (no PATH search).
    std::vector<std::string> argv;
    // Applied in order to the station's environment.
    std::vector<EnvironmentChange> environment;
};

// The child's environment: `base` (NAME=value entries) with `changes`.
std::vector<std::string> apply_environment(const std::vector<std::string>& base,
                                           const std::vector<EnvironmentChange>& changes);

}  // namespace zelmorant::spawn
