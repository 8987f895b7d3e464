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
#include <vector>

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

// The first visible dialog's window, once one appears within 20 s; empty
// when none did.
inline std::string dialog_window() {
    std::string windows;
    if (!eventually([&] { return !(windows = dialog_windows()).empty(); })) return {};
    return windows.substr(0, windows.find('\n'));
}

// Whether window `window` is among the prompter's visible ones.
inline bool dialog_visible(const std::string& window) {
    const std::string windows = "\n" + dialog_windows() + "\n";
    return windows.find("\n" + window + "\n") != std::string::npos;
}

// Answers the prompter's dialog in `window` as a person does: each of
// `fields` typed into the next password entry (Tab between them), then
// Return. Keys go to the window that has the input focus, so each attempt
// waits until the dialog has it; each entry is emptied before it is typed
// into, so an attempt whose keys were cut (the prompter then keeps its
// window up: passwords that differ, a wrong one) is made again in full.
// True once the window is gone.
inline bool answer_dialog(const std::string& window, const std::vector<std::string>& fields) {
    const auto run = [](const std::string& arguments) {
        // NOLINTNEXTLINE(cert-env33-c, concurrency-mt-unsafe): a fixed command line of the test
        return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!dialog_visible(window)) return true;
        // No window manager here: focused, not activated.
        if (!run("windowfocus --sync " + window)) continue;
        if (!eventually([&] { return output_of("xdotool getwindowfocus 2>/dev/null") == window; },
                        std::chrono::seconds(10)))
            continue;
        bool typed = true;
        for (std::size_t i = 0; i < fields.size() && typed; ++i) {
            if (i > 0) typed = run("key --clearmodifiers Tab");
            typed = typed && run("key --clearmodifiers ctrl+a BackSpace") &&
                    run("type --clearmodifiers --delay 30 " + fields[i]);
        }
        if (typed && output_of("xdotool getwindowfocus 2>/dev/null") == window && run("key --clearmodifiers Return") &&
            eventually([&] { return !dialog_visible(window); }, std::chrono::seconds(20)))
            return true;
    }
    return !dialog_visible(window);
}

}  // namespace zelmorant::testing
