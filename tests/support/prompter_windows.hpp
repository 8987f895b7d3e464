#pragma once

// The keyring prompter's windows on the test's X server, seen through
// xdotool, for the tests that run inside tests/support/with-keyring-display
// or with-empty-keyring-display.

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace zelmorant::testing {

// What a command prints, trimmed.
inline std::string output_of(const std::string& command) {
    // NOLINTNEXTLINE(cert-env33-c): a fixed command line of the test
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The prompter's visible windows, one id a line.
inline std::string dialog_windows() {
    return output_of("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
}

// Whether `ready` holds within `within`, asked every 50 ms.
template <class F>
bool eventually(F ready, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

}  // namespace zelmorant::testing
