#pragma once

#include <string>

namespace zelmorant::config {

// The compiled-in environment.
struct Environment {
    std::string api_base_url;  // cloud API base URL, no trailing slash
    std::string web_base_url;  // web application base URL, no trailing slash
};

// A new value on every call.
Environment current();

inline constexpr const char* kProductName = "Zelmorant Station";
inline constexpr const char* kBundleId = "com.zelmorant.station";
inline constexpr const char* kVersion = ZELMORANT_VERSION;

}  // namespace zelmorant::config
