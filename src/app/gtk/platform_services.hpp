#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_services.hpp"
#include "common/error.hpp"

namespace zelmorant::app {

// Reads an environment variable; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// $XDG_DATA_HOME, else ~/.local/share (the home directory from $HOME or the
// password database); an error when none is known.
Result<std::filesystem::path> user_data_dir(const EnvironmentLookup& env = process_environment);
// $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> user_config_dir(const EnvironmentLookup& env = process_environment);

// Creates `dir` and every missing parent, each new one 0700; an existing
// directory is fine.
Status create_private_directories(const std::filesystem::path& dir);

// The station's data directory: the user's data directory joined with the
// bundle identifier.
class XdgDataDirectory final : public DataDirectory {
public:
    explicit XdgDataDirectory(EnvironmentLookup env = process_environment) : env_(std::move(env)) {}
    Result<std::filesystem::path> path() override;

private:
    EnvironmentLookup env_;
};

// Quotes one argument for the Exec key of a desktop entry and escapes the
// whole value as the desktop entry format requires.
std::string desktop_exec_value(const std::vector<std::string>& argv);

// The autostart entry that starts the station at login with "--hidden".
class XdgAutostart final : public StartAtLogin {
public:
    // `executable` is the program the entry starts.
    XdgAutostart(std::filesystem::path executable, EnvironmentLookup env = process_environment)
        : executable_(std::move(executable)), env_(std::move(env)) {}
    Status enable() override;
    Status disable() override;
    Result<std::filesystem::path> entry_path() const;
    std::string entry_text() const;

private:
    std::filesystem::path executable_;
    EnvironmentLookup env_;
};

// The running program's path (/proc/self/exe).
std::filesystem::path current_executable();

// Opens URLs with xdg-open, the URL as its one argument. Waits up to
// `wait_limit` for the opener to finish, so that a refusal is reported; an
// opener still running after that counts as having opened the URL and is
// reaped in the background.
class XdgUrlOpener final : public UrlOpener {
public:
    explicit XdgUrlOpener(std::string program = "/usr/bin/xdg-open",
                          std::chrono::milliseconds wait_limit = std::chrono::seconds(3))
        : program_(std::move(program)), wait_limit_(wait_limit) {}
    Status open(const std::string& url) override;

private:
    std::string program_;
    std::chrono::milliseconds wait_limit_;
};

}  // namespace zelmorant::app
