/*
 * Builds the tray menu and its indicator and carries out what the user picks there. The settings
 * decide the item texts and which items are enabled; Tray::build turns the items into GTK widgets,
 * and an activated one reports its id, which handle_tray_menu maps to an action. Slow actions
 * become coroutines on the shell's spawner, so the main loop stays free. The ids are the link
 * between both halves and have to match.
 */
#include "app/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>

#include "app/gtk/main_window.hpp"
#include "app/gtk/platform_services.hpp"
#include "app/identity.hpp"
#include "app/settings_keys.hpp"
#include "common/reporting.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"

namespace zelmorant::app {
namespace fs = std::filesystem;
namespace {

// Flattens two levels: a failed read and a setting that is not stored both come back as none.
std::optional<std::string> read_setting(StationState& state, std::string_view key) {
    auto value = state.db.with([key](db::Database& db) { return db.setting(key); });
    if (!value) return std::nullopt;
    return *value;
}

// Opening can block until the opener ends or its wait limit passes, so it runs on a blocking
// worker. The parameters are taken by value because the coroutine outlives the menu handler that
// starts it.
runtime::Task<void> open_in_browser(std::shared_ptr<UrlOpener> opener, std::string url) {
    co_await runtime::spawn_blocking([opener, url] { (void)opener->open(url); });
}

// After a tray action that ran under the database lock: a broken lock
// skipped it silently, an error of the action is logged under `stage`; the
// window is shown either way.
void after_locked(const ShellServices& shell, std::string_view stage, const LockedAction& outcome) {
    if (outcome.ran && !outcome.status) log_background_error(stage, outcome.status.error());
    show_main_window(shell);
}

// The action runs on a blocking worker of the runtime: the main loop goes on
// while it holds the database lock and waits on the key store.
runtime::Task<void> unlink_from_tray(ShellServices shell, StationState& state) {
    auto outcome = co_await unlink_locked(state);
    after_locked(shell, "station_unlink", outcome);
}

runtime::Task<void> reset_from_tray(ShellServices shell, StationState& state) {
    auto outcome = co_await reset_identity_locked(shell, state);
    after_locked(shell, "station_identity_reset", outcome);
}

}  // namespace

TraySettings read_tray_settings(StationState& state) {
    TraySettings settings;
    settings.company_name = read_setting(state, kCompanyNameSetting);
    settings.has_station_id = read_setting(state, kStationIdSetting).has_value();
    return settings;
}

// The first two items only show information and are disabled. With no company but a stored station
// id, the first reads "Sin vincular", "unlink" is greyed out and "reset_identity" can be chosen.
std::vector<TrayItem> tray_menu_items(const TraySettings& settings) {
    return {
        {"company", settings.company_name.value_or("Sin vincular"), false},
        {"status", config::kProductName, false},
        {"open", "Abrir Zelmorant", true},
        {"unlink", "Desvincular", settings.company_name.has_value()},
        {"reset_identity", "Restablecer identidad", settings.has_station_id},
        {"quit", "Salir", true},
    };
}

void handle_tray_menu(const ShellServices& shell, StationState& state, std::string_view id,
                      const TrayActions& actions) {
    if (id == "open") {
        if (!shell.url_opener) return;
        std::string url = config::current().web_base_url;
        if (shell.spawner) shell.spawner->spawn("open_web_app", open_in_browser(shell.url_opener, std::move(url)));
    } else if (id == "quit") {
        // An unlink or a reset under way is finished first.
        std::function<void()> quit = actions.quit;
        if (!quit)
            quit = [] {
                // _Exit does not run the normal exit steps, so buffered output is flushed by hand.
                std::fflush(nullptr);
                std::_Exit(0);
            };
        state.quit.quit(std::move(quit));
    } else if (id == "unlink") {
        if (shell.spawner) shell.spawner->spawn("tray_unlink", unlink_from_tray(shell, state));
    } else if (id == "reset_identity") {
        if (shell.spawner) shell.spawner->spawn("tray_identity_reset", reset_from_tray(shell, state));
    }
}

fs::path tray_icon_directory() {
    return fs::path(g_get_user_runtime_dir()) / "zelmorant-station";
}

// The image is written under a temporary name and renamed, so the tray host never finds a
// half-written PNG at the final path.
Result<fs::path> write_tray_icon(const Icon& icon, const fs::path& dir) {
    if (auto made = create_private_directories(dir); !made) return tl::unexpected(made.error());
    auto pixbuf = icon_pixbuf(icon);
    if (!pixbuf) return fail("cannot build the tray icon image");
    const fs::path path = dir / "zelmorant-station.png";
    const fs::path temp = dir / "zelmorant-station.png.tmp";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", &error, nullptr)) {
        // Copied before g_clear_error frees the GError that owns the text.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("cannot write the tray icon: " + message);
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return fail("cannot write the tray icon: " + ec.message());
    return path;
}

Result<std::unique_ptr<Tray>> Tray::build(const std::vector<TrayItem>& items, const std::optional<fs::path>& icon,
                                          ItemHandler on_item) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->on_item_ = std::move(on_item);
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return fail("cannot create the tray menu");
    // A new menu starts with a floating reference; sinking it gives a reference of our own, which
    // adopt then takes over.
    g_object_ref_sink(menu);
    tray->menu_ = gio::GObjectPtr<GtkWidget>::adopt(menu);
    for (const auto& entry : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        if (!item) return fail("cannot create the tray menu item " + entry.id);
        gtk_widget_set_sensitive(item, entry.enabled);
        // The signal handler keeps a raw pointer to this Item. Each one has its own heap
        // allocation, so its address holds when the vector grows.
        auto& slot = tray->items_.emplace_back(std::make_unique<Item>(Item{tray.get(), entry.id}));
        g_signal_connect(item, "activate", G_CALLBACK(&Tray::on_activate), slot.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
    const std::string icon_name = icon ? icon->string() : std::string();
    tray->indicator_ = gio::GObjectPtr<AppIndicator>::adopt(
        app_indicator_new(kTrayId, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!tray->indicator_) return fail("cannot create the tray icon");
    // The menu is attached before the indicator turns active, so it does not appear without one.
    app_indicator_set_menu(tray->indicator(), GTK_MENU(menu));
    app_indicator_set_status(tray->indicator(), APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    // The indicator, which holds the menu, goes first.
    indicator_.reset();
    // Destroys the menu items while items_ still exists. As the last member, items_ would
    // otherwise be freed before menu_ and leave the signal handlers with dangling pointers.
    if (menu_) gtk_widget_destroy(menu_.get());
}

void Tray::on_activate(GtkMenuItem* widget, gpointer data) {
    // A disabled item cannot be chosen, whatever the tray host sends.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(widget))) return;
    auto* item = static_cast<Item*>(data);
    if (item->tray->on_item_) item->tray->on_item_(item->id);
}

}  // namespace zelmorant::app
