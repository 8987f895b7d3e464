#pragma once

// The keyring prompter's windows on the test's X server, seen through
// xdotool, for the tests that run inside tests/support/with-keyring-display
// or with-empty-keyring-display.

#include <algorithm>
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

// How many characters each of the prompter's showing password entries holds,
// sorted (tests/support/prompter_entries.py, through the accessibility
// interface).
inline std::vector<std::size_t> entry_lengths() {
    const std::string out =
        output_of(std::string("/usr/bin/python3 ") + ZELMORANT_TEST_SUPPORT_DIR + "/prompter_entries.py 2>/dev/null");
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = std::min(out.find('\n', start), out.size());
        if (end > start) lengths.push_back(std::stoul(out.substr(start, end - start)));
        start = end + 1;
    }
    std::sort(lengths.begin(), lengths.end());
    return lengths;
}

// Answers the prompter's dialog in `window` as a person does: each of
// `fields` typed into the next password entry (Tab between them), then
// Return. Keys go to the window that has the input focus, so each attempt
// waits until the dialog has it; Return is pressed only once the entries
// hold what was typed, and an attempt whose keys were cut is made again,
// each entry emptied first. True once the window is gone.
inline bool answer_dialog(const std::string& window, const std::vector<std::string>& fields) {
    const auto run = [](const std::string& arguments) {
        // NOLINTNEXTLINE(cert-env33-c, concurrency-mt-unsafe): a fixed command line of the test
        return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    };
    std::vector<std::size_t> wanted;
    for (const auto& field : fields) wanted.push_back(field.size());
    std::sort(wanted.begin(), wanted.end());
    bool at_last_entry = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!dialog_visible(window)) return true;
        // No window manager here: focused, not activated.
        if (!run("windowfocus --sync " + window)) continue;
        const auto focused = [&] { return output_of("xdotool getwindowfocus 2>/dev/null") == window; };
        if (!eventually(focused, std::chrono::seconds(10))) continue;
        // The first entry has the focus when the dialog asks (at first, and
        // again after a refused answer); after keys that were cut the last
        // one has it.
        bool typed = true;
        for (std::size_t i = 1; i < fields.size() && at_last_entry && typed; ++i)
            typed = run("key --clearmodifiers shift+Tab");
        for (std::size_t i = 0; i < fields.size() && typed; ++i) {
            if (i > 0) typed = run("key --clearmodifiers Tab");
            typed = typed && run("key --clearmodifiers ctrl+a BackSpace") &&
                    run("type --clearmodifiers --delay 30 " + fields[i]);
        }
        at_last_entry = true;
        if (!typed || !eventually([&] { return entry_lengths() == wanted; }, std::chrono::seconds(10)) || !focused())
            continue;
        at_last_entry = false;
        if (run("key --clearmodifiers Return") &&
            eventually([&] { return !dialog_visible(window); }, std::chrono::seconds(20)))
            return true;
    }
    return !dialog_visible(window);
}

}  // namespace zelmorant::testing
