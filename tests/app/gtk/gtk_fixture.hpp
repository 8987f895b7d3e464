#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gtk/app_context.hpp"
#include "app/gtk/shell.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "support/log_capture.hpp"
#include "support/station/station_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app::testing {

using zelmorant::testing::LogCapture;
using zelmorant::testing::read_file;
using zelmorant::testing::StationDatabase;
using zelmorant::testing::TempDir;

// One top-level item of a dbusmenu GetLayout reply.
struct DbusMenuItem {
    int id = 0;
    std::string label;  // as exported, mnemonic underscores included
    std::string type;   // "separator" for separators, else empty
    bool enabled = true;
};
// Reads the top-level items of a GetLayout reply and releases the reply.
std::vector<DbusMenuItem> dbusmenu_items(GVariant* reply);

// gtk_init once per process; the test thread is the shell's main thread.
void init_gtk();

// Iterates the default main context until `done` holds or `limit` passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
void run_for(std::chrono::milliseconds duration);

// Runs `body` as the body of an async function in the page and returns the
// JSON text of what it returns, or the text of what it throws.
Result<std::string> call_js(WebKitWebView* view, const std::string& body);

// Runs `script` without waiting for it (it may wait on a dialog).
void fire_js(WebKitWebView* view, const std::string& script);

// Polls `body` (an async function body returning a JSON-able value) until
// its JSON text equals `expected`; the last text seen.
std::string js_becomes(WebKitWebView* view, const std::string& body, const std::string& expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// Private dirty KiB of process `pid` (0: this process), of its anonymous
// mappings only or of all of them. -1 when it cannot be read.
long private_dirty_kib(int pid, bool anonymous_only);

// Makes `calls` page calls of `command` from the page, `in_flight` at a
// time, as fast as the bridge answers, and calls `sample` every 50 ms
// meanwhile. The loop reports its progress and its end through the page's
// title, so that the samples are not disturbed by calls into the page; the
// number of answers that were not `expected` (a JSON text), or "timed out"
// when kCallStall passed without an answer.
inline constexpr std::chrono::seconds kCallStall{60};
std::string call_loop(WebKitWebView* view, const std::string& command, const std::string& expected, int calls,
                      int in_flight, const std::function<void()>& sample);

// The shared context (built once per process).
std::shared_ptr<const ShellContext> shared_context();

// Spawns tasks on a runtime of its own.
class RuntimeSpawner final : public TaskSpawner {
public:
    void spawn(std::string name, runtime::Task<void> task) override;
    runtime::Runtime runtime{2};
};

// A shell with a real window, a real database and the station's router:
// the page's calls reach the station as in the running program.
struct WindowShell {
    explicit WindowShell(std::initializer_list<std::pair<const char*, const char*>> settings = {});
    ~WindowShell();
    // Shows the window and waits until the page has rendered its card.
    void start_and_wait_for_page();
    WebKitWebView* view() const { return shell.window->web_view(); }

    StationDatabase station;
    const std::filesystem::path dir = station.data_dir();
    Shell shell;
};

}  // namespace zelmorant::app::testing
