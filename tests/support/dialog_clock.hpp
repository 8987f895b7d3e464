#pragma once

// A clock for the keyring dialog's back-off that moves only when the test
// moves it, for tests that link the credentials module.
#include <atomic>
#include <chrono>

#include "credentials/keyring_dialog.hpp"

namespace zelmorant::testing {

class DialogClock {
public:
    using Clock = credentials::KeyringDialog::Clock;

    // The dialog's clock from now on; it starts a day in.
    void install() {
        credentials::KeyringDialog::instance().set_clock(
            [this] { return Clock::time_point(Clock::duration(now_.load())); });
    }
    // The steady clock again.
    static void remove() { credentials::KeyringDialog::instance().set_clock({}); }
    void advance(Clock::duration by) { now_ += by.count(); }

private:
    std::atomic<Clock::rep> now_{Clock::duration(std::chrono::hours(24)).count()};
};

}  // namespace zelmorant::testing
