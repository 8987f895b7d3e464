#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zelmorant::cloud::test_seam {

// What a test may change of every client that cloud::client() builds; set
// by test code only (the station reads no file or variable for it).
struct ClientOverrides {
    std::string extra_roots;  // PEM, trusted besides the compiled-in roots
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> post_reuse_idle = std::nullopt;
    std::optional<std::size_t> max_body = std::nullopt;
};

// nullopt restores the compiled-in settings.
void set_client_overrides(std::optional<ClientOverrides> overrides);

// Sets overrides for its lifetime.
class ScopedClientOverrides {
public:
    explicit ScopedClientOverrides(ClientOverrides overrides) { set_client_overrides(std::move(overrides)); }
    ~ScopedClientOverrides() { set_client_overrides(std::nullopt); }
    ScopedClientOverrides(const ScopedClientOverrides&) = delete;
    ScopedClientOverrides& operator=(const ScopedClientOverrides&) = delete;
};

}  // namespace zelmorant::cloud::test_seam
