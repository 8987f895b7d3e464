/*
 * Checks the tray in three stages: the list of items worked out from stored settings, the menu
 * that a built tray exports on the session bus, and the actions behind the item ids. The first
 * stage needs no display. The second reads the menu back through DbusMenu and polls, because both
 * the export and the replies arrive through the main loop of this same process. The third uses a
 * fixture with a station database, an in-memory key store and fakes for window and browser; the
 * window's counter shows when a background action has come to its end.
 */
#include <gtest/gtest.h>

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/gtk/platform_services.hpp"
#include "app/gtk/tray.hpp"
#include "app/settings_keys.hpp"
#include "config/config.hpp"
#include "credentials/credentials.hpp"
#include "credentials/key_store.hpp"
#include "gtk_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/stalled_key_store.hpp"

namespace zelmorant::app {
namespace {
using namespace testing;

// Skips the database, so a test can state a combination of the two settings by hand.
std::vector<TrayItem> items_for(std::optional<std::string> company, bool station_id) {
    return tray_menu_items(TraySettings{std::move(company), station_id});
}

TEST(TrayMenu, SixItemsFromTheStoredSettings) {
    EXPECT_EQ(items_for(std::nullopt, false), (std::vector<TrayItem>{
                                                  {"company", "Sin vincular", false},
                                                  {"status", "Zelmorant Station", false},
                                                  {"open", "Abrir Zelmorant", true},
                                                  {"unlink", "Desvincular", false},
                                                  {"reset_identity", "Restablecer identidad", false},
                                                  {"quit", "Salir", true},
                                              }));
    // Just what depends on the settings varies here: the first text and whether items 3 and 4 can
    // be chosen. Unlinking follows the company name alone and resetting follows the station id
    // alone, so each is also tried without the other.
    const struct {
        std::optional<std::string> company;
        bool station_id;
        const char* first;
        bool unlink;
        bool reset;
    } cases[] = {
        {"Panadería La Ceiba", true, "Panadería La Ceiba", true, true},
        {"Solo empresa", false, "Solo empresa", true, false},
        {std::nullopt, true, "Sin vincular", false, true},
        {"", false, "", true, false},  // an empty name counts as stored
        {" con blancos ", true, " con blancos ", true, true},
    };
    for (const auto& k : cases) {
        auto items = items_for(k.company, k.station_id);
        // The positions are those of the full list above: 0 is the company, 3 is "unlink" and 4 is
        // "reset_identity".
        EXPECT_EQ(items[0].text, k.first);
        EXPECT_EQ(items[3].enabled, k.unlink);
        EXPECT_EQ(items[4].enabled, k.reset);
    }
}

TEST(TrayMenu, SettingsAreReadOnceEachAndABrokenLockCountsAsNone) {
    StationDatabase station;
    // The company name is stored but empty. It must come back as an empty string and not as
    // nullopt, since the menu tells the two apart.
    station.set_settings({{"company_name", ""}, {"station_id", "s"}});
    StationState state(station.open());
    station.use_lock(state.db);
    TraySettings read = read_tray_settings(state);
    EXPECT_EQ(read.company_name, "");
    EXPECT_TRUE(read.has_station_id);

    (void)state.db.with([](db::Database&) -> int { throw std::runtime_error("poison"); });
    // The callback above threw while it held the database, so this second read fails on the lock.
    // Both settings then count as absent, although the rows are still stored.
    read = read_tray_settings(state);
    EXPECT_FALSE(read.company_name);
    EXPECT_FALSE(read.has_station_id);
}

// A dbusmenu label as a host shows it: "_x" marks a mnemonic, "__" is "_".
std::string displayed(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        // Skips the mark and keeps the character after it: "_C" gives "C" and "__" gives "_". A
        // "_" at the very end has nothing to mark and stays, so "a_" gives "a_".
        if (label[i] == '_' && i + 1 < label.size()) ++i;
        out += label[i];
    }
    return out;
}

// The dbusmenu of the indicator, reached over the session bus as a tray
// host reaches it.
class DbusMenu {
public:
    DbusMenu() {
        GError* error = nullptr;
        // GLib shares one session connection within a process. The reference taken here is given
        // back in the destructor, which leaves the connection open for its other users.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_TRUE(bus_) << (error ? error->message : "");
        g_clear_error(&error);
    }
    ~DbusMenu() {
        if (bus_) g_object_unref(bus_);
    }

