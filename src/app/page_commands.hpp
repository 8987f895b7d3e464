#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/link.hpp"
#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "common/time.hpp"

namespace zelmorant::app {

// The shell's own answer to a command whose shared state is not registered.
inline constexpr std::string_view kStateNotRegistered = "state not managed";

// Where the answer to one page call goes. Either call is made once per page
// call; for begin_link it comes from a worker of the async runtime, so the
// shell hands it to its main thread itself.
class PageResolver {
public:
    virtual ~PageResolver() = default;
    // Resolves the page's promise with a value given as compact JSON text.
    virtual void resolve(std::string json_text) = 0;
    // Rejects it with a text, which the page receives as a JSON string.
    virtual void reject(std::string text) = 0;
};

// A page command's answer: the JSON text of its value, or the page text of
// its failure.
using PageAnswer = tl::expected<std::string, std::string>;

// What tests replace; the defaults are the station's own.
struct PageSeams {
    LinkSeams link = {};
    std::function<time::SystemTime()> now = time::now;
};

// The summary record; the lock is held for the three reads only.
PageAnswer station_summary(StationState& state, time::SystemTime now = time::now());
// unlink_local under the database lock, on a blocking worker; answers null.
runtime::Task<PageAnswer> unlink_station(StationState& state);
// reset_local_identity under the database lock for the whole reset, on a
// blocking worker; answers null. The window is left as it is.
runtime::Task<PageAnswer> reset_identity(ShellServices shell, StationState& state);

// The router of page calls: true when `name` is exactly one of the four
// commands and the call has been handed to a task of its own that answers
// it (the summary's reads on a blocking worker); false for any other name, which the
// shell rejects itself. The page's arguments are never read. `state` is
// null while the shared state is not registered.
bool route_command(std::string_view name, ShellServices shell, StationState* state,
                   std::shared_ptr<PageResolver> resolver, PageSeams seams = {});

}  // namespace zelmorant::app
