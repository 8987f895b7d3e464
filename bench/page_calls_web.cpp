// The web process's memory over many page calls: a real window, hidden as a
// linked station runs, makes --calls station_summary calls in batches of
// --batch, as fast as the bridge answers, after --warm calls that fill the
// page's and the engine's caches. The web process's script heap
// holds what each call leaves there until it collects, so its private dirty
// memory is a sawtooth; its troughs right after the engine's full
// collections (dated by the engine's own log, JSC_logGC, read from this
// process's standard error, which the web process shares) tell a bounded
// sawtooth from a leak. Prints each full collection's trough and, at the
// end, the troughs' trend per 10,000 calls, beside the station's own
// anonymous private dirty memory.
//   tests/app/gtk/with-display bench_page_calls_web [--calls 80000] [--batch 250] [--warm 10000]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtk_fixture.hpp"

namespace {

using zelmorant::app::testing::call_loop;
using zelmorant::app::testing::private_dirty_kib;
using zelmorant::app::testing::WindowShell;

// Collections seen in the engine's log, by kind: of the web process's heaps,
// and of a heap mapped in this process (no page call leaves script values
// here; the loop's own script runs, started from here, may).
struct Collections {
    std::atomic<long> full{0}, eden{0}, station{0};
};

bool mapped_here(unsigned long address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && address >= from && address < to) return true;
    }
    return false;
}

// Sends this process's standard error (and so its children's) through a pipe
// whose reader counts the engine's collections and passes the rest on.
void watch_collections(Collections& seen) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::exit(1);
    const int original = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[1]);
    std::thread([&seen, in = pipe_fds[0], original] {
        static const std::regex start(R"(\[GC<(0x[0-9a-fA-F]+)>: START \S+ [\d.]+kb => (\w+?)Collection)");
        std::FILE* stream = fdopen(in, "r");
        char line[4096];
        while (std::fgets(line, sizeof line, stream)) {
            std::cmatch m;
            if (!std::regex_search(line, m, start)) {
                if (std::strstr(line, "GC<") == nullptr && std::strncmp(line, "GC END", 6) != 0)
                    (void)!write(original, line, std::strlen(line));
                continue;
            }
            if (mapped_here(std::stoul(m[1].str(), nullptr, 16)))
                ++seen.station;
            else if (m[2].str() == "Full")
                ++seen.full;
            else
                ++seen.eden;
        }
    }).detach();
}

int child_web_process() {
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    int pid = 0;
    while (children >> pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        comm >> name;
        if (name.starts_with("WebKitWebProces")) return pid;
    }
    return 0;
}

double slope(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) return 0;
    double mx = 0, my = 0;
    for (auto [x, y] : points) mx += x, my += y;
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxy = 0, sxx = 0;
    for (auto [x, y] : points) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    return sxx > 0 ? sxy / sxx : 0;
}

}  // namespace

int main(int argc, char** argv) {
    long calls = 80'000, batch = 250, warm = 10'000;
    bool usable = argc % 2 == 1;
    for (int i = 1; usable && i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (name == "--calls")
            calls = value;
        else if (name == "--batch")
            batch = value;
        else if (name == "--warm")
            warm = value;
        else
            usable = false;
    }
    if (!usable || calls <= 0 || batch <= 0 || warm < 0) {
        std::fprintf(stderr, "usage: %s [--calls N] [--batch N] [--warm N]\n", argv[0]);
        return 2;
    }
    setenv("JSC_logGC", "1", 1);
    Collections seen;
    watch_collections(seen);

    WindowShell w({{"station_id", "s-1"}, {"company_name", "Tienda"}});
    w.start_and_wait_for_page();
    w.shell.window->hide();
    const int web = child_web_process();
    if (web == 0) {
        std::fprintf(stderr, "no web process\n");
        return 1;
    }
    const std::string expected =
        "'" + std::string(R"({"hasIdentity":true,"linked":true,"companyName":"Tienda","cloudOnline":false})") + "'";
    for (long left = warm; left > 0; left -= batch) {
        if (call_loop(w.view(), "station_summary", expected, static_cast<int>(std::min(batch, left)), 1, [] {}) !=
            "0") {
            std::fprintf(stderr, "a page call of the warm-up failed or timed out\n");
            return 1;
        }
    }
    const long station_start = private_dirty_kib(0, true);
    std::printf("%8s %10s %10s %6s %6s\n", "calls", "web KiB", "trough", "full", "eden");
    // A trough is the lowest sample from the batch in which a full
    // collection came until the next collection, at most 4 batches on.
    std::vector<std::pair<double, double>> troughs;
    seen.full = 0, seen.eden = 0, seen.station = 0;
    long made = 0, last_full = seen.full, last_eden = seen.eden, trough = -1, trough_left = 0, highest = 0;
    while (made < calls) {
        const long n = std::min(batch, calls - made);
        if (call_loop(w.view(), "station_summary", expected, static_cast<int>(n), 1, [] {}) != "0") {
            std::fprintf(stderr, "a page call failed or timed out after %ld calls\n", made);
            return 1;
        }
        made += n;
        const long level = private_dirty_kib(web, false);
        highest = std::max(highest, level);
        const long full = seen.full, eden = seen.eden;
        const bool collected = full != last_full || eden != last_eden;
        if (trough >= 0 && (collected || trough_left == 0)) {
            troughs.emplace_back(static_cast<double>(made), static_cast<double>(trough));
            std::printf("%8ld %10s %10ld %6ld %6ld\n", made, "", trough, full, eden);
            trough = -1;
        }
        if (full != last_full) {
            trough = level;
            trough_left = 4;
        } else if (trough >= 0) {
            trough = std::min(trough, level);
            --trough_left;
        }
        last_full = full;
        last_eden = eden;
        if (made % (batch * 40) == 0) std::printf("%8ld %10ld %10s %6ld %6ld\n", made, level, "", full, eden);
        std::fflush(stdout);
    }
    if (trough >= 0) troughs.emplace_back(static_cast<double>(made), static_cast<double>(trough));
    const long station_end = private_dirty_kib(0, true);
    std::printf(
        "\nweb process: %zu troughs after full collections, %ld full and %ld eden collections, highest %ld KiB\n",
        troughs.size(), static_cast<long>(seen.full), static_cast<long>(seen.eden), highest);
    if (!troughs.empty()) {
        auto [low, high] = std::minmax_element(troughs.begin(), troughs.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; });
        std::printf("  troughs %.0f .. %.0f KiB (first %.0f, last %.0f), trend %+.1f KiB per 10,000 calls\n",
                    low->second, high->second, troughs.front().second, troughs.back().second, slope(troughs) * 10'000);
    }
    std::printf("station: anonymous private dirty %ld -> %ld KiB, a heap of its own collected %ld times\n",
                station_start, station_end, static_cast<long>(seen.station));
    return 0;
}
