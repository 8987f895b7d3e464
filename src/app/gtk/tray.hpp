#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk/app_context.hpp"
#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "common/error.hpp"
#include "lib/gio/gobject_ptr.hpp"

using AppIndicator = struct _AppIndicator;  // NOLINT(bugprone-reserved-identifier): the C library's own struct name

namespace zelmorant::app {

// The tray's id on the session bus.
inline constexpr const char* kTrayId = "zelmorant-station";

struct TrayItem {
    std::string id;
    std::string text;
    bool enabled = false;

    friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

// What the menu is built from: read once at start, each value under its own
// hold of the database lock; a broken lock or a failed read counts as none.
struct TraySettings {
    std::optional<std::string> company_name;
    bool has_station_id = false;
};
TraySettings read_tray_settings(StationState& state);

// The six items, in order.
std::vector<TrayItem> tray_menu_items(const TraySettings& settings);

// What "quit" does; by default the process ends with status 0. It runs at
// once, or, while an unlink or the changing part of a reset runs, once that
// has ended (on its thread).
struct TrayActions {
    std::function<void()> quit;
};

// The tray's menu handler, on the main thread. "open", "unlink" and
// "reset_identity" run as tasks through the shell's spawner (none: skipped),
// so the main loop never waits for the browser, the lock or the key store.
void handle_tray_menu(const ShellServices& shell, StationState& state, std::string_view id,
                      const TrayActions& actions = {});

// The icon as a PNG file for the tray host: "<dir>/zelmorant-station.png".
Result<std::filesystem::path> write_tray_icon(const Icon& icon, const std::filesystem::path& dir);
// Where the tray icon file goes: a private directory under the user's
// runtime directory.
std::filesystem::path tray_icon_directory();

// The status-bar item with its menu (an AppIndicator exported on the
// session bus). Kept for the life of the process.
class Tray {
public:
    using ItemHandler = std::function<void(const std::string& id)>;

    // `icon` is an image file, or none for a tray icon without an image.
    static Result<std::unique_ptr<Tray>> build(const std::vector<TrayItem>& items,
                                               const std::optional<std::filesystem::path>& icon, ItemHandler on_item);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    AppIndicator* indicator() const { return indicator_.get(); }
    GtkMenu* menu() const { return GTK_MENU(menu_.get()); }

private:
    Tray() = default;
    struct Item {
        Tray* tray;
        std::string id;
    };
    static void on_activate(GtkMenuItem*, gpointer item);

    gio::GObjectPtr<AppIndicator> indicator_;
    gio::GObjectPtr<GtkWidget> menu_;
    ItemHandler on_item_;
    std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace zelmorant::app
