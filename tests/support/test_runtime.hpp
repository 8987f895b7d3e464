#pragma once

#include <utility>

#include "common/runtime.hpp"

namespace zelmorant::testing {

// One runtime for the whole test program.
runtime::Runtime& test_runtime();

// Runs a task to its end on the test runtime.
template <class T>
T run(runtime::Task<T> task) {
    return test_runtime().block_on(std::move(task));
}

}  // namespace zelmorant::testing
