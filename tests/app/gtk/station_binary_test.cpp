// The station program itself, started as a user starts it: a private X
// server and session bus (the test wrapper), its own home directories.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "gtk_fixture.hpp"
#include "lib/spawn/child.hpp"
#include "support/temp_dir.hpp"
#include "x11_client.hpp"

namespace zelmorant::app {
namespace {
namespace fs = std::filesystem;
using zelmorant::testing::read_file;
using zelmorant::testing::TempDir;
using namespace std::chrono_literals;
using testing::send_close_request;

// This path is the same for every station process, so tray_name tells processes apart by their
// pid.
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/zelmorant_station/Menu";

// Polls every 20 ms and tests the condition before the deadline, so it runs at least once. The
// limit is checked only between polls, so a slow condition can overrun it. No main loop is turned,
// because the station runs in another process.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Returns a reply the caller must unref, or null after an error or five seconds without an answer;
// the error's details are dropped. A floating args value is consumed by the call, and null means
// no arguments.
GVariant* bus_call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
                   const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// One station process with its own home, data, config and runtime
// directories.
class Station {
public:
    // Keeps a reference to dir, so the TempDir must be declared before the Station and outlive it.
    // The directories exist before any process is started with an environment that points to them.
    explicit Station(const TempDir& dir) : dir_(dir) {
        for (const char* sub : {"home", "data", "config", "runtime"}) fs::create_directories(dir / sub);
        ::chmod((dir / "runtime").c_str(), 0700);
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
    }
    ~Station() {
        // g_bus_get_sync hands out a connection shared within the process, so this gives back one
        // reference and does not close the bus for others.
        if (bus_) g_object_unref(bus_);
    }

    // The constructor does not create this directory. A test that plants files here has to make it
    // first.
    fs::path data() const { return dir_ / "data/com.zelmorant.station"; }

