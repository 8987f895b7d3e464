#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/gtk/app_context.hpp"
#include "app/gtk/page_calls.hpp"
#include "app/shell_services.hpp"
#include "lib/gio/gobject_ptr.hpp"

namespace zelmorant::app {

using gio::GObjectPtr;

// Handles one page call on the main thread.
using PageCallHandler =
    std::function<void(std::string_view name, const PageCallOrigin& origin, std::shared_ptr<PageResolver> resolver)>;

// The window "main": a GTK window holding the web view that shows the
// embedded page from the application's scheme. Created once and never
// destroyed by the station; closing it only hides it.
class GtkMainWindow final : public MainWindow, public std::enable_shared_from_this<GtkMainWindow> {
public:
    // Main thread, after gtk_init. The page starts loading at once; the
    // window is mapped by start().
    static std::shared_ptr<GtkMainWindow> create(std::shared_ptr<const ShellContext> context,
                                                 const WindowConfig& config, PageCallHandler on_page_call);
    ~GtkMainWindow() override;

    // Shows the window unless it was hidden before (the setup of a linked
    // station hides it before it was ever shown).
    void start();
    // Makes a close request hide the window instead (handle_main_window_event).
    void hide_on_close();

    // MainWindow, from any thread; the work is done on the main thread.
    void hide_after_link() override;
    void show_main_window() override;

    // Main thread.
    void hide();
    void show_and_focus();
    bool accessory() const { return accessory_; }

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    WebKitWebView* web_view() const { return web_view_; }
    const std::string& label() const { return label_; }

private:
    GtkMainWindow(std::shared_ptr<const ShellContext> context, PageCallHandler on_page_call);
    void build(const WindowConfig& config);
    // A call the bridge posted (its message, or nullopt for one too long).
    void on_page_call(const std::optional<std::string>& message, std::shared_ptr<PageResolver> resolver);
    bool origin_is_local() const;

    static void serve_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

    // The data of the application scheme's handler.
    struct SchemeHandler {
        std::shared_ptr<const ShellContext> context;
        std::weak_ptr<GtkMainWindow> window;
    };

    std::shared_ptr<const ShellContext> context_;
    PageCallHandler on_page_call_;
    std::string label_;
    std::string title_;
    std::string bridge_key_;  // empty: no bridge, no call answered
    GtkWidget* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    GObjectPtr<WebKitWebContext> web_context_;
    GObjectPtr<WebKitUserContentManager> content_;
    bool visible_at_start_ = true;
    bool started_ = false;
    bool hidden_before_start_ = false;
    bool accessory_ = false;
    bool hide_on_close_ = false;
};

// The icon as a pixbuf (a copy of its pixels).
GObjectPtr<GdkPixbuf> icon_pixbuf(const Icon& icon);

// The URL of a page of the embedded assets ("index.html" -> the app scheme).
std::string app_page_url(std::string_view page);

// Renders the window's page in software: GDK's GL and WebKit's DMA-BUF
// renderer are turned off unless the user's environment already chooses.
// Before gtk_init and before any other thread starts (it sets variables of
// the process environment, which WebKit's processes inherit and the station's
// own children do not).
void use_software_rendering();

}  // namespace zelmorant::app
