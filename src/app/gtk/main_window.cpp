#include "app/gtk/main_window.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "app/gtk/main_thread.hpp"
#include "common/pace.hpp"
#include "lib/spawn/environment.hpp"

namespace zelmorant::app {
namespace {

// Footprints above half of these make the process release memory.
constexpr guint kWebProcessMemoryMb = 128;
constexpr guint kNetworkProcessMemoryMb = 64;

// The page stays loaded for the life of the process, mostly hidden: the web
// processes give back caches early instead of growing, and keep no cache
// beyond the one local document.
GObjectPtr<WebKitWebContext> memory_lean_web_context() {
    auto pressure = [](guint limit_mb) {
        WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
        // Strict first: the conservative one must stay below it.
        webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
        webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
        return settings;
    };
    // Before the network process starts.
    WebKitMemoryPressureSettings* network = pressure(kNetworkProcessMemoryMb);
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);

    WebKitMemoryPressureSettings* web = pressure(kWebProcessMemoryMb);
    auto context = GObjectPtr<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr)));
    webkit_memory_pressure_settings_free(web);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

}  // namespace

void use_software_rendering() {
    // One local page in a tray window gains nothing from the GPU: it is
    // drawn in software into shared-memory buffers, without GDK's GL
    // visuals or the DMA-BUF renderer's GL context in the station process.
    static constexpr std::pair<const char*, const char*> kSwitches[] = {
        {"GDK_GL", "disable"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    };
    // A value the user set is kept. The switches are this process's own (and
    // its web processes'): other programs it starts, the user's browser
    // among them, get the environment the station was started with.
    for (const auto& [name, value] : kSwitches) spawn::set_for_this_process(name, value);
}

namespace {

// Answers a request of the application's scheme with `body`.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::string& body, const std::string* security_policy) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    stream.reset();
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // These headers replace the content type set above: it goes in again.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (security_policy) soup_message_headers_append(headers, "Content-Security-Policy", security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The answer channel of one page call: the body of the response to the
// bridge's request. The response is made on the main thread whichever thread
// answers; a call dropped unanswered is rejected.
class SchemeReply final : public PageResolver {
public:
    explicit SchemeReply(WebKitURISchemeRequest* request)
        : request_(GObjectPtr<WebKitURISchemeRequest>::ref(request)) {}

    ~SchemeReply() override {
        if (answered_.exchange(true)) return;
        send(std::move(request_), rejected_reply("call dropped"));
    }

    void resolve(std::string json_text) override {
        if (answered_.exchange(true)) return;
        send(std::move(request_), resolved_reply(json_text));
    }
    void reject(std::string text) override {
        if (answered_.exchange(true)) return;
        send(std::move(request_), rejected_reply(text));
    }

private:
    static void send(GObjectPtr<WebKitURISchemeRequest> request, std::string text) {
        if (!request) return;
        on_main_thread([request = std::move(request), text = std::move(text)] {
            finish_request(request.get(), 200, "application/json; charset=utf-8", text, nullptr);
        });
    }

    GObjectPtr<WebKitURISchemeRequest> request_;
    std::atomic<bool> answered_{false};
};

// The invoke message of a page call: the bridge's header, percent-decoded,
// up to kPageCallMaxBytes; nullopt when there is none, it is too long or it
// does not decode. The body is left alone, whatever it holds.
std::optional<std::string> invoke_message(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const std::string name(kPageCallHeader);
    const char* value = headers ? soup_message_headers_get_one(headers, name.c_str()) : nullptr;
    if (!value || std::strlen(value) > kPageCallMaxHeaderBytes) return std::nullopt;
    // An escaped NUL or a bad escape fails the decoding.
    gchar* decoded = g_uri_unescape_string(value, nullptr);
    if (!decoded) return std::nullopt;
    std::optional<std::string> message(decoded);
    g_free(decoded);
    if (message->size() > kPageCallMaxBytes) return std::nullopt;
    return message;
}

// Runs `source` at the start of every top-frame document of the listed pages.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const gchar* const* allow_list) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void on_dialog_response(GtkDialog* message_dialog, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_ACCEPT);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(message_dialog));
}

}  // namespace

GObjectPtr<GdkPixbuf> icon_pixbuf(const Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    return pixbuf;
}

std::string app_page_url(std::string_view page) {
    std::string url(kAppOrigin);
    url += '/';
    url += page;
    return url;
}

GtkMainWindow::GtkMainWindow(std::shared_ptr<const ShellContext> context, PageCallHandler on_page_call)
    : context_(std::move(context)), on_page_call_(std::move(on_page_call)) {}

GtkMainWindow::~GtkMainWindow() {
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (web_view_) g_signal_handlers_disconnect_by_data(web_view_, this);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
}

std::shared_ptr<GtkMainWindow> GtkMainWindow::create(std::shared_ptr<const ShellContext> context,
                                                     const WindowConfig& config, PageCallHandler on_page_call) {
    std::shared_ptr<GtkMainWindow> window(new GtkMainWindow(std::move(context), std::move(on_page_call)));
    window->build(config);
    return window;
}

