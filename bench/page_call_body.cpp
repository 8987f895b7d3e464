// What a large body posted to the page-call path costs the station: a real
// window posts one body of each --mib size (a string, as a page script
// could) and the program prints the station's peak private dirty memory
// above its level before the post, the longest stretch in which its main
// loop ran nothing, and the time until the answer came.
//   tests/app/gtk/with-display bench_page_call_body [--mib 64 256]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtk_fixture.hpp"

namespace {

using zelmorant::app::testing::call_js;
using zelmorant::app::testing::private_dirty_kib;
using zelmorant::app::testing::run_for;
using zelmorant::app::testing::WindowShell;
using Clock = std::chrono::steady_clock;

struct Cost {
    long peak_kib = 0;
    double longest_stall_s = 0;
    double answer_s = 0;
    std::string answer;
};

Cost post_body(WindowShell& w, long mib) {
    run_for(std::chrono::milliseconds(500));
    const long before = private_dirty_kib(0, false);
    std::atomic<long> peak{before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const long level = private_dirty_kib(0, false);
            if (level > peak) peak = level;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The main loop's stall: the longest gap between two runs of a 5 ms timer.
    struct Ticks {
        Clock::time_point last = Clock::now();
        Clock::duration longest{};
    } ticks;
    const guint timer = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            const auto now = Clock::now();
            t->longest = std::max(t->longest, now - t->last);
            t->last = now;
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    const auto start = Clock::now();
    auto reply = call_js(w.view(), "const body = 'x'.repeat(" + std::to_string(mib << 20) +
                                       "); try { const r = await fetch('/ipc', {method: 'POST', body}); "
                                       "return await r.text(); } catch (e) { return 'failed: ' + e; }");
    const auto answered = Clock::now();
    run_for(std::chrono::milliseconds(200));
    g_source_remove(timer);
    sampling = false;
    sampler.join();
    Cost cost;
    cost.peak_kib = peak - before;
    cost.longest_stall_s = std::chrono::duration<double>(ticks.longest).count();
    cost.answer_s = std::chrono::duration<double>(answered - start).count();
    cost.answer = reply ? *reply : "error: " + reply.error().message();
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mib") continue;
        const long mib = std::atol(argv[i]);
        if (mib <= 0) {
            std::fprintf(stderr, "usage: %s [--mib N...]\n", argv[0]);
            return 2;
        }
        sizes.push_back(mib);
    }
    if (sizes.empty()) sizes = {64, 256};
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    w.shell.window->hide();
    std::printf("%8s %16s %16s %10s  %s\n", "MiB", "peak added KiB", "main loop stall", "answer", "reply");
    for (long mib : sizes) {
        const Cost cost = post_body(w, mib);
        std::printf("%8ld %16ld %15.3fs %9.3fs  %s\n", mib, cost.peak_kib, cost.longest_stall_s, cost.answer_s,
                    cost.answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}