    // (id, label, enabled) of each top-level item, in order.
    std::vector<std::tuple<int, std::string, bool>> layout() {
        std::vector<std::tuple<int, std::string, bool>> out;
        // Polled until the indicator has exported its menu.
        GVariant* reply = call("GetLayout", g_variant_new("(iias)", 0, -1, nullptr), false);
        // A failed call is no test failure here: the menu may not be exported yet. The empty list
        // makes the caller's run_until ask again.
        if (!reply) return out;
        for (const auto& item : dbusmenu_items(reply))
            out.emplace_back(item.id, displayed(item.type.empty() ? item.label : item.type),
                             item.enabled);  // separators by type
        return out;
    }

    // The labels of the top-level items as exported, mnemonic marks included.
    std::vector<std::string> exported_labels() {
        std::vector<std::string> out;
        // Parent 0 is the root of the menu, depth -1 asks for the whole tree, and the null pointer
        // builds an empty list of property names, which in this protocol stands for all
        // properties.
        GVariant* reply = call("GetLayout", g_variant_new("(iias)", 0, -1, nullptr), false);
        if (!reply) return out;
        for (const auto& item : dbusmenu_items(reply)) out.push_back(item.label);
        return out;
    }

    // Sends the event a host sends for a click. A D-Bus error fails the test, even for a disabled
    // item: such a click has to be accepted and then have no effect. The reply carries nothing to
    // read and is just released.
    void click(int id) {
        GVariant* reply = call(
            "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), static_cast<guint32>(0)), true);
        if (reply) g_variant_unref(reply);
    }

    // D-Bus allows only ASCII letters, digits and underscores between the slashes of an object
    // path, so a hyphen could not stand here.
    std::string path() const { return std::string("/org/ayatana/NotificationItem/") + "zelmorant_station/Menu"; }

private:
    // Calls the menu asynchronously and runs the main loop until the reply is in. The menu is
    // served by this same process, so a blocking call would stop the very loop that has to answer
    // it. The result is a reference that passes to the caller, or null if the call failed.
    GVariant* call(const char* method, GVariant* args, bool must_succeed) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } pending;
        // The destination is this connection's own unique name, because the exporter and the
        // caller share the connection. The 5000 ms limit turns a missing answer into an error, so
        // the callback runs in that case too.
        g_dbus_connection_call(
            bus_, g_dbus_connection_get_unique_name(bus_), path().c_str(), "com.canonical.dbusmenu", method, args,
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) p->error = error->message;
                g_clear_error(&error);
                p->done = true;
            },
            &pending);
        EXPECT_TRUE(run_until([&] { return pending.done; }));
        // Callers that poll pass false and take a null reply to mean "not yet".
        if (must_succeed) EXPECT_EQ(pending.error, "");
        return pending.reply;
    }

    GDBusConnection* bus_ = nullptr;
};

TEST(Tray, ExportsItsSixItemsWithTheIcon) {
    init_gtk();
    TempDir dir;
    auto icon = write_tray_icon(*shared_context()->default_window_icon, dir / "icons");
    ASSERT_TRUE(icon) << icon.error().message();
    int width = 0, height = 0;
    // Reads the size from the written file, so the check covers what is on disk and not the pixbuf
    // it came from.
    ASSERT_TRUE(gdk_pixbuf_get_file_info(icon->c_str(), &width, &height));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(512, 512));

    // The name has a non-ASCII letter and an underscore, so the comparison below also covers the
    // trip through the label's encoding. With a company but no station id, "Desvincular" is
    // enabled and "Restablecer identidad" is not.
    auto tray = Tray::build(items_for("Tienda Ñ_1", false), *icon, {});
    ASSERT_TRUE(tray);
    EXPECT_EQ(app_indicator_get_icon((*tray)->indicator()), icon->string());
    EXPECT_EQ(app_indicator_get_status((*tray)->indicator()), APP_INDICATOR_STATUS_ACTIVE);
    EXPECT_EQ(app_indicator_get_title((*tray)->indicator()), nullptr);

    DbusMenu menu;
    std::vector<std::pair<std::string, bool>> shown;
    ASSERT_TRUE(run_until([&] {
        auto layout = menu.layout();
        // run_until may call this several times, so what an earlier try collected must go first;
        // otherwise two complete reads would add up to twelve entries.
        shown.clear();
        for (const auto& [id, label, enabled] : layout) shown.emplace_back(label, enabled);
        return shown.size() == 6;
    }));
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{{"Tienda Ñ_1", false},
                                                                {"Zelmorant Station", false},
                                                                {"Abrir Zelmorant", true},
                                                                {"Desvincular", true},
                                                                {"Restablecer identidad", false},
                                                                {"Salir", true}}));
}

