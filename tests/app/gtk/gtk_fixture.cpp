/*
 * Drives a real GTK window and its WebKit page from one test thread. Nothing here blocks on an
 * answer: run_until turns the default main context over until a condition holds, and callbacks
 * dispatched meanwhile make it hold. The page helpers build on that, handing a script to the page
 * and then waiting for its callback or for a change of the page's title. WindowShell puts a
 * temporary station, its state and the window together, and its constructor initialises GTK before
 * it creates the window.
 */
#include "gtk_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "app/gtk/main_thread.hpp"
#include "app/gtk/platform_services.hpp"
#include "common/json.hpp"

namespace zelmorant::app::testing {
namespace {

// The windows of the tests draw as the station's do, chosen before main
// starts any thread.
[[maybe_unused]] const bool software_rendering = (use_software_rendering(), true);

}  // namespace

// The static runs the initialisation on the first call and keeps its outcome, so without a display
// every later call fails as well instead of trying again. The thread of that first call is the one
// marked as main.
void init_gtk() {
    static const bool ready = [] {
        mark_main_thread();
        return gtk_init_check(nullptr, nullptr);
    }();
    ASSERT_TRUE(ready) << "no display";
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. The limit is looked at only between rounds: a slow condition or callback can
// overrun it.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, so the deadline is still checked when no event arrives.
        // The sleep comes only when nothing was dispatched; a busy queue is drained without
        // pauses.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void run_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The limit is a second longer than the duration, so the condition normally ends the wait: 20
    // ms runs with a limit of 1020 ms.
    run_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + std::chrono::seconds(1));
}

namespace {

struct JsCall {
    bool done = false;
    Result<std::string> result = fail("not finished");
};

void on_js_done(GObject* source, GAsyncResult* async, gpointer data) {
    auto* call = static_cast<JsCall*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
    if (!value) {
        call->result = fail(error ? error->message : "javascript failed");
        g_clear_error(&error);
    } else {
        // A string is taken as it is, because call_js already returns JSON text and a second
        // encoding would quote it again: a body returning 5 gives 5, one returning 'a' gives "a"
        // with its quotes. A null text becomes "undefined".
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        call->result = std::string(text ? text : "undefined");
        g_free(text);
        g_object_unref(value);
    }
    call->done = true;
}

}  // namespace

// What the body throws comes back as a successful result starting with "thrown:", so throw 'no'
// gives thrown:"no". The error side is left for a failure reported by WebKit and for the timeout.
Result<std::string> call_js(WebKitWebView* view, const std::string& body) {
    auto call = std::make_shared<JsCall>();
    const std::string wrapped = "try { return JSON.stringify(await (async () => {" + body +
                                "})()); } catch (e) { return 'thrown:' + JSON.stringify(e); }";
    // The callback's data must outlive the call: keep a reference until done.
    auto* keep = new std::shared_ptr<JsCall>(call);
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* held = static_cast<std::shared_ptr<JsCall>*>(data);
            on_js_done(source, async, held->get());
            delete held;
        },
        keep);
    // After a timeout the local reference goes away, but the callback's own one remains, so a late
    // answer still writes into a live JsCall and then frees it.
    if (!run_until([&] { return call->done; })) return fail("javascript call timed out");
    return call->result;
}

void fire_js(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A mapping in smaps is a header line followed by its fields. The header decides whether the
// mapping counts, and that choice holds for the Private_Dirty line below it, until the next
// header.
long private_dirty_kib(int pid, bool anonymous_only) {
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/smaps" : "/proc/self/smaps";
    std::FILE* smaps = std::fopen(path.c_str(), "re");
    if (!smaps) return -1;
    long total = 0;
    bool counted = false;
    char line[512];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long inode = 0;
        int at = 0;
        // Only the inode is counted by sscanf, as suppressed fields and %n are not, hence the
        // comparison with 1. A field line such as "Anonymous:" reads A as hex, then fails at the
        // dash. Inode 0 means no file is behind the mapping.
        if (std::sscanf(line, "%*x-%*x %*s %*x %*s %lu %n", &inode, &at) == 1 && at > 0)
            counted = !anonymous_only || inode == 0;
        else if (counted && std::strncmp(line, "Private_Dirty:", 14) == 0)
            total += std::strtol(line + 14, nullptr, 10);
    }
    std::fclose(smaps);
    return total;
}

