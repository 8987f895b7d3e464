#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelmorant::secret {

// What an unlock request came to. `unlocked`: the paths the service
// unlocked at once. Otherwise the paths stay locked for now: a prompt is
// open (raised by this request or an earlier one), the back-off after a
// failed prompt holds, or the prompt could not be shown (`failure`).
struct UnlockOutcome {
    std::vector<std::string> unlocked;
    std::string failure;
};

// The desktop's unlock prompt, at most one at a time for the process, and
// never waited on: a request that needs the prompt shows it and returns at
// once, the prompt stays open for the person at the machine, and its answer
// arrives on the shared session-bus connection's own thread. While it is
// open no request asks the service again. A prompt that is cancelled, fails
// or cannot be shown starts a back-off in which no request asks the service
// either; any change the service reports (a collection unlocked by other
// means, a new owner of the service) ends it early. Calls from any thread.
class UnlockPrompt {
public:
    using Clock = std::chrono::steady_clock;

    // Long enough that a cancelled prompt does not come back within one
    // busy stretch at the till; short enough that a station left locked asks
    // again within the quarter hour.
    static constexpr std::chrono::minutes kBackOff{10};

    static UnlockPrompt& instance();

    // Asks the service to unlock `paths` (items or collections), unless a
    // prompt is open or the back-off holds.
    Result<UnlockOutcome> unlock(const std::vector<std::string>& paths);

    // Prompts shown since the process started, and whether one is open now.
    std::uint64_t prompts_shown();
    bool prompt_open();

    // The monotonic clock the back-off is measured on (tests); an empty
    // function restores the steady clock.
    void set_clock(std::function<Clock::time_point()> clock);

    struct Watched;  // handed to the bus filter

private:
    UnlockPrompt();
    enum class Phase { Idle, Raising, Open, BackOff };

    Clock::time_point now_locked() const;
    Result<UnlockOutcome> raise(const std::vector<std::string>& paths);
    void back_off_locked();
    void finish(const std::string& owner, const std::string& prompt, bool dismissed);
    void owner_changed();

    std::mutex mutex_;
    std::function<Clock::time_point()> clock_;
    Phase phase_ = Phase::Idle;
    std::string owner_;   // the service process that showed the open prompt
    std::string prompt_;  // its path
    Clock::time_point opened_{};
    Clock::time_point until_{};
    std::uint64_t changes_ = 0;  // the service's change count when the back-off began
    std::uint64_t shown_ = 0;
    bool watched_ = false;  // the bus filter sees the prompts' answers
};

}  // namespace zelmorant::secret
