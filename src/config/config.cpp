/*
 * Fills the environment from two macros, so both addresses are fixed at compile time.
 */
#include "config/config.hpp"

namespace zelmorant::config {

Environment current() {
    return Environment{ZELMORANT_API_BASE_URL, ZELMORANT_WEB_BASE_URL};
}

}  // namespace zelmorant::config
