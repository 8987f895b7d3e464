#pragma once

#include "app/quit_gate.hpp"
#include "common/guarded.hpp"
#include "db/database.hpp"
#include "physical/physical_availability.hpp"

namespace zelmorant::app {

// The one shared application state: two independent locks, never held
// together, and the gate that quitting passes. Users take a lock for one
// statement or a short group of statements and never across a network call,
// a printer write or an await (Guarded only offers synchronous access, so
// that cannot happen).
struct StationState {
    explicit StationState(db::Database database) : db(std::move(database)) {}

    Guarded<db::Database> db;
    Guarded<physical::PhysicalAvailability> physical;
    // What quitting waits for.
    QuitGate quit;
};

}  // namespace zelmorant::app
