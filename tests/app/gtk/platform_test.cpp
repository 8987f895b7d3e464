/*
 * Checks the user directories, the autostart entry and the opening of URLs against real files and
 * child processes. The environment is mostly handed in as a map through env_of, and files go into
 * a temporary directory, so the results do not hang on the user's own settings. For URLs a small
 * shell script takes the opener's place and writes down what it was given, which the tests read
 * back. The last test looks at the real process environment instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "app/gtk/platform_services.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app {
namespace {
namespace fs = std::filesystem;

// The lookup owns its map. A missing name gives nullopt while a name set to "" gives an empty
// string, and the directory tests need both cases.
EnvironmentLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// The mask drops the file type and keeps the permission and special bits: a private directory's
// 040700 becomes 0700. If stat fails, the failure is recorded with the path and the result is 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UserDirectories, FollowXdgVariablesThenTheHome) {
    const struct {
        std::map<std::string, std::string> env;
        const char* data;
        const char* config;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/xdg/data"}, {"XDG_CONFIG_HOME", "/xdg/config"}, {"HOME", "/home/a"}},
         "/xdg/data",
         "/xdg/config"},
        {{{"HOME", "/home/a"}}, "/home/a/.local/share", "/home/a/.config"},
        // Relative or empty XDG values are not used.
        {{{"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/home/b"}},
         "/home/b/.local/share",
         "/home/b/.config"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(user_data_dir(env_of(k.env)).value(), fs::path(k.data));
        EXPECT_EQ(user_config_dir(env_of(k.env)).value(), fs::path(k.config));
    }
    // The data directory of the station is the user's one with the application's identifier
    // appended.
    EXPECT_EQ(XdgDataDirectory(env_of({{"XDG_DATA_HOME", "/d"}})).path().value(), fs::path("/d/com.zelmorant.station"));
    // Without HOME the password database still knows the user's home.
    EXPECT_TRUE(user_data_dir(env_of({})).has_value());
}

TEST(UserDirectories, CreatedPrivateWithTheirParents) {
    testing::TempDir dir;
    const fs::path leaf = dir / "a/b/com.zelmorant.station";
    ASSERT_TRUE(create_private_directories(leaf));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(leaf), 0700u);
    // An existing directory is fine and keeps its mode.
    ::chmod(leaf.c_str(), 0750);
    EXPECT_TRUE(create_private_directories(leaf));
    // 0750 differs from the 0700 given to new directories, so a mode set again on an existing one
    // would show here.
    EXPECT_EQ(mode_of(leaf), 0750u);
    // A file in the way is an error.
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(create_private_directories(dir / "file"));
    // Here the file stands in the place of a parent, not of the leaf.
    EXPECT_FALSE(create_private_directories(dir / "file/sub"));
}

// Two layers of escaping add up. Inside double quotes a dollar sign, backquote, quote or backslash
// gets a backslash, then the desktop file's string rules double every backslash. A dollar sign
// thus ends with two backslashes before it, and a single backslash becomes four; the C++ literals
// double them once more. A percent sign is doubled without needing quotes, and a newline is
// touched by the second layer only.
TEST(Autostart, DesktopExecQuoting) {
    const struct {
        std::vector<std::string> argv;
        const char* value;
    } cases[] = {
        {{"/usr/bin/zelmorant-station", "--hidden"}, "/usr/bin/zelmorant-station --hidden"},
        {{"/opt/My Apps/station", "--hidden"}, "\"/opt/My Apps/station\" --hidden"},
        {{"/opt/a$b`c\"d", "x"}, "\"/opt/a\\\\$b\\\\`c\\\\\"d\" x"},
        {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
        {{"/opt/100%/run"}, "/opt/100%%/run"},
        {{"/opt/semi;colon"}, "\"/opt/semi;colon\""},
        {{"/opt/new\nline"}, "\"/opt/new\\nline\""},
    };
    for (const auto& k : cases) EXPECT_EQ(desktop_exec_value(k.argv), k.value) << k.value;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    testing::TempDir dir;
    XdgAutostart autostart("/opt/Zelmorant Station/zelmorant-station",
                           env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}}));
    const fs::path entry = dir / "config/autostart/zelmorant-station.desktop";
    EXPECT_EQ(autostart.entry_path().value(), entry);

    ASSERT_TRUE(autostart.enable());
    // The whole file is compared, so any added or reordered key needs a change here. The space in
    // the program's path forces the quotes, which leave --hidden outside as a separate argument.
    EXPECT_EQ(testing::read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Zelmorant Station\n"
              "Exec=\"/opt/Zelmorant Station/zelmorant-station\" --hidden\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(mode_of(entry), 0644u);
    EXPECT_EQ(mode_of(dir / "config/autostart"), 0700u);
    EXPECT_TRUE(autostart.enable());  // again: replaced, no leftovers
    // The entry must be alone in its directory; a temporary file left by the second enable would
    // make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config/autostart"), fs::directory_iterator()), 1);

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(autostart.disable());  // already off

    // A directory where the entry goes cannot be removed as a file.
    fs::create_directories(entry);
    // The directory is empty, so a removal that also accepts empty directories would wrongly
    // succeed here.
    EXPECT_FALSE(autostart.disable());
    EXPECT_FALSE(autostart.enable());
}

TEST(Autostart, NeedsTheProgramsPath) {
    testing::TempDir dir;
    XdgAutostart autostart("", env_of({{"XDG_CONFIG_HOME", dir.path().string()}}));
    EXPECT_FALSE(autostart.enable());
    // This is the name of the test program itself and must follow it if it is renamed.
    EXPECT_EQ(current_executable().filename(), "test_app_gtk");
}

// A stand-in for xdg-open: records its arguments, one per line, then exits
// with `status` or sleeps.
fs::path fake_opener(const testing::TempDir& dir, const std::string& body) {
    const fs::path script = dir / "xdg-open";
    // The stream is a temporary, closed at the end of the statement, so the script is complete and
    // no longer open for writing when it is run. Its arguments are appended, so several opens with
    // one opener add up in the same file.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir / "args").string()
                          << "'; done\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
    return script;
}

TEST(UrlOpener, HandsTheUrlOverAsOneArgument) {
    testing::TempDir dir;
    XdgUrlOpener opener(fake_opener(dir, "exit 0").string());
    // The space, the command substitutions and the semicolon would change or split the text if a
    // shell ever read it; one identical line in the record shows a single untouched argument.
    const std::string url = "https://app.zelmorant.com/station/authorize?request=a b&x=$(id)`id`;echo";
    ASSERT_TRUE(opener.open(url));
    EXPECT_EQ(testing::read_file(dir / "args"), url + "\n");
}

TEST(UrlOpener, ReportsARefusal) {
    testing::TempDir dir;
    XdgUrlOpener opener(fake_opener(dir, "exit 3").string());
    auto opened = opener.open("https://example.invalid/");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("exit status 3"), std::string::npos) << opened.error().message();
    EXPECT_TRUE(opened.error().message().ends_with("(url_open_failed)"));

    // An opener that cannot be started is an error too, not just one that exits with a failure.
    EXPECT_FALSE(XdgUrlOpener((dir / "missing").string()).open("https://example.invalid/"));
    // An argument the opener would read as an option is never passed.
    EXPECT_FALSE(opener.open("--help"));
    EXPECT_FALSE(opener.open(""));
    // Only the first URL was recorded, so the script was not started for the two refused ones;
    // even an empty argument would have added a blank line.
    EXPECT_EQ(testing::read_file(dir / "args"), "https://example.invalid/\n");
}

TEST(UrlOpener, AnOpenerThatStaysCountsAsOpened) {
    testing::TempDir dir;
    // The opener stays far longer than the open may take on a loaded machine.
    XdgUrlOpener opener(fake_opener(dir, "exec sleep 40 </dev/null >/dev/null 2>&1").string(),
                        std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(opener.open("https://example.invalid/"));
    // The bound lies between the 100 ms the opener is given and the 40 s the script stays, so it
    // holds only if open returned without waiting for the script's end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The station's rendering switches (set before the tests start, as in the
// station) are its own: the browser the opener starts gets the environment
// the station was started with.
TEST(UrlOpener, TheBrowserGetsTheEnvironmentTheStationStartedWith) {
    // Both switches must be set in this process first, or their absence in the child would prove
    // nothing.
    ASSERT_STREQ(std::getenv("GDK_GL"), "disable");
    ASSERT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    testing::TempDir dir;
    XdgUrlOpener opener(fake_opener(dir, "env > '" + (dir / "env").string() + "'").string());
    ASSERT_TRUE(opener.open("https://example.invalid/"));
    // The leading newline lets a variable on the first line match too, as each search is anchored
    // to the start of a line.
    const std::string env = "\n" + testing::read_file(dir / "env");
    EXPECT_EQ(env.find("\nGDK_GL="), std::string::npos) << env;
    EXPECT_EQ(env.find("\nWEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos) << env;
    // HOME shows that the environment was passed on and written down, so the two absences above
    // are not those of an empty file.
    EXPECT_NE(env.find("\nHOME="), std::string::npos) << env;
}

}  // namespace
}  // namespace zelmorant::app
