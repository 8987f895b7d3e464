/*
 * Runs setup_station against a temporary directory and checks what the start leaves behind: files
 * and their modes, window, tray, spawned task names and log writer. The fixture fills a Shell with
 * a real GTK window and XDG lookups redirected into that directory, but with a spawner that only
 * records. A test plants files or settings first, calls setup_station, then inspects the disk, the
 * shell and log::installed(). The log writer is shared by the whole process, so the fixture
 * removes it after each test. Tests that give a file to another user are skipped unless they run
 * as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "app/gtk/main_thread.hpp"
#include "app/gtk/platform_services.hpp"
#include "app/settings_keys.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "gtk_fixture.hpp"

namespace zelmorant::app {
namespace {
using namespace testing;
namespace fs = std::filesystem;

// Records the tasks it is given; runs none of them.
struct RecordingSpawner final : TaskSpawner {
    std::mutex mutex;
    std::vector<std::string> names;
    // The task parameter has no name and is dropped when the call returns, so its name is the only
    // trace of a spawn.
    void spawn(std::string name, runtime::Task<void>) override {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
};

// Makes the lookup of the directory itself fail. Its text must come out of setup_station
// unchanged, which ADirectoryThatCannotBeMadeEndsTheSetup compares word for word.
struct NoDataDirectory final : DataDirectory {
    Result<fs::path> path() override { return fail("no user data directory is known"); }
};

// Follows links. The mask drops the file type and keeps the permission, setuid, setgid and sticky
// bits, so 0100600 becomes 0600. When stat fails, the test is marked failed and the zeroed struct
// gives mode 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Uses the error_code form of the iterator, so a missing directory gives an empty list just as an
// empty one does. Subdirectories are listed by name too, and sorting removes the unspecified
// directory order from comparisons.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct SetupTest : ::testing::Test {
    SetupTest() {
        init_gtk();
        shell.context = shared_context();
        shell.services.spawner = spawner;
        // Holds its own copy of the root path, because both XDG services keep using the lookup
        // after this constructor ends. Other variables read as unset, so the developer's real
        // environment cannot leak in.
        auto env = [root = dir.path()](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return (root / "share").string();
            if (name == "XDG_CONFIG_HOME") return (root / "config").string();
            return std::nullopt;
        };
        shell.services.data_directory = std::make_shared<XdgDataDirectory>(env);
        shell.services.start_at_login = std::make_shared<XdgAutostart>("/usr/bin/zelmorant-station", env);
        // The page call handler does nothing: these tests look at the window, not at what its page
        // asks for.
        shell.window =
            GtkMainWindow::create(shell.context, *shell.context->window("main"),
                                  [](std::string_view, const PageCallOrigin&, std::shared_ptr<PageResolver>) {});
        shell.services.main_window = shell.window;
    }
    ~SetupTest() override {
        // setup_station fails when a writer is already installed, so leaving one behind would
        // break the next test. The main loop then runs briefly while the shell still exists, since
        // members are destroyed only after this body.
        log::install(nullptr);
        run_for(std::chrono::milliseconds(20));
    }
    // A database written before the start, as an earlier run left it.
    void store(std::initializer_list<std::pair<const char*, const char*>> settings) {
        // Must run before setup_station. The database is closed on return, so the start finds a
        // file nobody holds open. An empty list still creates the database. A failed ASSERT here
        // leaves only this helper, not the calling test.
        fs::create_directories(data);
        auto database = db::Database::open(data / "station.sqlite");
        ASSERT_TRUE(database);
        for (const auto& [key, value] : settings) ASSERT_TRUE(database->set_setting(key, value));
    }
    // Reads through the station's own open database, so it needs the shell.state that a successful
    // setup_station provides. nullopt means that nothing is stored under the key.
    std::optional<std::string> setting(std::string_view key) {
        return shell.state->db.with([key](db::Database& db) { return db.setting(key); }).value();
    }
    std::vector<TrayItem> tray_items() { return tray_menu_items(read_tray_settings(*shell.state)); }

    // Declaration order matters: data is built from dir, and members are destroyed in reverse, so
    // the shell goes before the spawner and the directory it works with.
    TempDir dir;
    fs::path data = dir / "share/com.zelmorant.station";
    std::shared_ptr<RecordingSpawner> spawner = std::make_shared<RecordingSpawner>();
    Shell shell;
};

TEST_F(SetupTest, AFirstStartCreatesTheStationsFilesAndStartsBothTasks) {
    ASSERT_TRUE(setup_station(shell));
    // The missing parent directory is made by the start as well, and it has to be as private as
    // the station's own directory.
    EXPECT_EQ(mode_of(dir / "share"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    EXPECT_TRUE(fs::is_regular_file(data / "station.sqlite"));
    EXPECT_EQ(files_in(data / "logs"), std::vector<std::string>{log::file_name_for(time::now())});
    ASSERT_TRUE(shell.state);
    ASSERT_TRUE(shell.tray);
    // The exact list also fixes the order of the two spawns and rules out a third.
    EXPECT_EQ(spawner->names, (std::vector<std::string>{"sync", "physical_probe"}));

    // Not linked: the window shows, with its taskbar entry; a close hides it.
    shell.window->start();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window->window())); }));
    EXPECT_FALSE(shell.window->accessory());
    gtk_window_close(shell.window->window());
    ASSERT_TRUE(run_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell.window->window())); }));
    EXPECT_NE(shell.window->window(), nullptr);

    // Events go to the log file from now on.
    log::info("zelmorant_station_lib::app", "written after setup");
    // Read straight after the call, without running the main loop, so the line must have reached
    // the file by the time log::info returns.
    EXPECT_NE(read_file(data / "logs" / log::file_name_for(time::now())).find("written after setup"),
              std::string::npos);
}

TEST_F(SetupTest, AStoredCompanyHidesTheWindowAtStartEvenWithoutAStationId) {
    store({{"company_name", "Panadería"}});
    ASSERT_TRUE(setup_station(shell));
    shell.window->start();
    // A window that stays hidden gives no event to wait for, so the test allows a fixed time in
    // which it could wrongly appear.
    run_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell.window->window())));
    EXPECT_TRUE(shell.window->accessory());
    auto items = tray_items();
    // Positions follow the tray's order: 0 is the company line, 3 is Desvincular and 4 is
    // Restablecer identidad. The company enables item 3, while item 4 depends on the station id,
    // which is absent here.
    EXPECT_EQ(items[0].text, "Panadería");
    EXPECT_TRUE(items[3].enabled);
    EXPECT_FALSE(items[4].enabled);
}

TEST_F(SetupTest, AStationIdWithoutACompanyKeepsTheWindow) {
    store({{"station_id", "s-1"}});
    ASSERT_TRUE(setup_station(shell));
    shell.window->start();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window->window())); }));
    // The mirror image of the previous test: the id alone enables item 4, and without a company
    // item 3 stays off and the first line reads as not linked.
    auto items = tray_items();
    EXPECT_EQ(items[0].text, "Sin vincular");
    EXPECT_FALSE(items[3].enabled);
    EXPECT_TRUE(items[4].enabled);
}

// Each parameter value runs with a fixture of its own, so the flag cleared by one run cannot
// affect the next.
struct OwedCleanupTest : SetupTest, ::testing::WithParamInterface<const char*> {};

// Whatever the flag holds, its presence owes the clean-up.
INSTANTIATE_TEST_SUITE_P(AnyValue, OwedCleanupTest, ::testing::Values("1", "0", ""));

TEST_P(OwedCleanupTest, LogFilesAreRemovedBeforeLoggingStarts) {
    store({{"logs_cleanup_pending", GetParam()}});
    fs::create_directories(data / "logs/kept");
    std::ofstream(data / "logs/station.log.2026-01-01") << "old\n";
    // Text already in today's file lets the empty read at the end prove removal: a writer that
    // merely appended would keep this line.
    std::ofstream(data / "logs" / log::file_name_for(time::now())) << "today before the reset\n";
    ASSERT_TRUE(setup_station(shell));
    // The flag must be gone after the clean-up, or the following start would delete the logs
    // again.
    EXPECT_FALSE(setting(kLogsCleanupPendingSetting));
    // Today's file is opened anew by the writer; the subdirectory stays.
    EXPECT_EQ(files_in(data / "logs"), (std::vector<std::string>{"kept", log::file_name_for(time::now())}));
    EXPECT_EQ(read_file(data / "logs" / log::file_name_for(time::now())), "");
}

TEST_F(SetupTest, LogFilesStayWhenNoCleanupIsOwed) {
    // Creates a database without the flag, so this is a later start with nothing owed rather than
    // a first start.
    store({});
    fs::create_directories(data / "logs");
    std::ofstream(data / "logs/station.log.2026-01-01") << "old\n";
    ASSERT_TRUE(setup_station(shell));
    EXPECT_EQ(read_file(data / "logs/station.log.2026-01-01"), "old\n");
}

TEST_F(SetupTest, FailuresEndTheSetupBeforeAnythingIsLogged) {
    // The database path is a directory.
    fs::create_directories(data / "station.sqlite");
    auto ended = setup_station(shell);
    ASSERT_FALSE(ended);
    EXPECT_FALSE(ended.error().message().empty());
    // The remaining checks show that a failed start leaves no trace in the process: no log file,
    // no installed writer, no state and no spawned task.
    EXPECT_EQ(files_in(data / "logs"), std::vector<std::string>{});
    EXPECT_EQ(log::installed(), nullptr);
    EXPECT_FALSE(shell.state);
    EXPECT_TRUE(spawner->names.empty());
}

// A data directory copied from an earlier station (cp -r, a restore): its
// directories 0755 and its files 0644. A copy of a running station (or one
// left by a killed run) brings the database's "-wal" and "-shm" along.
struct EarlierCopyTest : SetupTest, ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(StoppedOrRunning, EarlierCopyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OfARunningStation" : "OfAStoppedStation"; });

TEST_P(EarlierCopyTest, EveryFileOfTheStationIsMadePrivateAtStart) {
    const bool running = GetParam();
    const fs::path earlier = dir / "earlier";
    fs::create_directories(earlier / "logs");
    std::ofstream(earlier / "logs/station.log.2026-01-01") << "old\n";
    std::ofstream(earlier / "logs" / log::file_name_for(time::now())) << "today before the copy\n";
    {
        // The connection stays open to the end of this block. Copying inside it catches the "-wal"
        // file of a live database; closing the last connection makes SQLite fold that file back
        // and delete it, which gives the stopped case.
        auto database = db::Database::open(earlier / "station.sqlite");
        ASSERT_TRUE(database);
        ASSERT_TRUE(database->set_setting("company_name", "Panadería"));
        // fs::copy creates the last directory of its target but not the parents, so those have to
        // exist first.
        fs::create_directories(data.parent_path());
        if (running) fs::copy(earlier, data, fs::copy_options::recursive);
    }
    if (!running) fs::copy(earlier, data, fs::copy_options::recursive);
    // Confirms that the copy really has the shape the parameter names before anything is concluded
    // from it.
    ASSERT_EQ(fs::exists(data / "station.sqlite-wal"), running);
    // The recursive iterator visits what is below data but not data itself, hence this separate
    // call.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    for (const auto& entry : fs::recursive_directory_iterator(data))
        ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0);

    ASSERT_TRUE(setup_station(shell));
    // In the running case the name may still be only in the copied "-wal", so a start that threw
    // the companions away would lose it.
    EXPECT_EQ(setting("company_name"), "Panadería");
    // The database's companions are there while the station runs.
    EXPECT_TRUE(fs::exists(data / "station.sqlite-wal"));
    EXPECT_TRUE(fs::exists(data / "station.sqlite-shm"));
    EXPECT_EQ(mode_of(data), 0700u);
    // Counting keeps the loop from passing because it met too few entries. Today's log was copied
    // as well and the writer takes up that same name, so logs holds two files, not three.
    std::size_t seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
        ++seen;
    }
    EXPECT_EQ(seen, 6u);  // the database, its two companions, the logs directory and its two files
}

struct ForeignEntry {
    const char* name;
    const char* entry;  // in the data directory; empty: the directory itself
};

struct ForeignEntryTest : SetupTest, ::testing::WithParamInterface<ForeignEntry> {};
INSTANTIATE_TEST_SUITE_P(Entries, ForeignEntryTest,
                         ::testing::Values(ForeignEntry{"TheDataDirectory", ""},
                                           ForeignEntry{"TheLogsDirectory", "logs"},
                                           ForeignEntry{"TheDatabase", "station.sqlite"},
                                           ForeignEntry{"TheWal", "station.sqlite-wal"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ForeignEntryTest, AnEntryOfAnotherUserEndsTheStartBeforeAnythingIsLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Every entry named by a parameter is created first, so that the chown below has something to
    // change.
    store({});
    fs::create_directories(data / "logs");
    std::ofstream(data / "logs/station.log.2026-01-01") << "old\n";
    std::ofstream(data / "station.sqlite-wal").flush();
    // An empty name selects data itself. Joining the empty string would add a trailing slash, and
    // the path in the expected message would no longer match.
    const fs::path entry = *GetParam().entry ? data / GetParam().entry : data;
    // Only this one entry changes owner. Root can still open it, so the start has to end because
    // of an ownership check, not a denied access.
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);

    auto ended = setup_station(shell);
    ASSERT_FALSE(ended);
    // The noun follows the kind of entry: "" and "logs" give "station directory", the database and
    // its "-wal" give "station file".
    const std::string noun = fs::is_directory(entry) ? "station directory" : "station file";
    EXPECT_EQ(ended.error().message(), noun + " belongs to another user: " + entry.string());
    EXPECT_EQ(files_in(data / "logs"), std::vector<std::string>{"station.log.2026-01-01"});
    EXPECT_EQ(log::installed(), nullptr);
    EXPECT_FALSE(shell.state);
    EXPECT_TRUE(spawner->names.empty());
}

// A link in the database's or its journal's place ends the start with its
// message, before anything is written through it.
struct PlantedLink {
    // The first field becomes the test's name, and entry is the place in the data directory that
    // the link takes. message holds only the beginning of the error, to which the test appends the
    // link's path.
    const char* name;
    const char* entry;
    bool foreign;  // the link and its target belong to another user
    const char* message;
};

struct PlantedLinkTest : SetupTest, ::testing::WithParamInterface<PlantedLink> {};
INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest,
                         ::testing::Values(PlantedLink{"TheDatabaseOfAnotherUser", "station.sqlite", true,
                                                       "station file belongs to another user: "},
                                           PlantedLink{"TheWal", "station.sqlite-wal", false,
                                                       "station file is a link: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PlantedLinkTest, EndsTheStartBeforeAnythingIsWrittenThroughIt) {
    const PlantedLink& planted = GetParam();
    if (planted.foreign && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // The database is closed again on return and SQLite has removed its "-wal", so that name is
    // free for the link.
    store({{"company_name", "Panadería"}});
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path target = elsewhere / "target";
    // For the database case the target is a valid database, so opening it through the link would
    // succeed if ownership were not checked. The "-wal" case keeps the real database and links to
    // an empty file.
    if (planted.foreign) {
        fs::remove(data / "station.sqlite");
        ASSERT_TRUE(db::Database::open(target));
    } else {
        std::ofstream(target) << "";
    }
    const fs::path link = data / planted.entry;
    fs::create_symlink(target, link);
    // lchown changes the link itself, where chown would follow it and change the target a second
    // time.
    if (planted.foreign)
        for (const auto& path : {elsewhere, target, link}) ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    // The names reveal a journal created beside the target, and the size reveals data written into
    // it.
    const auto before = files_in(elsewhere);
    const auto size = fs::file_size(target);

    auto ended = setup_station(shell);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), planted.message + link.string());
    EXPECT_EQ(files_in(elsewhere), before);
    EXPECT_EQ(fs::file_size(target), size);
    EXPECT_EQ(files_in(data / "logs"), std::vector<std::string>{});
    EXPECT_EQ(log::installed(), nullptr);
    EXPECT_FALSE(shell.state);
    EXPECT_TRUE(spawner->names.empty());
}

// A log file of an earlier day left by a start as another user (sudo): the
// station starts, leaves it as it is and says so in its log.
TEST_F(SetupTest, AnEarlierLogFileOfAnotherUserIsLeftAloneWithAWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    store({});
    fs::create_directories(data / "logs");
    const fs::path old = data / "logs/station.log.2024-01-01";
    std::ofstream(old) << "old\n";
    // Sets the mode explicitly so that it does not depend on the umask. The start makes its own
    // files 0600, so an unchanged 0644 shows this one was not touched.
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);

    ASSERT_TRUE(setup_station(shell));
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(old), "old\n");
    ASSERT_TRUE(shell.state);
    EXPECT_EQ(spawner->names, (std::vector<std::string>{"sync", "physical_probe"}));
    const std::string today = read_file(data / "logs" / log::file_name_for(time::now()));
    // Matched as one fragment, so the level, message, path and reason must stand in the same
    // record and in this order.
    EXPECT_NE(today.find(R"("level":"WARN","fields":{"message":"station log file left alone","path":")" + old.string() +
                         R"(","reason":"belongs to another user"})"),
              std::string::npos)
        << today;
}

TEST_F(SetupTest, ADirectoryThatCannotBeMadeEndsTheSetup) {
    fs::create_directories(data);
    std::ofstream(data / "logs") << "a file where the logs directory goes";
    EXPECT_FALSE(setup_station(shell));

    // The second attempt reuses the shell of the failed one, so a failure must leave it fit for
    // another setup.
    shell.services.data_directory = std::make_shared<NoDataDirectory>();
    auto ended = setup_station(shell);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "no user data directory is known");
}

TEST_F(SetupTest, AnInstalledLogWriterIsTheLoggingFacilitysOwnFailure) {
    log::install(std::make_shared<log::CaptureSink>());
    auto ended = setup_station(shell);
    ASSERT_FALSE(ended);
    // The payload type, not the text, is what tells this failure from the other ways a setup can
    // end.
    EXPECT_NE(ended.error().payload<LogWriterFailure>(), nullptr);
}

TEST_F(SetupTest, LaunchesHandedOverEarlyAreServedOnceTheStateIsThere) {
    handle_launch(shell,
                  LaunchMessage{{"--hidden", "zelmorant-station://command/6f1c2a4e-1b2c-4d3e-8f40-5a6b7c8d9e0f"}, "/"});
    shell.opened_urls = {"zelmorant-station://command/6f1c2a4e-1b2c-4d3e-8f40-5a6b7c8d9e01"};
    // Only the launch given to handle_launch is queued here. The address in opened_urls waits in
    // its own list, and both must be served.
    EXPECT_EQ(shell.pending_launches.size(), 1u);
    ASSERT_TRUE(setup_station(shell));
    // Still two names directly after setup: the waiting links are served later from the main loop,
    // which run_until turns until 2 + 2 = 4 names are there.
    EXPECT_EQ(spawner->names, (std::vector<std::string>{"sync", "physical_probe"}));
    ASSERT_TRUE(run_until([&] { return spawner->names.size() == 4; }));
    EXPECT_EQ(spawner->names[2], "deep_link");
    EXPECT_EQ(spawner->names[3], "deep_link");
    // Later launches go straight to the station.
    handle_launch(shell, LaunchMessage{{"zelmorant-station://command/6f1c2a4e1b2c4d3e8f405a6b7c8d9e0f"}, "/"});
    // The count rises without running the main loop, so a launch is now handled within the call.
    // The id without dashes is accepted too.
    EXPECT_EQ(spawner->names.size(), 5u);
    handle_launch(shell, LaunchMessage{{"--hidden"}, "/"});
    // A launch that carries no link spawns nothing.
    EXPECT_EQ(spawner->names.size(), 5u);
}

}  // namespace
}  // namespace zelmorant::app