// The command and the expected text are pasted into the script unescaped. The command gets its
// quotes here, while the expected text must be a JavaScript expression, such as a string literal
// with its own quotes. An invoke that rejects keeps the final title from being set, so it ends as
// "timed out", not as a wrong answer.
std::string call_loop(WebKitWebView* view, const std::string& command, const std::string& expected, int calls,
                      int in_flight, const std::function<void()>& sample) {
    // The page's title tells the answers so far every 100 answers, and the
    // end: the loop takes as long as the machine needs, and only a stretch
    // without a single answer counts as hung.
    fire_js(view, "(async () => { const ipc = window.__ZELMORANT_IPC__; let left = " + std::to_string(calls) +
                      ", wrong = 0, answered = 0; const one = async () => { for (; left > 0; left--) {"
                      " const answer = await ipc.invoke('" +
                      command + "'); if (JSON.stringify(answer) !== " + expected +
                      ") wrong++; if (++answered % 100 === 0) document.title = 'calls answered: ' + answered; } };"
                      " await Promise.all(Array.from({length: " +
                      std::to_string(in_flight) + "}, one)); document.title = 'calls done: ' + wrong; })();");
    const std::string done = "calls done: ";
    auto next_sample = std::chrono::steady_clock::now();
    std::string progress;
    auto stalled_after = std::chrono::steady_clock::now() + kCallStall;
    bool ended = false;
    run_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_sample) {
                sample();
                // Counted from the previous due time, not from now, so samples missed during a
                // slow round are made up in the next ones.
                next_sample += std::chrono::milliseconds(50);
            }
            const char* title = webkit_web_view_get_title(view);
            const std::string_view shown = title ? title : "";
            // Both the end and a stall stop the wait with true; only this flag tells them apart
            // afterwards.
            if (shown.starts_with(done)) return ended = true;
            if (shown != progress) {
                progress = shown;
                stalled_after = now + kCallStall;
            }
            return now > stalled_after;
        },
        std::chrono::hours(24));
    if (!ended) return "timed out";
    // Copied before the title is changed below; "calls done: 0" leaves "0".
    std::string wrong = std::string(webkit_web_view_get_title(view)).substr(done.size());
    fire_js(view, "document.title = 'Zelmorant Station';");
    // fire_js does not wait, so the new title is awaited here. A following call_loop would
    // otherwise find the old final title and end at once.
    run_until([&] { return !std::string_view(webkit_web_view_get_title(view)).starts_with(done); });
    return wrong;
}

// The limit is checked between polls, and a poll has call_js's own time limit. A failed call
// becomes "error: ..." text, so the caller's assertion shows the reason.
std::string js_becomes(WebKitWebView* view, const std::string& body, const std::string& expected,
                       std::chrono::milliseconds limit) {
    std::string last;
    run_until(
        [&] {
            auto value = call_js(view, body);
            last = value ? *value : "error: " + value.error().message();
            if (last == expected) return true;
            run_for(std::chrono::milliseconds(20));
            return false;
        },
        limit);
    return last;
}

std::shared_ptr<const ShellContext> shared_context() {
    static auto context = std::make_shared<const ShellContext>(run_inner(embedded_assets()));
    return context;
}

void RuntimeSpawner::spawn(std::string name, runtime::Task<void> task) {
    runtime::spawn_task(runtime.executor(), std::move(name), std::move(task));
}

WindowShell::WindowShell(std::initializer_list<std::pair<const char*, const char*>> settings) {
    init_gtk();
    shell.context = shared_context();
    shell.services.spawner = std::make_shared<RuntimeSpawner>();
    // Both directories lead into the temporary one and other names read as unset, so the user's
    // own files stay out of it. The lambda holds its own copy of the path.
    auto env = [root = dir](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return (root / "data").string();
        if (name == "XDG_CONFIG_HOME") return (root / "config").string();
        return std::nullopt;
    };
    shell.services.start_at_login = std::make_shared<XdgAutostart>("/usr/bin/zelmorant-station", env);
    shell.services.data_directory = std::make_shared<XdgDataDirectory>(env);
    station.set_settings(settings);
    shell.state = std::make_unique<StationState>(station.open());
    station.use_lock(shell.state->db);
    // The page-call handler keeps this bare pointer, so the WindowShell must stay at its address
    // while the window can still deliver calls.
    Shell* self = &shell;
    shell.window = GtkMainWindow::create(
        shell.context, *shell.context->window("main"),
        [self](std::string_view name, const PageCallOrigin& origin, std::shared_ptr<PageResolver> resolver) {
            handle_page_call(*self, name, origin, std::move(resolver));
        });
    shell.services.main_window = shell.window;
}

// The members are still alive while this body runs, so callbacks dispatched here find the window
// and the state. The shell is then destroyed before the station it uses.
WindowShell::~WindowShell() {
    // Let queued replies and window work finish before the window goes.
    run_for(std::chrono::milliseconds(20));
}

void WindowShell::start_and_wait_for_page() {
    shell.window->hide_on_close();
    shell.window->start();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window->window())); }));
    // A mapped window says nothing about its page, so the page is polled separately. The double
    // negation turns the element into a plain true or false.
    const std::string ready = js_becomes(view(), "return !!document.querySelector('section.welcome h1');", "true");
    ASSERT_EQ(ready, "true");
}

// The layout is the reply's second child, and the third child of that holds the items, each boxed
// in a variant. Every child fetched is a new reference and is released here.
std::vector<DbusMenuItem> dbusmenu_items(GVariant* reply) {
    std::vector<DbusMenuItem> items;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        DbusMenuItem item;
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        item.id = id;
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = nullptr;
        const char* type = nullptr;
        // GVariant writes a gboolean, which is wider than bool, so the value goes through a local.
        // An item without the property keeps TRUE.
        gboolean enabled = TRUE;
        // The "&s" format lends a pointer into props, so the text is copied before props is
        // released.
        if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
        if (g_variant_lookup(props, "type", "&s", &type)) item.type = type;
        g_variant_lookup(props, "enabled", "b", &enabled);
        item.enabled = enabled;
        items.push_back(std::move(item));
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return items;
}

}  // namespace zelmorant::app::testing
