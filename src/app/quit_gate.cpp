/*
 * Counts running changes under one mutex and holds a quit callback back until the count reaches
 * zero. A Change joins the count when built and leaves it when destroyed, if it got in. Callbacks
 * run after the mutex is released, so they may call the gate again.
 */
#include "app/quit_gate.hpp"

#include <utility>

namespace zelmorant::app {

QuitGate::Change::Change(QuitGate& gate) : gate_(gate), started_(gate.begin()) {}

QuitGate::Change::~Change() {
    if (started_) gate_.end();
}

bool QuitGate::begin() {
    std::lock_guard lock(mutex_);
    if (quitting_) return false;
    ++running_;
    return true;
}

void QuitGate::end() {
    std::function<void()> quit;
    {
        std::lock_guard lock(mutex_);
        // Without a waiting quit the count may drop to zero and rise again many times.
        if (--running_ == 0 && quitting_) quit = std::move(quit_);
    }
    if (quit) quit();
}

void QuitGate::quit(std::function<void()> quit) {
    {
        std::lock_guard lock(mutex_);
        if (quitting_) return;
        quitting_ = true;
        if (running_ != 0) {
            quit_ = std::move(quit);
            return;
        }
    }
    if (quit) quit();
}

bool QuitGate::quitting() {
    std::lock_guard lock(mutex_);
    return quitting_;
}

}  // namespace zelmorant::app
