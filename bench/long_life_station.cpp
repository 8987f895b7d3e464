// The station for bench/long_life.py: the shipped station with its
// background timers (sync pause and clock, presence grid, idle pool threads,
// the page's interval timers) running <speed> times fast.
//   bench_long_life_station <speed> [station arguments...]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/gtk/shell.hpp"
#include "common/pace.hpp"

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
    argv[1] = argv[0];
    zelmorant::app::run(argc - 1, argv + 1);
    return 0;
}