void GtkMainWindow::build(const WindowConfig& config) {
    label_ = config.label;
    title_ = config.title;
    visible_at_start_ = config.visible;

    web_context_ = memory_lean_web_context();
    auto* security = webkit_web_context_get_security_manager(web_context_.get());
    const std::string scheme(kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The web context may outlive this object: the handler owns a reference
    // to the shell context and reaches the window only while it lives.
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), &GtkMainWindow::serve_request,
                                           new SchemeHandler{context_, weak_from_this()},
                                           [](gpointer data) { delete static_cast<SchemeHandler*>(data); });

    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Only the main frame of the application's own pages gets the bridge.
    // The call path is reachable from every frame, so the bridge's key
    // tells its calls apart; without a key no call is answered.
    if (auto key = new_bridge_key()) {
        bridge_key_ = std::move(*key);
        const std::string bridge = page_bridge_script(bridge_key_);
        const std::string app_pages = std::string(kAppOrigin) + "/*";
        const gchar* const allow_list[] = {app_pages.c_str(), nullptr};
        add_top_frame_script(content_.get(), bridge, allow_list);
        // A benchmark that paces the station's timers paces the page's
        // interval timers (its poll of the station) alike. A hidden page's
        // timers fire at most once a second: at each tick a paced timer runs
        // its callback as many times as fell due since the last.
        if (pace::speed() != 1) {
            const std::string paced =
                "(() => { const speed = " + std::to_string(pace::speed()) +
                ", every = window.setInterval; window.setInterval = (f, ms, ...rest) => { "
                "const period = Math.max(ms || 0, 1) / speed, start = performance.now(); let done = 0; "
                "return every(() => { const due = Math.floor((performance.now() - start) / period); "
                "for (; done < due; done++) f(...rest); }, period); }; })();";
            add_top_frame_script(content_.get(), paced, allow_list);
        }
    }
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                             "user-content-manager", content_.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
    webkit_settings_set_enable_javascript(settings, config.javascript);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(web_view_, "script-dialog", G_CALLBACK(&GtkMainWindow::on_script_dialog), this);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkMainWindow::on_decide_policy), nullptr);
    g_signal_connect(web_view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = window();
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, config.width, config.height);
    if (config.min_width && config.min_height) {
        GdkGeometry hints{};
        hints.min_width = *config.min_width;
        hints.min_height = *config.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, config.focus);
    if (context_->default_window_icon) {
        auto pixbuf = icon_pixbuf(*context_->default_window_icon);
        if (pixbuf) gtk_window_set_icon(w, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    gtk_widget_show(GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkMainWindow*>(data);
                         self->window_ = nullptr;
                         self->web_view_ = nullptr;
                     }),
                     this);

    webkit_web_view_load_uri(web_view_, app_page_url(config.url).c_str());
}

void GtkMainWindow::start() {
    started_ = true;
    if (window_ && visible_at_start_ && !hidden_before_start_) gtk_widget_show(window_);
}

void GtkMainWindow::hide_on_close() {
    hide_on_close_ = true;
}

void GtkMainWindow::hide() {
    if (!started_) hidden_before_start_ = true;
    if (window_) gtk_widget_hide(window_);
}

void GtkMainWindow::show_and_focus() {
    started_ = true;
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_present(window());
}

void GtkMainWindow::hide_after_link() {
    on_main_thread([self = shared_from_this()] {
        self->hide();
        // No taskbar or pager entry from now on (the "accessory" policy).
        self->accessory_ = true;
        if (!self->window_) return;
        gtk_window_set_skip_taskbar_hint(self->window(), TRUE);
        gtk_window_set_skip_pager_hint(self->window(), TRUE);
    });
}

void GtkMainWindow::show_main_window() {
    on_main_thread([self = shared_from_this()] { self->show_and_focus(); });
}

bool GtkMainWindow::origin_is_local() const {
    if (!web_view_) return false;
    const char* uri = webkit_web_view_get_uri(web_view_);
    return uri && is_app_url(uri);
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Any frame: the view never leaves the application's pages.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && is_app_url(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // The station has one window; links to the web go through the URL opener.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

void GtkMainWindow::serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<SchemeHandler*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (path && path == kPageCallPath && method && std::string_view(method) == "POST") {
        auto window = handler.window.lock();
        auto resolver = std::make_shared<SchemeReply>(request);
        if (!window || webkit_uri_scheme_request_get_web_view(request) != window->web_view_) {
            resolver->reject("invalid invoke message");
            return;
        }
        window->on_page_call(invoke_message(request), std::move(resolver));
        return;
    }

    ServedAsset served = serve_asset(*handler.context, path ? path : "/");
    const std::string content_type =
        served.mime_type + (served.mime_type.starts_with("text/") ? "; charset=utf-8" : "");
    finish_request(request, static_cast<int>(served.status), content_type, served.body,
                   served.security_policy ? &*served.security_policy : nullptr);
}

void GtkMainWindow::on_page_call(const std::optional<std::string>& message, std::shared_ptr<PageResolver> resolver) {
    auto call = message ? read_page_call(*message) : fail("invoke message missing, too long or not decodable");
    if (!call) {
        resolver->reject("invalid invoke message");
        return;
    }
    PageCallOrigin origin{label_, title_, origin_is_local(), bridge_key_matches(call->key, bridge_key_)};
    on_page_call_(call->name, origin, std::move(resolver));
}

gboolean GtkMainWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    auto* self = static_cast<GtkMainWindow*>(data);
    GtkWidget* message = gtk_message_dialog_new(
        self->window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
    gtk_dialog_add_buttons(GTK_DIALOG(message), "Cancelar", GTK_RESPONSE_CANCEL, "Aceptar", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(message), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(message), self->title_.c_str());
    webkit_script_dialog_ref(dialog);
    g_signal_connect(message, "response", G_CALLBACK(on_dialog_response), dialog);
    gtk_widget_show(message);
    return TRUE;
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (!self->hide_on_close_) return FALSE;
    gtk_widget_hide(self->window_);
    return TRUE;
}

}  // namespace zelmorant::app
