// The station for bench/long_life.py: the shipped station with its
// background timers (sync pause and clock, presence grid, idle pool threads,
// the page's interval timers) running <speed> times fast. With
// ZELMORANT_BENCH_MEMORY_EVERY=<seconds> in its environment it writes what
// its memory holders keep (app::memory_report) to its standard error as
// "station memory {...}" lines: at most once in that many seconds at the
// start of a pass, and always just before and after the hourly retention.
//   bench_long_life_station <speed> [station arguments...]
#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/gtk/shell.hpp"
#include "app/memory_report.hpp"
#include "app/sync_loop.hpp"
#include "common/pace.hpp"

namespace {

// The page's paced interval timers, one callback at a time at even
// intervals. A hidden page aligns every timer nested five deep (an
// interval's repeats are) to whole seconds, so the window's own paced timer
// runs all the calls that fell due in that second at once. Here each repeat
// is a one-shot timer armed from a message event, which is never nested; a
// late repeat pushes the next one back rather than catching up.
std::string spaced_timers_script(std::uint32_t speed) {
    return "(() => { const speed = " + std::to_string(speed) +
           ", once = window.setTimeout, cancel = window.clearTimeout, stop = window.clearInterval; "
           "const channel = new MessageChannel(), timers = new Map(); let last = 0; "
           "channel.port1.onmessage = (event) => { const t = timers.get(event.data); if (t) t.arm(); }; "
           "window.setInterval = (f, ms, ...rest) => { "
           "const id = --last, period = Math.max(ms || 0, 1) / speed; "
           "const t = { due: performance.now() + period, handle: 0, arm() { "
           "this.handle = once(() => { if (!timers.has(id)) return; "
           "this.due = Math.max(this.due + period, performance.now() + period / 2); "
           "channel.port2.postMessage(id); f(...rest); }, Math.max(0, this.due - performance.now())); } }; "
           "timers.set(id, t); t.arm(); return id; }; "
           "window.clearInterval = (id) => { const t = timers.get(id); "
           "if (t) { cancel(t.handle); timers.delete(id); } else stop(id); }; })();";
}

// Installs the memory report lines when the environment asks for them.
void report_memory_from_environment() {
    const char* every = std::getenv("ZELMORANT_BENCH_MEMORY_EVERY");  // NOLINT(concurrency-mt-unsafe): before threads
    if (every == nullptr) return;
    const std::chrono::milliseconds period(static_cast<long>(std::strtod(every, nullptr) * 1000));
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    zelmorant::app::test_seam::set_pass_observer(
        [period, last](zelmorant::app::StationState& state, std::string_view when) {
            const auto now = std::chrono::steady_clock::now();
            if (when == "pass" && *last != std::chrono::steady_clock::time_point{} && now - *last < period) return;
            *last = now;
            const std::string line = "station memory " + zelmorant::app::memory_report(state, when) + "\n";
            // One write, so that the line is not cut by the engine's own.
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        });
}

}  // namespace

// Every user script the window makes passes here first: the window's paced
// timer script is swapped for the evenly spaced one.
extern "C" WebKitUserScript* webkit_user_script_new(const gchar* source, WebKitUserContentInjectedFrames frames,
                                                    WebKitUserScriptInjectionTime when, const gchar* const* allow_list,
                                                    const gchar* const* block_list) {
    using Make = WebKitUserScript* (*)(const gchar*, WebKitUserContentInjectedFrames, WebKitUserScriptInjectionTime,
                                       const gchar* const*, const gchar* const*);
    static const auto make = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "webkit_user_script_new"));
    static const std::string spaced = spaced_timers_script(zelmorant::pace::speed());
    const std::string_view text = source ? source : "";
    if (text.starts_with("(() => { const speed = ") && text.find("window.setInterval") != std::string_view::npos)
        source = spaced.c_str();
    return make(source, frames, when, allow_list, block_list);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <speed> [station arguments...]\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long speed = std::strtoul(argv[1], &end, 10);
    if (*end != '\0' || speed == 0 || speed > 1000) {
        std::fprintf(stderr, "speed: a whole number from 1 to 1000\n");
        return 2;
    }
    zelmorant::pace::test_seam::set_speed(static_cast<std::uint32_t>(speed));
    report_memory_from_environment();
    argv[1] = argv[0];
    zelmorant::app::run(argc - 1, argv + 1);
    return 0;
}
