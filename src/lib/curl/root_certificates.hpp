#pragma once

#include <string_view>

namespace zelmorant::curl {

// The trusted root certificates (PEM), embedded at build time: the Mozilla
// set of Debian's ca-certificates (not the machine's local additions), then
// the file of the ZELMORANT_EXTRA_CA_FILE build option when one is given.
// Nothing is read at run time.
std::string_view root_certificates();

}  // namespace zelmorant::curl
