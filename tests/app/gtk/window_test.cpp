/*
 * Runs the real main window with its web view and checks the page, the station database and the
 * window against each other. Tests build a WindowShell from initial settings, or a bare
 * GtkMainWindow, wait for the page, then run scripts in it or simulate X11 input. Script results
 * come back as JSON text, which is why expected strings carry their own quotes. Page and window
 * change through the main loop, so tests wait with run_until, run_for or js_becomes and never
 * block on a result. The cases go from the page's commands, through callers and navigations that
 * must be refused, to the window's size, visibility and drawing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/gtk/page_calls.hpp"
#include "app/settings_keys.hpp"
#include "common/json.hpp"
#include "credentials/credentials.hpp"
#include "credentials/key_store.hpp"
#include "gtk_fixture.hpp"
#include "x11_client.hpp"

namespace zelmorant::app {
namespace {
using namespace testing;

const char* kHeading = "return document.querySelector('h1').textContent;";
// The page and its style sheet, as page/assets.json names them.
const std::string kPage = ZELMORANT_PAGE_ASSET_PAGE;
const std::string kStyle = ZELMORANT_PAGE_ASSET_STYLE;
const std::string kPageUrl = "zelmorant://localhost/" + kPage;

// Calls a command through the page's bridge. The script catches a rejection, so a refused call
// gives {"error":...} and an answered one {"ok":...}; a text starting with "error: " means that
// the script itself could not run. `args` is script source and not JSON, so a case can compute a
// large argument.
std::string invoke(WebKitWebView* view, const std::string& command, const std::string& args = "{}") {
    auto result = call_js(view, "try { return {ok: await window.__ZELMORANT_IPC__.invoke('" + command + "', " + args +
                                    ")}; } catch (e) { return {error: e}; }");
    return result ? *result : "error: " + result.error().message();
}

std::optional<std::string> setting(StationState& state, std::string_view key) {
    return state.db.with([key](db::Database& db) { return db.setting(key); }).value();
}

TEST(MainWindow, ThePageShowsTheStoredStationAndCallsItsCommands) {
    // The name holds quotes and accented letters, so it has to survive the database, the JSON
    // answer and the page's text unchanged.
    WindowShell w({{"station_id", "6f1c2a4e-0000-4000-8000-000000000001"}, {"company_name", "Café \"Ñandú\""}});
    w.start_and_wait_for_page();
    EXPECT_EQ(js_becomes(w.view(), kHeading, "\"Station está lista\""), "\"Station está lista\"");
    EXPECT_EQ(*call_js(w.view(), "return document.querySelector('p').textContent;"),
              "\"Café \\\"Ñandú\\\" administra las impresoras desde Zelmorant.\"");
    EXPECT_EQ(*call_js(w.view(), "return document.title;"), "\"Zelmorant Station\"");

    // The answers tell apart a command that exists but is not open to the page ("not allowed by
    // ACL") and a name that is unknown ("not found"). Names are matched exactly, down to case and
    // a trailing space, which the message repeats as it was sent. The padded message carries 1 <<
    // 20 = 1048576 characters and is refused before its command is looked at.
    const struct {
        const char* command;
        const char* args;
        const char* answer;
    } cases[] = {
        {"station_summary", "{}",
         R"({"ok":{"hasIdentity":true,"linked":true,"companyName":"Café \"Ñandú\"","cloudOnline":false}})"},
        // Arguments sent by the page are ignored.
        {"station_summary", "{companyName: 'x', linked: false}",
         R"({"ok":{"hasIdentity":true,"linked":true,"companyName":"Café \"Ñandú\"","cloudOnline":false}})"},
        {"plugin:app|name", "{}", R"({"ok":"Zelmorant Station"})"},
        {"plugin:app|version", "{}", R"({"ok":"0.1.0"})"},
        {"plugin:window|title", "{}", R"({"ok":"Zelmorant Station"})"},
        {"plugin:opener|open_url", "{url: 'https://example.invalid'}",
         R"({"error":"Command plugin:opener|open_url not allowed by ACL"})"},
        {"plugin:autostart|enable", "{}", R"({"error":"Command plugin:autostart|enable not allowed by ACL"})"},
        {"plugin:deep-link|get_current", "{}",
         R"({"error":"Command plugin:deep-link|get_current not allowed by ACL"})"},
        // A message the station does not read whole.
        {"station_summary", "{pad: 'x'.repeat(1 << 20)}", R"({"error":"invalid invoke message"})"},
        {"Station_summary", "{}", R"({"error":"Command Station_summary not found"})"},
        {"station_summary ", "{}", R"({"error":"Command station_summary  not found"})"},
    };
    for (const auto& k : cases) EXPECT_EQ(invoke(w.view(), k.command, k.args), k.answer) << k.command;

    // The unlink answers null and takes effect in the database.
    EXPECT_EQ(invoke(w.view(), "unlink_station"), R"({"ok":null})");
    // Read from the database and not from the page, which shows that the command did more than
    // answer.
    EXPECT_FALSE(setting(*w.shell.state, kCompanyNameSetting));
    EXPECT_EQ(setting(*w.shell.state, kStationIdSetting), "6f1c2a4e-0000-4000-8000-000000000001");
}

TEST(MainWindow, AnswersFromWorkerThreadsReachThePage) {
    init_gtk();
    std::vector<std::thread> workers;
    // This window gets a handler of the test's own in place of the station's commands, so the test
    // decides when, from which thread and whether a call is answered.
    auto window = GtkMainWindow::create(
        shared_context(), *shared_context()->window("main"),
        [&](std::string_view name, const PageCallOrigin& origin, std::shared_ptr<PageResolver> resolver) {
            EXPECT_EQ(origin.window_label, "main");
            EXPECT_TRUE(origin.local);
            // Copied into a string because the worker uses the name after the handler has
            // returned, when the view may no longer be valid.
            const std::string command(name);
            // Returning here lets go of the resolver without an answer. The page must then get
            // "call dropped" and not wait forever.
            if (command == "drop") return;  // never answered
            // The worker holds its own share of the resolver, so the call stays open through the
            // 20 ms after the handler has returned.
            workers.emplace_back([command, resolver] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (command == "late_value")
                    resolver->resolve(R"({"n":42,"text":"ñ"})");
                else
                    resolver->reject("link_rate_limited");
                resolver->resolve("\"answered twice\"");  // ignored
            });
        });
    window->start();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));
    // A mapped window does not mean a loaded page: calls make sense once the bridge is there.
    ASSERT_EQ(js_becomes(window->web_view(), "return typeof window.__ZELMORANT_IPC__.invoke;", "\"function\""),
              "\"function\"");
    EXPECT_EQ(invoke(window->web_view(), "late_value"), R"({"ok":{"n":42,"text":"ñ"}})");
    EXPECT_EQ(invoke(window->web_view(), "late_error"), R"({"error":"link_rate_limited"})");
    EXPECT_EQ(invoke(window->web_view(), "drop"), R"({"error":"call dropped"})");
    // The bridge cannot be replaced by the page.
    EXPECT_EQ(*call_js(window->web_view(), "window.__ZELMORANT_IPC__ = null; return typeof window.__ZELMORANT_IPC__;"),
              "\"object\"");
    // A thread must be joined before its object is destroyed, or the program is terminated.
    for (auto& worker : workers) worker.join();
}

TEST(MainWindow, TheUnlinkButtonUnlinksTheStation) {
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}, {"cloud_seen_at", "1"}});
    w.start_and_wait_for_page();
    ASSERT_EQ(js_becomes(w.view(), kHeading, "\"Station está lista\""), "\"Station está lista\"");
    // The click starts an asynchronous call; `return 1` just confirms that the button was found.
    // The next line waits for the result.
    ASSERT_TRUE(call_js(w.view(), "document.querySelector('button.secondary').click(); return 1;"));
    EXPECT_EQ(js_becomes(w.view(), kHeading, "\"Conecta este equipo\""), "\"Conecta este equipo\"");
    // The reset is still offered, since unlinking leaves the station id in place.
    EXPECT_EQ(*call_js(w.view(), "return [...document.querySelectorAll('button')].map((b) => b.textContent);"),
              R"(["Conectar con Zelmorant","Restablecer identidad"])");
    EXPECT_FALSE(setting(*w.shell.state, kCompanyNameSetting));
    EXPECT_FALSE(setting(*w.shell.state, kCloudSeenAtSetting));
}

TEST(MainWindow, ServesTheEntryPageDecompressedUnderItsPolicy) {
    WindowShell w;
    w.start_and_wait_for_page();
    const std::string dist = ZELMORANT_PAGE_DIST;
    // The served text is compared with the file in the build's output. Dumping the file's content
    // as a JSON string gives it the form in which the script result arrives.
    EXPECT_EQ(*call_js(w.view(), "return (await fetch('/" + kPage + "')).text();"),
              json::dump(json::Json(read_file(dist + "/" + kPage))));
    EXPECT_EQ(*call_js(w.view(), "return (await fetch('/" + kStyle + "')).text();"),
              json::dump(json::Json(read_file(dist + "/" + kStyle))));
    EXPECT_EQ(*call_js(w.view(), "return (await fetch('/missing.js')).status;"), "404");
    EXPECT_EQ(*call_js(w.view(), "return (await fetch('/ipc')).status;"), "404");  // calls are posted
    EXPECT_EQ(*call_js(w.view(), "return location.href;"), json::dump(json::Json(kPageUrl)));

    // An inline script that the page inserts does not run.
    const std::string inserted = R"JS(
        return await new Promise((resolve) => {
          window.__inline = false;
          document.addEventListener('securitypolicyviolation',
            (e) => resolve({ran: window.__inline, directive: e.violatedDirective}), {once: true});
          const s = document.createElement('script');
          s.textContent = 'window.__inline = true;';
          document.body.appendChild(s);
        });)JS";
    EXPECT_EQ(*call_js(w.view(), inserted), R"({"ran":false,"directive":"script-src-elem"})");
}

// The form in which a script result holding `text` comes back. An answer that is itself JSON is
// thus quoted a second time: {"error":"x"} becomes "{\"error\":\"x\"}".
std::string js_text(const std::string& text) {
    return json::dump(json::Json(text));
}

// Waits until the view shows `url` and has stopped loading: a script call
// made while the document changes is lost with the old one.
bool settled_on(WebKitWebView* view, const std::string& url) {
    return run_until([&] {
        // The address is null as long as the view has loaded nothing, hence the test before the
        // comparison.
        const char* shown = webkit_web_view_get_uri(view);
        return shown && shown == url && !webkit_web_view_is_loading(view);
    });
}

// A script body that posts {<fields>} to the station's call path from the
// window object `from`, as the bridge would; the answer's text, or how the
// request failed.
std::string post_call(const std::string& from, const std::string& fields) {
    return "try { const r = await " + from + ".fetch('" + kPageUrl.substr(0, kPageUrl.rfind('/')) +
           "/ipc', {method: 'POST', headers: {'" + std::string(kPageCallHeader) +
           "': encodeURIComponent(JSON.stringify({" + fields +
           "}))}}); return await r.text(); } catch (e) { return 'failed: ' + e; }";
}

// Script expressions for every kind of body a page can post.
struct BodyKind {
    const char* name;
    // A script expression that may use the variable `call`, which post_body() declares in front of
    // it.
    const char* body;
    bool sent = true;  // false: the engine may refuse to send it
};
// The outer quotes belong to the text: this is the source of a script string, not the message
// alone.
constexpr const char* kCall = R"('{"cmd":"station_summary","args":{}}')";
const std::vector<BodyKind>& body_kinds() {
    static const std::vector<BodyKind> kinds = {
        {"string", "call"},
        {"ArrayBuffer", "new TextEncoder().encode(call).buffer"},
        {"typed array", "new TextEncoder().encode(call)"},
        {"Blob", "new Blob([call])"},
        {"typed Blob", "new Blob([call], {type: 'text/plain;charset=UTF-8'})"},
        {"File", "new File([call], 'call.json', {type: 'application/json'})"},
        {"FormData of strings", "(() => { const f = new FormData(); f.append('cmd', call); return f; })()"},
        {"FormData with a Blob",
         "(() => { const f = new FormData(); f.append('cmd', new Blob([call]), 'c.json'); return f; })()"},
        {"URLSearchParams", "new URLSearchParams({cmd: call})"},
        {"2 MiB Blob", "new Blob([call, new Uint8Array(2 << 20)])"},
        {"stream", "new ReadableStream({start(c) { c.enqueue(new TextEncoder().encode(call)); c.close(); }})", false},
    };
    return kinds;
}

// A script body that posts `body` to the call path from the current
// document in `mode`, with `headers`; the answer's text (an opaque answer
// reads as ""), or how the request failed.
std::string post_body(const BodyKind& kind, const std::string& mode, const std::string& headers = "{}") {
    // A stream as body requires `duplex: 'half'`; for the other kinds it makes no difference. A
    // refusal by the engine becomes a text starting with "failed: ", so the script itself always
    // ends with a value.
    return std::string("const call = ") + kCall + "; try { const r = await fetch('" +
           kPageUrl.substr(0, kPageUrl.rfind('/')) + "/ipc', {method: 'POST', mode: '" + mode +
           "', headers: " + headers + ", duplex: 'half', body: " + kind.body +
           "}); return await r.text(); } catch (e) { return 'failed: ' + e; }";
}

// Shows a document of another origin in the window (a file: one, then a
// data: one) as the view shows an error page: without a navigation, so no
// policy stands in its way. Runs `check` in each, then loads the station's
// page again.
void in_foreign_documents(WindowShell& w, const std::function<void()>& check) {
    // Written as a real file, so the file: address used below names a document that exists.
    std::ofstream(w.dir / "page.html") << "<p>ajena</p>";
    const std::string file_url = "file://" + (w.dir / "page.html").string();
    for (const std::string& url : {file_url, std::string("data:text/html,<p>ajena</p>")}) {
        SCOPED_TRACE(url);
        // Puts the given text in the view under the address `url`, so the document counts as one
        // from there without being fetched.
        webkit_web_view_load_alternate_html(w.view(), "<!doctype html><p>ajena</p>", url.c_str(), nullptr);
        ASSERT_TRUE(settled_on(w.view(), url));
        ASSERT_EQ(js_becomes(w.view(), "return document.body.textContent;", "\"ajena\""), "\"ajena\"");
        // A failed assertion in here leaves just this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        check();
    }
    webkit_web_view_load_uri(w.view(), app_page_url(kPage).c_str());
    ASSERT_TRUE(settled_on(w.view(), app_page_url(kPage)));
    // This heading belongs to a linked station, so callers must have stored a company name and
    // must not let `check` unlink it.
    ASSERT_EQ(js_becomes(w.view(), kHeading, "\"Station está lista\""), "\"Station está lista\"");
}

TEST(MainWindow, ForeignDocumentsInTheWindowCannotRunPageCommands) {
    // Resetting works on the installed key store. With one in memory, a command that did run would
    // not reach the user's keyring.
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    ASSERT_NO_FATAL_FAILURE(in_foreign_documents(w, [&] {
        // The bridge is there in the station's own page but must be absent from a document of
        // another origin, even in the same view.
        EXPECT_EQ(*call_js(w.view(), "return typeof window.__ZELMORANT_IPC__;"), "\"undefined\"");
        // Straight to the call path, as the bridge would post: another
        // origin gets no answer it could read, and nothing runs.
        for (const std::string command :
             {"reset_identity", "unlink_station", "station_summary", "begin_link", "plugin:app|name", "nope"}) {
            auto reply = call_js(w.view(), post_call("window", "cmd: '" + command + "', args: {}"));
            ASSERT_TRUE(reply) << reply.error().message();
            // The leading quote is part of the JSON text. The request has to fail for the script:
            // an answer that could be read, even a refusal, would not start this way.
            EXPECT_TRUE(reply->starts_with("\"failed: ")) << command << ": " << *reply;
        }
        // A command could run although its answer was withheld, so the loop gets time for that
        // before the settings are read.
        run_for(std::chrono::milliseconds(100));
        EXPECT_EQ(setting(*w.shell.state, kStationIdSetting), "s-1");
        EXPECT_EQ(setting(*w.shell.state, kCompanyNameSetting), "Tienda");
    }));

    // The station's own page, loaded again, still works.
    EXPECT_EQ(invoke(w.view(), "station_summary"),
              R"({"ok":{"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false}})");
}

// Whatever a page posts to the call path, from the station's page or from a
// document of another origin, the station answers or refuses it, reads no
// body and stays up for the next call.
TEST(MainWindow, EveryKindOfBodyIsAnsweredOrRefusedAndTheStationStaysUp) {
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    const std::string summary =
        R"({"ok":{"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false}})";
    // The answer to a post without the call header, whatever its body. It is JSON inside a JSON
    // string, because the script returns the answer's text.
    const std::string invalid = js_text(R"({"error":"invalid invoke message"})");
    // The bridge's header beside the body: the call is read from the header
    // alone, and without the bridge's key it is refused.
    const std::string header =
        "{'" + std::string(kPageCallHeader) + R"(': encodeURIComponent('{"cmd":"station_summary"}')})";
    const std::string not_allowed = js_text(R"({"error":"Command station_summary not allowed by ACL"})");
    for (const auto& kind : body_kinds()) {
        SCOPED_TRACE(kind.name);
        auto reply = call_js(w.view(), post_body(kind, "same-origin"));
        ASSERT_TRUE(reply) << reply.error().message();
        // A body the engine does not send gets no request at all.
        if (kind.sent || !reply->starts_with("\"failed: ")) EXPECT_EQ(*reply, invalid);
        // The same body again, now with the header. For a stream there are two accepted outcomes:
        // the engine refuses to send it, or the station answers as for the other kinds.
        reply = call_js(w.view(), post_body(kind, "same-origin", header));
        ASSERT_TRUE(reply) << reply.error().message();
        if (kind.sent || !reply->starts_with("\"failed: ")) EXPECT_EQ(*reply, not_allowed);
        // A normal call after each kind shows that the previous request has not brought down or
        // blocked the handling of calls.
        EXPECT_EQ(invoke(w.view(), "station_summary"), summary);
    }

    ASSERT_NO_FATAL_FAILURE(in_foreign_documents(w, [&] {
        for (const auto& kind : body_kinds()) {
            // In "cors" mode the script may be told that the request failed; in "no-cors" mode it
            // gets an opaque answer that reads as empty text. So the check is just that nothing of
            // the summary, such as its field "hasIdentity", can be read.
            for (const std::string mode : {"cors", "no-cors"}) {
                SCOPED_TRACE(std::string(kind.name) + " " + mode);
                auto reply = call_js(w.view(), post_body(kind, mode));
                ASSERT_TRUE(reply) << reply.error().message();
                EXPECT_EQ(reply->find("hasIdentity"), std::string::npos) << *reply;
            }
        }
        EXPECT_EQ(setting(*w.shell.state, kStationIdSetting), "s-1");
    }));
    EXPECT_EQ(invoke(w.view(), "station_summary"), summary);
}

// A frame inside the station's own page reaches the call path as the main
// frame does, but not the bridge: its calls are refused while the main
// frame's are answered.
TEST(MainWindow, OnlyTheMainFramesCallsAreAnswered) {
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    // The frame loads the station's own page, so it shares the origin with the main frame.
    // Whatever is refused below is therefore refused because of the frame and not because of its
    // origin.
    ASSERT_TRUE(call_js(w.view(), "const f = document.createElement('iframe'); f.id = 'inner'; f.src = '" + kPageUrl +
                                      "'; document.body.appendChild(f); return 1;"));
    const std::string inner = "document.getElementById('inner').contentWindow";
    // A new frame starts with an empty document. Waiting for the address, the complete state and
    // fetch makes sure that the calls below come from the loaded page and not from the document it
    // replaces.
    ASSERT_EQ(js_becomes(w.view(),
                         "const i = " + inner + "; return i.location.href === '" + kPageUrl +
                             "' && i.document.readyState === 'complete' && typeof i.fetch === 'function';",
                         "true"),
              "true");
    EXPECT_EQ(*call_js(w.view(), "return typeof " + inner + ".__ZELMORANT_IPC__;"), "\"undefined\"");
    for (const std::string command : {"station_summary", "reset_identity", "plugin:app|name"}) {
        // As the bridge would post, without a key and with a made-up one.
        for (const std::string& key : {std::string(), std::string(64, 'a')}) {
            // With an empty key the field is left out altogether; the other round sends 64 times
            // the letter "a", which has the place of a key but not its value.
            auto reply = call_js(w.view(), post_call(inner, (key.empty() ? "" : "key: '" + key + "', ") + "cmd: '" +
                                                                command + "', args: {}"));
            ASSERT_TRUE(reply) << reply.error().message();
            // Unlike a foreign document, the frame can read the answer, since it has the same
            // origin. So the exact refusal can be compared.
            EXPECT_EQ(*reply, js_text(R"({"error":"Command )" + command + R"( not allowed by ACL"})")) << command;
        }
    }
    // Time for a reset to show in the database, in case the command ran in spite of the refusal.
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(setting(*w.shell.state, kStationIdSetting), "s-1");
    EXPECT_EQ(invoke(w.view(), "station_summary"),
              R"({"ok":{"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false}})");
    EXPECT_EQ(invoke(w.view(), "plugin:app|name"), R"({"ok":"Zelmorant Station"})");
}

int toplevel_count() {
    GList* toplevels = gtk_window_list_toplevels();
    const int n = static_cast<int>(g_list_length(toplevels));
    // The list belongs to the caller but the windows in it do not, so just the list is freed.
    g_list_free(toplevels);
    return n;
}

TEST(MainWindow, TheViewNeverLeavesTheStationsPages) {
    WindowShell w({{"station_id", "s-1"}});
    w.start_and_wait_for_page();
    // A mark on the page's window object. It lasts as long as the document does, so finding it
    // later proves that the page was neither replaced nor reloaded.
    ASSERT_TRUE(call_js(w.view(), "window.__kept = 'same page'; return 1;"));
    int loads = 0;
    // Counts each stage of a load, so even one that starts and then fails is noticed. The plus
    // sign turns the lambda into the plain function pointer that G_CALLBACK needs.
    const gulong counting = g_signal_connect(
        w.view(), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gpointer data) { ++*static_cast<int*>(data); }), &loads);
    const int windows = toplevel_count();
    std::ofstream(w.dir / "page.html") << "<p>ajena</p>";
    const std::string file_url = "file://" + (w.dir / "page.html").string();

    // Covers the ways a page can leave or open a window: setting the address, assign(),
    // window.open(), a link with a target and a submitted form. Opening the station's own page in
    // a new window is among them, as that is not wanted either.
    const std::vector<std::string> from_the_page{
        "location.href = 'https://example.invalid/';",
        "location.assign('" + file_url + "');",
        "location.href = 'data:text/html,<p>ajena</p>';",
        "window.open('https://example.invalid/');",
        "window.open('" + kPageUrl + "');",
        "const a = document.createElement('a'); a.href = 'https://example.invalid/'; a.target = '_blank';"
        "document.body.appendChild(a); a.click(); a.remove();",
        "const f = document.createElement('form'); f.action = 'https://example.invalid/'; f.method = 'post';"
        "document.body.appendChild(f); f.submit();",
    };
    for (const auto& script : from_the_page) fire_js(w.view(), script);
    // The same addresses once more, now requested by the program and not by the page: the rule
    // holds for the view whoever asks.
    for (const std::string& url :
         {std::string("https://example.invalid/"), file_url, std::string("data:text/html,<p>ajena</p>")})
        webkit_web_view_load_uri(w.view(), url.c_str());
    // Refusals leave no event to wait for, so the test gives any load that was let through the
    // time to start.
    run_for(std::chrono::milliseconds(800));

    EXPECT_EQ(loads, 0);  // no load ever started
    EXPECT_EQ(toplevel_count(), windows);
    EXPECT_STREQ(webkit_web_view_get_uri(w.view()), kPageUrl.c_str());
    EXPECT_EQ(*call_js(w.view(), "return [location.href, window.__kept];"),
              json::dump(json::Json::array({kPageUrl, "same page"})));
    EXPECT_EQ(invoke(w.view(), "station_summary"),
              R"({"ok":{"hasIdentity":true,"linked":false,"companyName":null,"cloudOnline":false}})");

    // Its own pages it may load.
    webkit_web_view_load_uri(w.view(), app_page_url(kPage).c_str());
    // Also proves that the counter works, without which the zero above would mean little.
    ASSERT_TRUE(run_until([&] { return loads >= 3; }));  // started, committed, finished
    // The handler writes to the local `loads`, so it has to go before the test returns.
    g_signal_handler_disconnect(w.view(), counting);
    EXPECT_EQ(js_becomes(w.view(), kHeading, "\"Conecta este equipo\""), "\"Conecta este equipo\"");
    // The mark is gone after a real load, which confirms that its survival above meant the same
    // document.
    EXPECT_EQ(*call_js(w.view(), "return typeof window.__kept;"), "\"undefined\"");
}

// URIs dragged from another window and dropped onto the page.
TEST(MainWindow, DroppedUrisDoNothing) {
    WindowShell w({{"station_id", "s-1"}});
    w.start_and_wait_for_page();
    ASSERT_TRUE(call_js(w.view(), "window.__kept = 'same page'; return 1;"));
    std::ofstream(w.dir / "page.html") << "<p>ajena</p>";
    // The callback that hands out the addresses is a plain function pointer and cannot capture, so
    // the text is static. It is assigned in a separate statement because a static initialiser
    // would run just once and keep the first directory if the test is repeated.
    static std::string file_url;
    file_url = "file://" + (w.dir / "page.html").string();

    // The drag source: a window of its own at the screen's corner, clear of
    // the centred main window.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* handle = gtk_event_box_new();
    gtk_widget_set_size_request(handle, 120, 120);
    gtk_container_add(GTK_CONTAINER(source), handle);
    gtk_window_move(GTK_WINDOW(source), 0, 0);
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    // A drag starts with the left button and offers a copy of a URI list, the type a file manager
    // offers for files.
    gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    auto give_uris = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        // One local file and one web address; the null ends the array.
        const gchar* uris[] = {file_url.c_str(), "https://example.invalid/", nullptr};
        gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
    };
    g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uris), nullptr);
    gtk_widget_show_all(source);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(handle); }));
    run_for(std::chrono::milliseconds(200));

    int offered = 0, loads = 0;
    // The view must really receive the dropped data. Without this count, a drag that missed the
    // window would pass as one without effect.
    g_signal_connect(w.view(), "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer data) { ++*static_cast<int*>(data); }),
                     &offered);
    const gulong counting = g_signal_connect(
        w.view(), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gpointer data) { ++*static_cast<int*>(data); }), &loads);

    const Geometry target = x_geometry(w.shell.window->window());
    const int to_x = target.x + target.width / 2, to_y = target.y + target.height / 2;
    // The handle is 120 by 120 pixels in the corner, so 60, 60 is its middle.
    fake_pointer_to(60, 60);
    run_for(std::chrono::milliseconds(100));
    fake_button(1, true);
    run_for(std::chrono::milliseconds(100));
    // Moves in small steps, since GTK starts a drag and finds its target from motion events and a
    // single jump would give it too few. For a target at 640, 400 the first step goes to 60 + 580
    // / 25 = 83 and 60 + 340 / 25 = 73, and step 25 lands exactly on the target.
    for (int step = 1; step <= 25; ++step) {
        fake_pointer_to(60 + (to_x - 60) * step / 25, 60 + (to_y - 60) * step / 25);
        run_for(std::chrono::milliseconds(40));
    }
    run_for(std::chrono::milliseconds(200));
    fake_button(1, false);
    // A load caused by the drop would start after the button is released, so the test waits before
    // it reads the counter.
    run_for(std::chrono::milliseconds(1000));
    g_signal_handler_disconnect(w.view(), counting);
    gtk_widget_destroy(source);

    EXPECT_GT(offered, 0);  // the drag reached the view
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(*call_js(w.view(), "return [location.href, window.__kept];"),
              json::dump(json::Json::array({kPageUrl, "same page"})));
}

TEST(MainWindow, NoInspectorAndNoContextMenu) {
    WindowShell w;
    w.start_and_wait_for_page();
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w.view())));
    // Every request of the view for a menu is seen, whoever handles it.
    int asked = 0;
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    // A hook sees the signal for any object of the type, so it counts requests without being a
    // handler of the view and without changing how they are handled.
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            // TRUE keeps the hook installed; FALSE would remove it after the first request.
            return TRUE;
        },
        &asked, nullptr);
    // A right click on the card.
    const Geometry at = x_geometry(w.shell.window->window());
    fake_pointer_to(at.x + at.width / 2, at.y + at.height / 2);
    run_for(std::chrono::milliseconds(100));
    fake_button(3, true);
    run_for(std::chrono::milliseconds(50));
    fake_button(3, false);
    // The view did ask for a menu, so the click arrived. Only then does the absence of a menu
    // below say anything.
    EXPECT_TRUE(run_until([&] { return asked > 0; }));
    run_for(std::chrono::milliseconds(300));
    // The hook holds the address of the local `asked` and must be removed before the test ends.
    g_signal_remove_emission_hook(signal, hook);

    GList* toplevels = gtk_window_list_toplevels();
    int menus = 0;
    for (GList* l = toplevels; l; l = l->next) {
        // GTK 3 shows a popup menu in a toplevel window of its own, with the menu as its child. So
        // an open menu is found by looking for a visible toplevel that holds one.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++menus;
    }
    g_list_free(toplevels);
    EXPECT_EQ(menus, 0);
}

// Finds a message dialog by type among the toplevel windows, as the test has no handle on the one
// the station opens. Gives null while none is visible, which lets run_until poll it.
GtkWidget* find_message_dialog() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = toplevels; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(toplevels);
    return found;
}

TEST(MainWindow, TheResetAsksInAModalDialogFirst) {
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    ASSERT_EQ(js_becomes(w.view(), kHeading, "\"Station está lista\""), "\"Station está lista\"");
    std::filesystem::create_directories(w.dir / "data/com.zelmorant.station/logs");
    // An old log file whose disappearance shows at the end that an accepted reset clears the logs
    // too.
    std::ofstream(w.dir / "data/com.zelmorant.station/logs/station.log.2026-01-01") << "{}\n";

    // Cancelling comes first because accepting ends the linked state that both rounds start from.
    // That the button brings up a dialog again in the second round also shows that cancelling left
    // the page usable.
    for (const auto response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        fire_js(w.view(), "document.querySelector('button.link').click();");
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(run_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), w.shell.window->window());
        gchar* text = nullptr;
        // g_object_get() returns a copy of the text, which is released with g_free() below.
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_STREQ(text, "Se quitará la identidad guardada en este equipo. ¿Deseas continuar?");
        g_free(text);
        // Ends the dialog as its button would, without simulating a click.
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        if (response == GTK_RESPONSE_CANCEL) {
            run_for(std::chrono::milliseconds(200));
            EXPECT_EQ(setting(*w.shell.state, kStationIdSetting), "s-1");
        }
    }
    // Accepted: the station is reset and the page shows a new station.
    EXPECT_EQ(js_becomes(w.view(), "return [...document.querySelectorAll('button')].map((b) => b.textContent);",
                         R"(["Conectar con Zelmorant"])"),
              R"(["Conectar con Zelmorant"])");
    EXPECT_FALSE(setting(*w.shell.state, kStationIdSetting));
    // The mark for an unfinished log cleanup is gone as well: the cleanup ran to its end and will
    // not be repeated.
    EXPECT_FALSE(setting(*w.shell.state, kLogsCleanupPendingSetting));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "data/com.zelmorant.station/logs/station.log.2026-01-01"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.shell.window->window())));
}

TEST(MainWindow, OpensCentredAtItsSizeWithAMinimum) {
    WindowShell w;
    w.start_and_wait_for_page();
    GtkWindow* window = w.shell.window->window();
    EXPECT_STREQ(gtk_window_get_title(window), "Zelmorant Station");
    EXPECT_TRUE(gtk_window_get_resizable(window));
    Geometry g = x_geometry(window);
    EXPECT_EQ(g.width, 960);
    EXPECT_EQ(g.height, 720);
    // On the 1280 by 800 screen of the tests, a window of 960 by 720 is centred at 160, 40.
    EXPECT_EQ(g.x, (1280 - 960) / 2);
    EXPECT_EQ(g.y, (800 - 720) / 2);
    ASSERT_NE(gtk_window_get_icon(window), nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(gtk_window_get_icon(window)), 512);

    // Shrinking below the minimum stops at the minimum; growing has no limit.
    request_resize(xid_of(window), 500, 400);
    run_until([&] { return x_geometry(window).width != 960; });
    run_for(std::chrono::milliseconds(200));
    g = x_geometry(window);
    EXPECT_GE(g.width, 700);
    EXPECT_GE(g.height, 560);
    // The same limit for a request from inside the program: 300 by 200 becomes exactly 700 by 560.
    gtk_window_resize(window, 300, 200);
    run_for(std::chrono::milliseconds(200));
    g = x_geometry(window);
    EXPECT_EQ(g.width, 700);
    EXPECT_EQ(g.height, 560);
    // Larger than the opening size in both directions, yet still within the 1280 by 800 screen.
    gtk_window_resize(window, 1200, 780);
    ASSERT_TRUE(run_until([&] { return x_geometry(window).width == 1200; }));
}

TEST(MainWindow, ACloseRequestOnlyHidesTheWindow) {
    WindowShell w;
    w.start_and_wait_for_page();
    ASSERT_TRUE(call_js(w.view(), "window.__kept = 'same page'; return 1;"));
    GtkWindow* window = w.shell.window->window();
    // Sends the request a window manager sends when the user closes a window, so the station
    // decides what happens.
    send_close_request(xid_of(window));
    ASSERT_TRUE(run_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(w.shell.window->window(), window);  // not destroyed

    w.shell.window->show_main_window();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    // The mark set before closing is still there, so the page lived on while hidden and was not
    // loaded again.
    EXPECT_EQ(*call_js(w.view(), "return window.__kept;"), "\"same page\"");
    // Closing hides the window without making the station an accessory, in contrast to hiding
    // after a link.
    EXPECT_FALSE(w.shell.window->accessory());
}

TEST(MainWindow, HideAfterLinkFromAWorkerDropsTheTaskbarEntry) {
    WindowShell w;
    w.start_and_wait_for_page();
    GtkWindow* window = w.shell.window->window();
    // The main thread sits in join() while the worker makes the call. So the call has to leave the
    // work to the main loop and return without waiting for it; one that waited would never come
    // back. The hiding itself then happens in run_until below.
    std::thread([&] { hide_after_link(w.shell.services); }).join();
    ASSERT_TRUE(run_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    EXPECT_TRUE(w.shell.window->accessory());
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));

    // Shown again (a deep link while unlinked, a tray action): still no
    // taskbar entry.
    std::thread([&] { show_main_window(w.shell.services); }).join();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
}

TEST(MainWindow, HiddenBeforeStartNeverShows) {
    WindowShell w;
    // Comes before start(), which would otherwise show the window. The request has to be
    // remembered although there is nothing to hide yet.
    hide_after_link(w.shell.services);  // main thread, as the setup of a linked station
    w.shell.window->start();
    run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.shell.window->window())));
    EXPECT_TRUE(w.shell.window->accessory());
    // The page loads all the same and answers once shown.
    w.shell.window->show_main_window();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.shell.window->window())); }));
    EXPECT_EQ(js_becomes(w.view(), kHeading, "\"Conecta este equipo\""), "\"Conecta este equipo\"");
}

// Where the page lays out something, in window pixels: `rect` is a script
// expression giving a DOMRect.
struct Box {
    // Right and bottom are the first pixels past the area, as the loops over it show. The box of
    // zeros stands for an area that could not be read.
    int left = 0, top = 0, right = 0, bottom = 0;
};

Box page_box(WebKitWebView* view, const std::string& rect) {
    // Rounds the page's fractional coordinates to whole pixels. They are then used as window
    // pixels, which holds as long as the view fills the window and is drawn at scale 1.
    auto text = call_js(view, "const b = " + rect + "; return [b.left, b.top, b.right, b.bottom].map(Math.round);");
    if (!text) return {};
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array() || parsed->size() != 4) return {};
    return {(*parsed)[0].get<int>(), (*parsed)[1].get<int>(), (*parsed)[2].get<int>(), (*parsed)[3].get<int>()};
}

// The page as a person sees it: the window's pixels on the X server hold the
// page's background, its white card, and the heading's dark text where the
// page lays out that text and nowhere else on its line.
bool shows_the_page(const WindowImage& image, const Box& card, const Box& text) {
    constexpr std::uint32_t kPageBackground = 0xf4f7fb, kCard = 0xffffff;
    constexpr int kMargin = 3;
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < image.width && y < image.height; };
    // Makes sure that the points read below lie within the image, so a window smaller than the
    // layout counts as not showing the page yet.
    if (!inside(card.left + 24, card.top + 24) || !inside(card.right - 1, text.bottom - 1)) return false;
    // Tests one pixel near the window's corner for the background and one 24 pixels inside the
    // card for white, which a blank window or a half-drawn page does not satisfy together.
    if (image.at(2, 2) != kPageBackground || image.at(card.left + 24, card.top + 24) != kCard) return false;
    int dark_in_text = 0, dark_beside = 0;
    for (int y = text.top; y < text.bottom; ++y)
        for (int x = card.left + 1; x < card.right - 1; ++x) {
            const std::uint32_t p = image.at(x, y);
            // Leaves out light pixels: the three colour parts must add up to less than 384, an
            // average below 128. The background 0xf4f7fb gives 244 + 247 + 251 = 742 and is
            // skipped; black gives 0 and is counted.
            if ((p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff) >= 3 * 128) continue;
            // Three pixels of tolerance on each side, since the box was rounded and letters can
            // reach a little past it.
            const bool in_text = x >= text.left - kMargin && x < text.right + kMargin;
            ++(in_text ? dark_in_text : dark_beside);
        }
    // More than 100 dark pixels mean that there is text and not a stray dot. None beside it means
    // that the text stands where the layout puts it and that no other remains are on the line.
    return dark_in_text > 100 && dark_beside == 0;
}

// The environment of the web view's web process (a child of this process),
// entries between line feeds; empty when there is none.
std::string web_process_environment() {
    // Linux lists children under the thread that created them, so each thread of this process has
    // to be looked at.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream listed(task.path() / "children");
        for (pid_t pid; listed >> pid;) {
            const std::string proc = "/proc/" + std::to_string(pid);
            if (read_file(proc + "/cmdline").find("WebKitWebProcess") == std::string::npos) continue;
            // The kernel separates the entries with zero bytes. With a line feed in front and the
            // zeros replaced, each entry stands between two line feeds, the first and the last
            // included, so a search for "\nNAME=value\n" matches whole entries alone.
            std::string env = "\n" + read_file(proc + "/environ") + '\0';
            std::replace(env.begin(), env.end(), '\0', '\n');
            return env;
        }
    }
    return "";
}

// Software rendering, as the station runs: a station that started hidden
// draws its page once shown, and the page's bridge still answers.
TEST(MainWindow, ThePageIsDrawnInSoftwareAndAnswers) {
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.shell.window->hide_after_link();
    w.shell.window->start();
    run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.shell.window->window())));
    w.shell.window->show_main_window();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.shell.window->window())); }));
    ASSERT_EQ(js_becomes(w.view(), kHeading, "\"Station está lista\""), "\"Station está lista\"");

    // The layout is asked from the page once its heading is final, because the text decides the
    // size of the box.
    const Box card = page_box(w.view(), "document.querySelector('section.welcome').getBoundingClientRect()");
    // The heading's text itself, drawn once the page shows the linked state.
    const Box text = page_box(w.view(),
                              "(() => { const r = document.createRange();"
                              " r.selectNodeContents(document.querySelector('section.welcome h1'));"
                              " return r.getBoundingClientRect(); })()");
    // The colour of the card is read 24 pixels inside its edge, so a card no wider than twice that
    // could not be judged. This also catches the box of zeros from a failed query.
    ASSERT_GT(card.right - card.left, 48);
    ASSERT_GT(text.right - text.left, 0);
    const unsigned long xid = xid_of(w.shell.window->window());
    std::optional<WindowImage> image;
    EXPECT_TRUE(run_until([&] {
        // Grabbed anew on each try, since drawing follows some time after the window is mapped.
        // The last image stays in `image`, so the message can tell a wrong picture from a window
        // that could not be read.
        image = grab_window(xid);
        return image && shows_the_page(*image, card, text);
    })) << (image ? "the window does not show the page" : "the window could not be read");

    EXPECT_EQ(invoke(w.view(), "plugin:app|name"), R"({"ok":"Zelmorant Station"})");
    EXPECT_EQ(invoke(w.view(), "station_summary"),
              R"({"ok":{"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false}})");

    // WebKit's own processes draw with the station's switches.
    const auto web = web_process_environment();
    ASSERT_FALSE(web.empty());
    // The variables must have reached the child process: WebKit draws there, and settings made in
    // this process alone would not be enough.
    EXPECT_NE(web.find("\nGDK_GL=disable\n"), std::string::npos);
    EXPECT_NE(web.find("\nWEBKIT_DISABLE_DMABUF_RENDERER=1\n"), std::string::npos);
}

}  // namespace
}  // namespace zelmorant::app
