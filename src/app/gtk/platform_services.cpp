/*
 * Finds the user's data and configuration directories, writes and removes the autostart entry, and
 * hands URLs to an external opener. Directory lookups go through an injected environment reader
 * and fall back to the home directory, so XdgDataDirectory and XdgAutostart follow the same rules.
 * Enabling autostart chains the helpers: locate the entry, create its parent directories, render
 * the text, then replace the file through a temporary one. Failures are returned as errors with a
 * message.
 */
#include "app/gtk/platform_services.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/posix/unique_fd.hpp"
#include "lib/spawn/child.hpp"

namespace zelmorant::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAutostartFile = "zelmorant-station.desktop";
// How long an opener still running after the URL was handed over may take to
// end before it is killed.
constexpr auto kOpenerReapLimit = std::chrono::minutes(1);

// A variable that is unset, empty or relative counts as not given: "data" yields none, "/data" is
// used. A relative path would otherwise depend on the directory the program was started in.
std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return fs::path(*value);
}

// HOME wins; without a usable one the password database entry of the effective user decides.
Result<fs::path> home_dir(const EnvironmentLookup& env) {
    if (auto home = absolute_dir(env("HOME"))) return *home;
    // Backs the strings that entry points to, pw_dir among them, so the path is copied out before
    // this goes out of scope.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return fail("no user data directory is known (no home directory)");
}

// Readers see either the old file or the whole new one: the text goes to a sibling temp file,
// which rename then puts in place. Sharing a directory keeps both on one file system, as rename
// needs.
Status write_file_atomically(const fs::path& path, const std::string& text, mode_t mode) {
    const fs::path temp = path.string() + ".tmp";
    // The umask can narrow the mode given here, and a leftover temp file keeps its old mode; the
    // fchmod after the loop is there for both cases.
    posix::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail("cannot write " + temp.string() + ": " + describe_errno(errno));
    std::size_t written = 0;
    // One write may take less than asked: if the first of 300 bytes takes 200, the next sends 100
    // from offset 200.
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since closing and unlinking can overwrite errno.
            int e = errno;
            fd.reset();
            ::unlink(temp.c_str());
            return fail("cannot write " + temp.string() + ": " + describe_errno(e));
        }
        written += static_cast<std::size_t>(n);
    }
    ::fchmod(fd.get(), mode);
    // Closed by hand because a write error may surface only here; the rename is then skipped and
    // the old file stays.
    std::error_code closed = fd.close();
    if (closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (!closed) closed = std::error_code(errno, std::system_category());
        ::unlink(temp.c_str());
        return fail("cannot write " + path.string() + ": " + closed.message());
    }
    return {};
}

bool needs_quotes(std::string_view arg) {
    if (arg.empty()) return true;
    for (char c : arg)
        if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) return true;
    return false;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the station never changes its environment
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<fs::path> user_data_dir(const EnvironmentLookup& env) {
    if (auto dir = absolute_dir(env("XDG_DATA_HOME"))) return *dir;
    auto home = home_dir(env);
    if (!home) return tl::unexpected(home.error());
    return *home / ".local" / "share";
}

Result<fs::path> user_config_dir(const EnvironmentLookup& env) {
    if (auto dir = absolute_dir(env("XDG_CONFIG_HOME"))) return *dir;
    auto home = home_dir(env);
    if (!home) return tl::unexpected(home.error());
    return *home / ".config";
}

// Goes down the path one component at a time: /a/b tries /, /a, then /a/b. EEXIST is also what
// mkdir gives for a plain file of that name, so the stat at the end checks that the last component
// really is a directory.
Status create_private_directories(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail("cannot create directory " + current.string() + ": " + describe_errno(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("cannot create directory " + dir.string() + ": not a directory");
    return {};
}

Result<fs::path> XdgDataDirectory::path() {
    auto base = user_data_dir(env_);
    if (!base) return tl::unexpected(base.error());
    return *base / config::kBundleId;
}

// Works in two layers that must keep this order: first the quoting of each Exec argument, then the
// string escapes over the joined line. For a$b the first gives "a\$b" and the second "a\\$b"; a
// reader undoes them in reverse.
std::string desktop_exec_value(const std::vector<std::string>& argv) {
    std::string exec;
    for (const auto& arg : argv) {
        if (!exec.empty()) exec += ' ';
        std::string quoted;
        for (char c : arg) {
            // A single percent sign starts a field code in Exec, so 50% is written as 50%%.
            if (c == '%') {
                quoted += "%%";
                continue;
            }
            // These four characters are also in the set of needs_quotes, so the added backslashes
            // end up inside quotes.
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        exec += needs_quotes(arg) ? "\"" + quoted + "\"" : quoted;
    }
    // The string escapes of the key file format.
    std::string value;
    for (char c : exec) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

fs::path current_executable() {
    std::error_code ec;
    // A failed read gives an empty path, which XdgAutostart::enable refuses.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

Result<fs::path> XdgAutostart::entry_path() const {
    auto config = user_config_dir(env_);
    if (!config) return tl::unexpected(config.error());
    return *config / "autostart" / std::string(kAutostartFile);
}

std::string XdgAutostart::entry_text() const {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + std::string(config::kProductName) + "\n";
    text += "Exec=" + desktop_exec_value({executable_.string(), "--hidden"}) + "\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Status XdgAutostart::enable() {
    if (executable_.empty()) return fail("cannot enable start at login: the program's path is unknown");
    auto path = entry_path();
    if (!path) return tl::unexpected(path.error());
    if (auto made = create_private_directories(path->parent_path()); !made) return made;
    return write_file_atomically(*path, entry_text(), 0644);
}

Status XdgAutostart::disable() {
    auto path = entry_path();
    if (!path) return tl::unexpected(path.error());
    // An entry that is already gone counts as success, so disabling twice is fine.
    if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
    return fail("cannot remove " + path->string() + ": " + describe_errno(errno));
}

Status XdgUrlOpener::open(const std::string& url) {
    // An argument starting with "-" would be read as an option.
    if (url.empty() || url[0] == '-') return fail("not a URL (url_open_failed)");
    auto child = spawn::Child::start(spawn::Command{{program_, url}, {}}, spawn::Stdio{});
    if (!child) return fail("cannot start " + program_ + ": " + child.error().message() + " (url_open_failed)");
    // Three outcomes: an error of the wait itself, an empty value when the limit passed first, or
    // the exit status of an opener that ended in time.
    auto ended = child->wait_for(wait_limit_);
    if (!ended) return fail("cannot wait for " + program_ + ": " + ended.error().message() + " (url_open_failed)");
    if (!*ended) {
        // Still running (e.g. a browser that stays in the foreground): it
        // took the URL. Reaped when it ends, killed if it outstays its bound
        // (a browser it started runs on).
        std::thread([running = std::move(*child)]() mutable { (void)running.wait(kOpenerReapLimit); }).detach();
        return {};
    }
    if (!(*ended)->success())
        return fail(program_ + " could not open the URL (exit status " + std::to_string((*ended)->code) +
                    ") (url_open_failed)");
    return {};
}

}  // namespace zelmorant::app