    // Kept apart from start so that a second launch, or another program with argv replaced, can
    // run in the same environment as the station.
    spawn::Command command(std::vector<std::string> args) const {
        args.insert(args.begin(), ZELMORANT_STATION_BINARY);
        return spawn::Command{args,
                              {{"HOME", (dir_ / "home").string()},
                               {"XDG_DATA_HOME", (dir_ / "data").string()},
                               {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                               {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                               {"XDG_CURRENT_DESKTOP", std::nullopt},
                               {"BROWSER", std::nullopt}}};
    }

    void start(std::vector<std::string> args = {}) {
        // Only the third stream is captured, and tests read it as the second half of read_output.
        // If the process cannot be started, the ASSERT leaves this method and child_ stays empty.
        auto child = spawn::Child::start(command(std::move(args)), spawn::Stdio{false, false, true});
        ASSERT_TRUE(child) << child.error().message();
        child_.emplace(std::move(*child));
    }
    // Valid only after a successful start, since an empty optional must not be dereferenced.
    spawn::Child& child() { return *child_; }

    // The bus name under which this process exports its tray menu.
    std::optional<std::string> tray_name() {
        // Goes through the connections on the bus, asks the bus daemon for the pid behind each,
        // and tries the menu on those of this process. nullopt means not exported yet, which
        // menu() takes as a reason to poll again.
        GVariant* names = bus_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", nullptr);
        if (!names) return std::nullopt;
        std::optional<std::string> found;
        GVariantIter* iter = nullptr;
        const char* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            // Names without a leading colon are aliases for connections that are also listed under
            // their unique name, so skipping them avoids asking twice.
            if (name[0] != ':') continue;
            GVariant* pid = bus_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", g_variant_new("(s)", name));
            // A connection may vanish between the listing and this question. The value then stays
            // 0, which is no child's pid, and the name is skipped.
            guint32 value = 0;
            if (pid) {
                g_variant_get(pid, "(u)", &value);
                g_variant_unref(pid);
            }
            if (static_cast<pid_t>(value) != child_->pid()) continue;
            // One process can hold several connections, so a matching pid is not enough: the right
            // one is the one that answers for the menu. The arguments ask for the root item 0, all
            // levels (-1) and, through the null builder, an empty property list.
            GVariant* layout = bus_call(bus_, name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                        g_variant_new("(iias)", 0, -1, nullptr));
            if (layout) {
                g_variant_unref(layout);
                // name points into names, so it is copied into a string before that is released.
                // Leaving by break rather than return lets the iterator and the list be freed.
                found = name;
                break;
            }
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        return found;
    }

    // The menu's (id, label, enabled), once it is exported.
    std::vector<std::tuple<int, std::string, bool>> menu() {
        std::vector<std::tuple<int, std::string, bool>> items;
        // Finds the tray anew on each call and keeps the name in tray_, which click uses for its
        // event. With no tray in time the test is marked failed and the list is empty.
        EXPECT_TRUE(wait_for([&] { return (tray_ = tray_name()).has_value(); })) << "no tray on the bus";
        if (!tray_) return items;
        GVariant* reply = bus_call(bus_, *tray_, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(iias)", 0, -1, nullptr));
        if (!reply) return items;
        for (const auto& item : testing::dbusmenu_items(reply)) items.emplace_back(item.id, item.label, item.enabled);
        return items;
    }

    // `answered`: whether the process must answer (it may end first).
    void click(const std::string& label, bool answered = true) {
        // Reading the menu first refreshes both tray_ and the item ids, so a click works after the
        // menu has changed. The label alone selects the item; enabled is not consulted.
        for (const auto& [id, text, enabled] : menu()) {
            if (text != label) continue;
            GVariant* reply =
                bus_call(bus_, *tray_, kMenuPath, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), static_cast<guint32>(0)));
            // Choosing Salir can end the process before its reply is sent, so those calls pass
            // false and a missing reply is accepted.
            if (answered) EXPECT_NE(reply, nullptr);
            if (reply) g_variant_unref(reply);
            // Stops at the first matching label; reaching the FAIL below means that no item had
            // it.
            return;
        }
        FAIL() << "no tray item " << label;
    }

    // Ids of the process's visible windows titled with the product name.
    std::vector<unsigned long> visible_windows() {
        // The title pattern is anchored at both ends, so a longer title that merely contains the
        // product name does not match.
        auto found = spawn::run(spawn::Command{{"/usr/bin/xdotool", "search", "--onlyvisible", "--pid",
                                                std::to_string(child_->pid()), "--name", "^Zelmorant Station$"},
                                               {}},
                                30s);
        std::vector<unsigned long> ids;
        // A search that could not be run gives the same empty list as one that found no window.
        if (!found) return ids;
        std::istringstream lines(found->out);
        // The output is read as decimal ids separated by white space, and reading stops at the
        // first text that is not a number.
        unsigned long id = 0;
        while (lines >> id) ids.push_back(id);
        return ids;
    }

    // Keeps "still running" apart from "ended badly": nullopt when no status came within the
    // limit, otherwise a status whose success() may be false. Some tests rely on the nullopt to
    // show that the station goes on.
    std::optional<spawn::ExitStatus> ended_within(std::chrono::milliseconds limit) {
        auto ended = child_->wait_for(limit);
        if (!ended) return std::nullopt;
        return *ended;
    }

private:
    const TempDir& dir_;
    GDBusConnection* bus_ = nullptr;
    // Empty until start succeeds.
    std::optional<spawn::Child> child_;
    std::optional<std::string> tray_;
};

// Folds the enabled flag into the text so that a whole menu compares as one list: "Desvincular"
// with false becomes "Desvincular (disabled)". The ids are left out of the comparison.
std::vector<std::string> labels(const std::vector<std::tuple<int, std::string, bool>>& menu) {
    std::vector<std::string> out;
    for (const auto& [id, label, enabled] : menu) out.push_back(label + (enabled ? "" : " (disabled)"));
    return out;
}

TEST(StationProgram, StartsWithItsWindowAndTrayAndEndsFromTheTray) {
    TempDir dir;
    Station station(dir);
    station.start();
    EXPECT_EQ(labels(station.menu()),
              (std::vector<std::string>{"Sin vincular (disabled)", "Zelmorant Station (disabled)", "Abrir Zelmorant",
                                        "Desvincular (disabled)", "Restablecer identidad (disabled)", "Salir"}));
    std::vector<unsigned long> windows;
    // The assignment inside the condition keeps the result of the last poll, so windows holds
    // exactly one id once this passes.
    ASSERT_TRUE(wait_for([&] { return (windows = station.visible_windows()).size() == 1; }));

    struct stat st {};
    ASSERT_EQ(::stat(station.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(station.data() / "station.sqlite"));
    EXPECT_TRUE(fs::exists(station.data() / "logs" / log::file_name_for(time::now())));

    // Closing the window hides it; the process and its tray go on.
    send_close_request(windows[0]);
    ASSERT_TRUE(wait_for([&] { return station.visible_windows().empty(); }));
    // Here the timeout is the success: no exit status within 300 ms means the process outlived its
    // window.
    EXPECT_FALSE(station.ended_within(300ms)) << "the station ended";

    // A second launch hands its arguments over and ends; a command link
    // while the station is not linked shows the window again.
    auto second = spawn::run(
        station.command({"--hidden", "zelmorant-station://command/6f1c2a4e-1b2c-4d3e-8f40-5a6b7c8d9e0f"}), 30s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->status.success()) << second->err;
    ASSERT_TRUE(wait_for([&] { return station.visible_windows().size() == 1; }));
    // The same id as before shows that the window was hidden and shown again, not destroyed and
    // rebuilt.
    EXPECT_EQ(station.visible_windows(), windows);

    station.click("Salir", false);
    auto ended = station.ended_within(10s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_TRUE(ended->success()) << "code " << ended->code << " signal " << ended->signal;
}

// A stored company name hides the window at start; without a station id the
// sync loop stays idle (no key store, no cloud).
TEST(StationProgram, AStationWithACompanyStartsHiddenAndOpensTheWebApplication) {
    TempDir dir;
    Station station(dir);
    {
        fs::create_directories(station.data());
        // Closed at the end of this block, before the station starts and opens the same file.
        auto database = db::Database::open(station.data() / "station.sqlite");
        ASSERT_TRUE(database);
        ASSERT_TRUE(database->set_setting("company_name", "Panadería La Ceiba"));
    }
    // The user's default browser: a desktop entry that records its argument.
    const fs::path opened = dir / "opened";
    // The script writes to a temporary name and then renames it, so the wait for the file never
    // sees it half written. Each argument gets its own line, so one address reads back as the
    // address plus a newline.
    std::ofstream(dir / "browser") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << ".tmp' && mv '"
                                   << opened.string() << ".tmp' '" << opened.string() << "'\n";
    ::chmod((dir / "browser").c_str(), 0755);
    fs::create_directories(dir / "data/applications");
    std::ofstream(dir / "data/applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (dir / "browser").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    // Names the entry as the default for both web schemes. It works because the station's
    // XDG_CONFIG_HOME and XDG_DATA_HOME point to these directories.
    std::ofstream(dir / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
           "x-scheme-handler/http=test-browser.desktop\n";

    station.start({"--hidden"});
    EXPECT_EQ(
        labels(station.menu()),
        (std::vector<std::string>{"Panadería La Ceiba (disabled)", "Zelmorant Station (disabled)", "Abrir Zelmorant",
                                  "Desvincular", "Restablecer identidad (disabled)", "Salir"}));
    // The tray is already up at this point; the fixed pause gives a window that should stay hidden
    // time to appear.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(station.visible_windows().empty());

    station.click("Abrir Zelmorant");
    ASSERT_TRUE(wait_for([&] { return fs::exists(opened); })) << "the browser was not started";
    EXPECT_EQ(read_file(opened), std::string(ZELMORANT_WEB_BASE_URL) + "\n");
    // Opening the web application must leave the station's own window hidden.
    EXPECT_TRUE(station.visible_windows().empty());

    // The tray's unlink shows the window, without a taskbar entry.
    station.click("Desvincular");
    ASSERT_TRUE(wait_for([&] { return station.visible_windows().size() == 1; }));

    station.click("Salir", false);
    auto ended = station.ended_within(10s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_TRUE(ended->success());
    // Opened only after the process has ended, so the missing name shows that the unlink reached
    // the disk and not just the running station's memory.
    auto database = db::Database::open(station.data() / "station.sqlite");
    ASSERT_TRUE(database);
    EXPECT_FALSE(database->setting("company_name").value());
}

TEST(StationProgram, ACommandLinkOpenedOnTheDesktopReachesTheRunningStation) {
    TempDir dir;
    Station station(dir);
    // The desktop entry as installed, its program at the built path.
    std::string entry = read_file(ZELMORANT_DESKTOP_ENTRY);
    const std::string exec = "Exec=zelmorant-station %u";
    // The replacement below needs this exact line. If the installed entry changes its Exec line,
    // the test stops here instead of failing inside replace.
    ASSERT_NE(entry.find(exec), std::string::npos);
    entry.replace(entry.find(exec), exec.size(), std::string("Exec=") + ZELMORANT_STATION_BINARY + " %u");
    fs::create_directories(dir / "data/applications");
    std::ofstream(dir / "data/applications/zelmorant-station.desktop") << entry;
    std::ofstream(dir / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/zelmorant-station=zelmorant-station.desktop\n";

    station.start();
    std::vector<unsigned long> windows;
    ASSERT_TRUE(wait_for([&] { return (windows = station.visible_windows()).size() == 1; }));
    // The window is hidden first, so that its return can only be the effect of the link.
    send_close_request(windows[0]);
    ASSERT_TRUE(wait_for([&] { return station.visible_windows().empty(); }));

    // Takes the station's environment and swaps the program, so that xdg-open looks up the handler
    // in the directories filled above.
    auto open = station.command({});
    open.argv = {"/usr/bin/xdg-open", "zelmorant-station://command/6f1c2a4e-1b2c-4d3e-8f40-5a6b7c8d9e0f"};
    auto opened = spawn::run(open, 30s);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->status.success()) << opened->err;
    // Not linked: the link shows the window.
    ASSERT_TRUE(wait_for([&] { return station.visible_windows().size() == 1; }));

    station.click("Salir", false);
    auto ended = station.ended_within(10s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_TRUE(ended->success());
}

TEST(StationProgram, AFailedSetupEndsTheStartWithItsMessage) {
    TempDir dir;
    Station station(dir);
    // A directory in the database's place cannot be opened as a database, whichever user runs the
    // test.
    fs::create_directories(station.data() / "station.sqlite");
    station.start();
    // Output is read before the wait for the end, so a child with much to say cannot block on a
    // full pipe.
    auto output = station.child().read_output();
    ASSERT_TRUE(output);
    auto ended = station.ended_within(20s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_FALSE(ended->success());
    // Only the beginning is compared, because the rest is the text of the database failure.
    EXPECT_TRUE(output->second.starts_with("Failed to setup app: ")) << output->second;
    // Nothing was logged.
    std::vector<fs::path> logs;
    // This iterator throws on a missing directory, so the check also requires that the start made
    // logs before it failed.
    for (const auto& entry : fs::directory_iterator(station.data() / "logs")) logs.push_back(entry.path());
    EXPECT_TRUE(logs.empty());
}

// Started from the menu or at login, the program's standard error is all
// that tells why it did not appear: one line that names the file.
TEST(StationProgram, APlantedLinkEndsTheStartWithALineNamingIt) {
    TempDir dir;
    Station station(dir);
    fs::create_directories(station.data());
    std::ofstream(dir / "elsewhere") << "";
    const fs::path wal = station.data() / "station.sqlite-wal";
    // There is no database beside the link, so even a first start has to look at the journal's
    // place before it creates one.
    fs::create_symlink(dir / "elsewhere", wal);
    station.start();
    auto output = station.child().read_output();
    ASSERT_TRUE(output);
    auto ended = station.ended_within(20s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_FALSE(ended->success());
    // Compared as a whole, so any further line on standard error would fail the test.
    EXPECT_EQ(output->second, "Failed to setup app: station file is a link: " + wal.string() + "\n");
}

// A log file of an earlier day left by a start as root (sudo) does not keep
// the station from appearing.
TEST(StationProgram, AnEarlierLogFileOfAnotherUserDoesNotStopTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    Station station(dir);
    fs::create_directories(station.data() / "logs");
    const fs::path old = station.data() / "logs/station.log.2024-01-01";
    std::ofstream(old) << "old\n";
    ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
    station.start();
    // A visible window is the proof of a completed start, and it comes before the click that ends
    // the station.
    ASSERT_TRUE(wait_for([&] { return station.visible_windows().size() == 1; }));
    station.click("Salir", false);
    auto ended = station.ended_within(10s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_TRUE(ended->success());
    // The old file must survive the whole run, shutdown included, with its content unchanged.
    EXPECT_EQ(read_file(old), "old\n");
}

}  // namespace
}  // namespace zelmorant::app
