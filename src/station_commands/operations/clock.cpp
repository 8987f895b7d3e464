/*
 * Supplies the time used for selection deadlines, taking it from a replaceable function when one
 * is installed and from the system clock otherwise, with a mutex guarding the swap.
 */
#include <mutex>

#include "common/time.hpp"
#include "station_commands/operations/operations.hpp"

namespace zelmorant::station_commands {

namespace {

std::mutex clock_mutex;
std::function<std::int64_t()> installed_clock;

}  // namespace

std::int64_t selection_now_ms() {
    {
        std::lock_guard lock(clock_mutex);
        // The installed function runs with the mutex held, and std::mutex is not recursive, so it
        // must not call selection_now_ms or install_selection_clock itself.
        if (installed_clock) return installed_clock();
    }
    return time::unix_millis(time::now());
}

void install_selection_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(clock_mutex);
    installed_clock = std::move(clock);
}

}  // namespace zelmorant::station_commands
