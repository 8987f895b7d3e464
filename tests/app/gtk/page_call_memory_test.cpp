#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "gtk_fixture.hpp"

namespace zelmorant::app {
namespace {
using namespace testing;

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
// allocators keep what a call leaves; mappings of files are left out, since
// the web processes' shared memory counts as this process's private memory
// whenever the other side has just unmapped it). Memory that waits for a collection of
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
    // Room for every sample, its pages written, up front: a vector that grew
    // (or touched new pages) during the calls would count as their memory,
    // and a slower machine takes more samples.
    std::vector<long> samples(std::size_t{1} << 17);  // 109 minutes of samples
    samples.clear();
    const auto sample = [&] {
        if (samples.size() < samples.capacity()) samples.push_back(private_dirty_kib(0, true));
    };
    // Warm-up: the first calls, and the memory the window gives back in its
    // first seconds (hidden, the view lets go of its drawing memory).
    const auto warm_until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < warm_until)
        ASSERT_EQ(call_loop(w.view(), command, expected, 3'000, kInFlight, sample), "0");

    samples.clear();
    ASSERT_EQ(call_loop(w.view(), command, expected, 10'000, kInFlight, sample), "0");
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
