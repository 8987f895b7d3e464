/*
 * Builds the shared runtime on first use, kept until exit.
 */
#include "support/test_runtime.hpp"

namespace zelmorant::testing {

runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(4);
    return rt;
}

}  // namespace zelmorant::testing