// Tray hosts read "_" as a mnemonic mark: the company name goes out with
// each one doubled, so that it shows exactly as stored.
TEST(Tray, TheCompanyNameShowsExactlyAsStored) {
    init_gtk();
    // Covers marks at both ends, two in a row, a name that is nothing but a mark, and a name
    // without any.
    for (const std::string name : {"_Caja__del_Sol_", "_", "Tienda sin marcas"}) {
        SCOPED_TRACE(name);
        auto tray = Tray::build(items_for(name, true), std::nullopt, {});
        ASSERT_TRUE(tray);
        DbusMenu menu;
        std::vector<std::string> labels;
        ASSERT_TRUE(run_until([&] { return (labels = menu.exported_labels()).size() == 6; }));
        std::string doubled;
        // Builds the expected label apart from the tray's code: "_Caja__del_Sol_" must go out as
        // "__Caja____del__Sol__", which displayed() then turns back into the name.
        for (char c : name) doubled += c == '_' ? std::string("__") : std::string(1, c);
        EXPECT_EQ(labels[0], doubled);
        EXPECT_EQ(displayed(labels[0]), name);
        // Each round reads its menu from the same object path. The old tray is dropped and the
        // loop runs for a moment, so the next round does not meet the old menu.
        tray->reset();
        run_for(std::chrono::milliseconds(50));
    }
}

