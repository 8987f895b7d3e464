#include "app/page_commands.hpp"

#include <utility>

#include "app/identity.hpp"
#include "app/station_summary.hpp"
#include "common/reporting.hpp"

namespace zelmorant::app {
namespace {

constexpr const char* kNull = "null";

PageAnswer page_failure(const Error& error) { return tl::unexpected<std::string>(command_error(error)); }

void answer(PageResolver& resolver, PageAnswer result) {
    if (result)
        resolver.resolve(std::move(*result));
    else
        resolver.reject(std::move(result.error()));
}

runtime::Task<void> answer_begin_link(ShellServices shell, StationState& state, std::shared_ptr<PageResolver> resolver,
                                      LinkSeams seams) {
    auto linking = begin_link(shell, state, std::move(seams));
    auto linked = co_await std::move(linking);
    if (linked)
        resolver->resolve(kNull);
    else
        resolver->reject(std::move(linked.error()));
}

}  // namespace

PageAnswer station_summary(StationState& state, time::SystemTime now) {
    auto summary = state.db.with([&](db::Database& db) { return read_station_summary(db, now); });
    if (!summary) return page_failure(summary.error());
    return to_json(*summary);
}

PageAnswer unlink_station(StationState& state) {
    auto unlinked = state.db.with([](db::Database& db) { return unlink_local(db); });
    if (!unlinked) return page_failure(unlinked.error());
    return kNull;
}

PageAnswer reset_identity(const ShellServices& shell, StationState& state) {
    auto reset = state.db.with([&](db::Database& db) { return reset_local_identity(shell, db); });
    if (!reset) return page_failure(reset.error());
    return kNull;
}

bool route_command(std::string_view name, ShellServices shell, StationState* state,
                   std::shared_ptr<PageResolver> resolver, PageSeams seams) {
    enum class Command { Summary, BeginLink, Unlink, Reset };
    Command command;
    if (name == "station_summary")
        command = Command::Summary;
    else if (name == "begin_link")
        command = Command::BeginLink;
    else if (name == "unlink_station")
        command = Command::Unlink;
    else if (name == "reset_identity")
        command = Command::Reset;
    else
        return false;

    if (!state) {
        resolver->reject(std::string(kStateNotRegistered));
        return true;
    }
    switch (command) {
        case Command::Summary: answer(*resolver, station_summary(*state, seams.now())); break;
        case Command::Unlink: answer(*resolver, unlink_station(*state)); break;
        case Command::Reset: answer(*resolver, reset_identity(shell, *state)); break;
        case Command::BeginLink: {
            auto spawner = shell.spawner;
            if (!spawner) {
                resolver->reject(command_error("no task spawner"));
                break;
            }
            spawner->spawn("begin_link", answer_begin_link(std::move(shell), *state, std::move(resolver),
                                                           std::move(seams.link)));
            break;
        }
    }
    return true;
}

}  // namespace zelmorant::app
