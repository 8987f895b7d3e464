#pragma once

#include <string>
#include <string_view>

#include "app/station_state.hpp"

namespace zelmorant::app {

// What the station's memory holders keep now, as one line of compact JSON:
// the malloc arenas, SQLite in the whole process and on the station's
// connection (page cache, schema, statements, the kept statements), the
// render workspaces kept between renders, the cloud client's kept handles
// (each with its connection; name lookups and TLS sessions sit in the one
// share of the pool) and the blocking pool's threads and queued jobs.
// `when` names the moment ("pass", "before_retention", "after_retention").
// Takes the database lock for the connection's figures; without it (a
// broken lock) they are left out.
std::string memory_report(StationState& state, std::string_view when);

}  // namespace zelmorant::app
