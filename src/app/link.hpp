#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "cloud/provisioning.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"

namespace zelmorant::app {

// The page's answer to begin_link: null, or the page's error text
// ("link_rate_limited" or the fixed page error text).
using LinkAnswer = tl::expected<void, std::string>;

// What tests replace in the link flow; the defaults are the station's own.
struct LinkSeams {
    std::function<config::Environment()> environment = config::current;
    cloud::PollTiming timing = {};
};

// The page command: loads or creates the station id and its secrets,
// registers a provisioning request, opens the authorisation page and starts
// the link task. `state` must outlive the task (the station's lives for the
// process).
runtime::Task<LinkAnswer> begin_link(ShellServices shell, StationState& state, LinkSeams seams = {});

// Waits for the request to be decided; once authorised stores the company
// name, turns start at login on and hides the window. Every other ending is
// silent: nothing is logged or reported.
runtime::Task<void> run_link_task(ShellServices shell, StationState& state, std::string station_id,
                                  std::string request_id, LinkSeams seams = {});

}  // namespace zelmorant::app