TEST(Tray, MenuChoicesReachTheHandlerButDisabledItemsDoNot) {
    init_gtk();
    std::vector<std::string> chosen;
    auto tray =
        Tray::build(items_for(std::nullopt, false), std::nullopt, [&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(tray);
    DbusMenu menu;
    std::vector<std::tuple<int, std::string, bool>> layout;
    ASSERT_TRUE(run_until([&] { return (layout = menu.layout()).size() == 6; }));
    // The ids are taken from the layout, since the exporter assigns them and they need not equal
    // the positions. Positions 2 and 5 are enabled; 0, 3 and 4 are disabled with these settings
    // and are clicked last.
    for (int index : {2, 5, 0, 3, 4}) menu.click(std::get<0>(layout[index]));
    run_until([&] { return chosen.size() >= 2; });
    // Both expected choices may be in already; the extra time lets a choice from a disabled item
    // arrive and spoil the comparison.
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(chosen, (std::vector<std::string>{"open", "quit"}));
}

// Records what the tray asks of the window and the browser.
struct FakeWindow final : MainWindow {
    // Atomic, so that a task may count on its own thread while the test reads on the main one.
    std::atomic<int> shown{0};
    std::atomic<int> hidden{0};
    void hide_after_link() override { ++hidden; }
    void show_main_window() override { ++shown; }
};

struct FakeOpener final : UrlOpener {
    std::mutex mutex;
    std::vector<std::string> urls;
    bool refuse = false;
    Status open(const std::string& url) override {
        std::lock_guard lock(mutex);
        // Recorded before the refusal, so a test can wait for a failed attempt just as for a
        // successful one.
        urls.push_back(url);
        if (refuse) return fail("no browser (url_open_failed)");
        return {};
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex);
        return urls;
    }
};

struct TrayActionsTest : ::testing::Test {
    TrayActionsTest() {
        // Replaces the store that the credentials functions use, so keys set in a test land in
        // memory and not in the user's keyring.
        credentials::install_store(store);
        shell.main_window = window;
        shell.url_opener = opener;
        station.use_lock(state.db);
        // Stands in for the process environment: both XDG directories lie under the station's own
        // data directory and any other name reads as unset. The root is captured by value, because
        // the two services keep the function after this constructor has returned.
        auto env = [root = station.data_dir()](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return (root / "data").string();
            if (name == "XDG_CONFIG_HOME") return (root / "config").string();
            return std::nullopt;
        };
        shell.data_directory = std::make_shared<XdgDataDirectory>(env);
        shell.start_at_login = std::make_shared<XdgAutostart>("/usr/bin/zelmorant-station", env);
        shell.spawner = spawner;
    }
    // The actions run as tasks; each ends by showing the window.
    void choose_and_wait(std::string_view id) {
        // Read before the action starts, since a quick task could show the window before a later
        // read. The assertion leaves just this helper when it fails, so callers also check the
        // count themselves.
        const int before = window->shown;
        handle_tray_menu(shell, state, id);
        ASSERT_TRUE(run_until([&] { return window->shown == before + 1; })) << id;
    }
    // Takes the value without a check, so it suits tests whose database lock still works.
    std::optional<std::string> setting(std::string_view key) {
        return state.db.with([key](db::Database& db) { return db.setting(key); }).value();
    }

    // Members are initialised in this order, and the initialiser of `state` uses `station`, so
    // `station` must come first. The settings are written before the database is opened for the
    // state.
    StationDatabase station;
    std::shared_ptr<credentials::MemoryKeyStore> store = std::make_shared<credentials::MemoryKeyStore>();
    StationState state{[this] {
        station.set_settings({{"station_id", "s-1"}, {"company_name", "Tienda"}, {"cloud_seen_at", "5"}});
        return station.open();
    }()};
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<testing::RuntimeSpawner> spawner = std::make_shared<testing::RuntimeSpawner>();
    ShellServices shell;
    LogCapture logs;
};

TEST_F(TrayActionsTest, OpenHandsTheWebApplicationToTheBrowserAndDropsAFailure) {
    // Through the runtime, the main thread does not wait for the browser.
    handle_tray_menu(shell, state, "open");
    ASSERT_TRUE(run_until([&] { return opener->opened().size() == 1; }));
    EXPECT_EQ(opener->opened(), std::vector<std::string>{config::current().web_base_url});

    // The second attempt is refused by the browser. The failure must leave no trace: no log event
    // and no window, unlike the other actions, which end by showing it.
    opener->refuse = true;
    handle_tray_menu(shell, state, "open");
    ASSERT_TRUE(run_until([&] { return opener->opened().size() == 2; }));
    run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(logs.events().empty());
    EXPECT_EQ(window->shown, 0);
}

TEST_F(TrayActionsTest, UnlinkForgetsTheCompanyAndShowsTheWindow) {
    choose_and_wait("unlink");
    EXPECT_FALSE(setting(kCompanyNameSetting));
    EXPECT_FALSE(setting(kCloudSeenAtSetting));
    // Unlinking drops the company and the time of the last cloud contact, but the station keeps
    // its identity.
    EXPECT_EQ(setting(kStationIdSetting), "s-1");
    EXPECT_EQ(window->shown, 1);
    // Again, with nothing left to delete: succeeds and shows the window.
    choose_and_wait("unlink");
    EXPECT_EQ(window->shown, 2);
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(TrayActionsTest, ResetForgetsTheStationAndShowsTheWindow) {
    // Two kinds of key are stored, one named after the station id and one with a fixed name. The
    // reset has to remove both for the store to end up empty.
    ASSERT_TRUE(credentials::set_blocking("station:s-1", "key"));
    ASSERT_TRUE(credentials::set_blocking("command-p256", "pem"));
    choose_and_wait("reset_identity");
    EXPECT_FALSE(setting(kStationIdSetting));
    EXPECT_FALSE(setting(kCompanyNameSetting));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(window->shown, 1);
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(TrayActionsTest, AResetWithASlowKeyStoreLeavesTheMainLoopResponsive) {
    auto slow = std::make_shared<zelmorant::testing::StalledKeyStore>();
    // Goes directly into the memory behind the slow store, so preparing the test does not stall.
    ASSERT_TRUE(slow->memory().write(credentials::kService, "station:s-1", "key"));
    credentials::install_store(slow);
    int ticks = 0;
    // Ticks on the main loop every 10 ms. Five ticks while the store is stalled therefore mean
    // that the loop went on running for some 50 ms.
    const guint ticker = g_timeout_add(
        10,
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    handle_tray_menu(shell, state, "reset_identity");
    // The main loop keeps running while the reset waits on the store.
    const bool responsive = run_until([&]() -> bool { return slow->stalled() > 0 && ticks >= 5; });
    const int shown_meanwhile = window->shown;
    slow->release();
    ASSERT_TRUE(run_until([&] { return window->shown == 1; }));
    g_source_remove(ticker);
    EXPECT_TRUE(responsive);
    EXPECT_EQ(shown_meanwhile, 0);
    EXPECT_FALSE(setting(kStationIdSetting));
    EXPECT_EQ(slow->memory().size(), 0u);
}

TEST_F(TrayActionsTest, AFailedResetIsLoggedAndTheWindowShownAnyway) {
    ASSERT_TRUE(credentials::set_blocking("station:s-1", "key"));
    store->fail_with("keychain locked");
    choose_and_wait("reset_identity");
    EXPECT_EQ(window->shown, 1);
    bool logged = false;
    for (const auto& e : logs.events())
        if (e.message == "station background operation failed" &&
            LogCapture::field(e, "stage") == "station_identity_reset")
            logged = true;
    EXPECT_TRUE(logged);
    // The keys could not be deleted, so the station id stays as well. A station with keys but no
    // id could not name them any more.
    EXPECT_EQ(setting(kStationIdSetting), "s-1");
}

TEST_F(TrayActionsTest, ABrokenLockSkipsTheActionSilently) {
    (void)state.db.with([](db::Database&) -> int { throw std::runtime_error("poison"); });
    logs.sink().clear();  // the poisoning itself is logged
    choose_and_wait("unlink");
    choose_and_wait("reset_identity");
    // One showing for each of the two skipped actions: the window comes up even though nothing was
    // done.
    EXPECT_EQ(window->shown, 2);
    EXPECT_TRUE(logs.events().empty());
}

// A key store whose deletes wait until released, as one waiting on the
// keyring.
struct StalledDeletes final : credentials::KeyStore {
    // Reading and writing pass straight through; just remove() waits, so a reset runs normally up
    // to its first delete.
    Status make_handle(std::string_view service, std::string_view account) override {
        return memory.make_handle(service, account);
    }
    Result<std::string> read(std::string_view service, std::string_view account) override {
        return memory.read(service, account);
    }
    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        return memory.write(service, account, value);
    }
    Status remove(std::string_view service, std::string_view account) override {
        std::unique_lock lock(mutex);
        // Counted before the wait, so stalls() above zero tells a test that a delete is under way.
        // The wait gives up the mutex, which lets stalls() and release() in meanwhile.
        ++stalled;
        cv.wait_for(lock, std::chrono::minutes(10), [this] { return released; });
        return memory.remove(service, account);
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    int stalls() {
        std::lock_guard lock(mutex);
        return stalled;
    }
    ~StalledDeletes() override { release(); }

    credentials::MemoryKeyStore memory;
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int stalled = 0;
};

// "Salir" while a reset deletes the station's keys: the station quits once
// the reset has finished, never with the keys gone and the station still
// looking linked.
TEST_F(TrayActionsTest, QuitWaitsForAResetUnderWay) {
    auto slow = std::make_shared<StalledDeletes>();
    ASSERT_TRUE(slow->memory.write(credentials::kService, "station:s-1", "key"));
    ASSERT_TRUE(slow->memory.write(credentials::kService, "command-p256", "pem"));
    credentials::install_store(slow);
    std::atomic<int> quits = 0;
    TrayActions actions{[&] { ++quits; }};
    handle_tray_menu(shell, state, "reset_identity");
    // The quit must arrive while a key is being deleted, so the test first waits until the reset
    // is inside the store.
    ASSERT_TRUE(run_until([&] { return slow->stalls() > 0; }));
    handle_tray_menu(shell, state, "quit", actions);
    run_for(std::chrono::milliseconds(100));
    // Had the quit not waited for the reset, it would have been counted in the 100 ms before.
    EXPECT_EQ(quits, 0);
    slow->release();
    ASSERT_TRUE(run_until([&] { return quits == 1; }));
    // The tray's task ends (it shows the window) before the test does.
    ASSERT_TRUE(run_until([&] { return window->shown == 1; }));
    EXPECT_FALSE(setting(kStationIdSetting));
    EXPECT_FALSE(setting(kCompanyNameSetting));
    EXPECT_EQ(slow->memory.size(), 0u);
}

TEST_F(TrayActionsTest, QuitEndsTheApplicationAndOtherIdsDoNothing) {
    int quits = 0;
    TrayActions actions{[&] { ++quits; }};
    // Ids are compared exactly: another case or a trailing space makes an unknown id. "company"
    // and "status" belong to real items, but they have no action.
    for (const char* id : {"company", "status", "Quit", "quit ", "", "unknown"})
        handle_tray_menu(shell, state, id, actions);
    EXPECT_EQ(quits, 0);
    handle_tray_menu(shell, state, "quit", actions);
    // Checked without running the loop: with no reset under way, the quit happens inside the call
    // itself. That is also why a plain int will do here.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(window->shown, 0);
    EXPECT_TRUE(opener->opened().empty());
    EXPECT_EQ(setting(kCompanyNameSetting), "Tienda");
}

}  // namespace
}  // namespace zelmorant::app
