#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gtk_fixture.hpp"

namespace zelmorant::app {
namespace {
using namespace testing;

// Private dirty KiB of this process's anonymous memory (its heaps, the
// station's side of the window). Mappings of files are left out: the web
// processes' shared memory counts as this process's private memory whenever
// the other side has just unmapped it.
long anonymous_private_dirty_kib() {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps) return -1;
    long total = 0;
    bool anonymous = false;
    char line[512];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long inode = 0;
        int at = 0;
        if (std::sscanf(line, "%*x-%*x %*s %*x %*s %lu %n", &inode, &at) == 1 && at > 0)
            anonymous = inode == 0;
        else if (anonymous && std::strncmp(line, "Private_Dirty:", 14) == 0)
            total += std::strtol(line + 14, nullptr, 10);
    }
    std::fclose(smaps);
    return total;
}

// Makes `calls` page calls of `command` from the page, `in_flight` at a
// time, as fast as the bridge answers, and samples this process's anonymous
// private dirty KiB every 50 ms meanwhile. The loop reports its end through the
// page's title, so that the samples are not disturbed by calls into the
// page; the number of answers that were not `expected` (a JSON text).
std::string call_loop(WebKitWebView* view, const std::string& command, const std::string& expected, int calls,
                      int in_flight, std::vector<long>& samples) {
    fire_js(view, "(async () => { const ipc = window.__ZELMORANT_IPC__; let left = " + std::to_string(calls) +
                      ", wrong = 0; const one = async () => { for (; left > 0; left--) {"
                      " const answer = await ipc.invoke('" +
                      command + "'); if (JSON.stringify(answer) !== " + expected +
                      ") wrong++; } }; await Promise.all(Array.from({length: " + std::to_string(in_flight) +
                      "}, one)); document.title = 'calls done: ' + wrong; })();");
    const std::string done = "calls done: ";
    auto next_sample = std::chrono::steady_clock::now();
    const bool ended = run_until(
        [&] {
            if (std::chrono::steady_clock::now() >= next_sample) {
                samples.push_back(anonymous_private_dirty_kib());
                next_sample += std::chrono::milliseconds(50);
            }
            const char* title = webkit_web_view_get_title(view);
            return title && std::string_view(title).starts_with(done);
        },
        std::chrono::seconds(60));
    if (!ended) return "timed out";
    std::string wrong = std::string(webkit_web_view_get_title(view)).substr(done.size());
    fire_js(view, "document.title = 'Zelmorant Station';");
    run_until([&] { return !std::string_view(webkit_web_view_get_title(view)).starts_with(done); });
    return wrong;
}

// The medians of consecutive runs of `n` samples.
std::vector<long> medians(std::vector<long> samples, std::size_t n) {
    std::vector<long> out;
    for (std::size_t at = 0; at + n <= samples.size(); at += n) {
        auto first = samples.begin() + static_cast<std::ptrdiff_t>(at);
        std::nth_element(first, first + static_cast<std::ptrdiff_t>(n / 2), first + static_cast<std::ptrdiff_t>(n));
        out.push_back(*(first + static_cast<std::ptrdiff_t>(n / 2)));
    }
    return out;
}

// The page's calls leave nothing behind in the station: once warmed up,
// 10,000 more calls grow the process's private dirty memory by less than
// 64 KiB (anonymous memory: where the engine's and the C library's
// allocators keep what a call leaves). Memory that waits for a collection of
// a script heap counts too: it rises call by call, and a collection near the
// end would hide it from the growth alone, so no level during the calls may
// stand more than 256 KiB over an earlier one either (such a saw tooth is
// megabytes high; the allocators' own jitter is tens of kilobytes). The level
// is a median over stretches of samples, so that the memory's jitter between
// two samples does not count as a rise.
TEST(PageCallMemory, ManyPageCallsLeaveNothingBehind) {
    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    // Hidden, as a linked station runs: no drawing buffers come and go.
    w.shell.window->hide();
    const std::string command = "station_summary";
    const std::string expected =
        "'" + std::string(R"({"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false})") + "'";
    constexpr int kInFlight = 4;
    std::vector<long> samples;
    // Warm-up: the first calls, and the memory the window gives back in its
    // first seconds (hidden, the view lets go of its drawing memory).
    const auto warm_until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < warm_until)
        ASSERT_EQ(call_loop(w.view(), command, expected, 3'000, kInFlight, samples), "0");

    samples.clear();
    ASSERT_EQ(call_loop(w.view(), command, expected, 10'000, kInFlight, samples), "0");
    // The level of each sixteenth of the calls, taken as the median of its
    // samples and then of it and its two neighbours: a stretch that dips
    // below its neighbours does not make the next one a rise.
    const std::vector<long> stretches = medians(samples, std::max<std::size_t>(samples.size() / 16, 1));
    std::vector<long> levels;
    for (std::size_t i = 0; i + 3 <= stretches.size(); ++i)
        levels.push_back(medians({stretches.begin() + static_cast<std::ptrdiff_t>(i),
                                  stretches.begin() + static_cast<std::ptrdiff_t>(i + 3)},
                                 3)
                             .front());
    ASSERT_FALSE(levels.empty());
    long rise = 0, lowest = levels.front();
    std::string seen;
    for (long level : levels) {
        lowest = std::min(lowest, level);
        rise = std::max(rise, level - lowest);
        seen += " " + std::to_string(level);
    }
    const long growth = levels.back() - levels.front();
    EXPECT_LT(growth, 64) << "anonymous private dirty KiB over the calls:" << seen;
    EXPECT_LT(rise, 256) << "anonymous private dirty KiB over the calls:" << seen;
    std::printf("growth %ld KiB, largest rise %ld KiB over %zu samples; levels:%s\n", growth, rise, samples.size(),
                seen.c_str());
}

}  // namespace
}  // namespace zelmorant::app
