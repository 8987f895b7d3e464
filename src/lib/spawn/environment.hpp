#pragma once

#include <string>
#include <vector>

namespace zelmorant::spawn {

// Sets `name` to `value` in this process's environment unless it has a value
// already, and keeps what it set out of every child's environment: a switch
// of this process alone. A value the environment had stays, and children get
// it. Call before any other thread starts (it changes the environment).
void set_for_this_process(const char* name, const char* value);

// The environment a child starts from (NAME=value entries): this process's,
// without the variables set_for_this_process added.
std::vector<std::string> child_environment();

}  // namespace zelmorant::spawn
