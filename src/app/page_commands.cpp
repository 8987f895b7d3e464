/*
 * Routes the page's commands by name to tasks and turns each outcome into an answer for the
 * resolver: JSON text on success, error text on failure. route_command itself only picks, checks
 * and spawns; the waiting happens in the coroutines. The tasks keep a reference to the
 * StationState, which must outlive them, while the resolver is shared and so stays alive until its
 * task has answered.
 */
#include "app/page_commands.hpp"

#include <utility>

#include "app/identity.hpp"
#include "app/station_summary.hpp"
#include "common/reporting.hpp"

namespace zelmorant::app {
namespace {

constexpr const char* kNull = "null";

PageAnswer page_failure(const Error& error) {
    return tl::unexpected<std::string>(command_error(error));
}

void answer(PageResolver& resolver, PageAnswer result) {
    if (result)
        resolver.resolve(std::move(*result));
    else
        resolver.reject(std::move(result.error()));
}

runtime::Task<void> answer_with(runtime::Task<PageAnswer> call, std::shared_ptr<PageResolver> resolver) {
    auto result = co_await std::move(call);
    answer(*resolver, std::move(result));
}

runtime::Task<PageAnswer> summary_on_worker(StationState& state, time::SystemTime now) {
    co_return co_await runtime::spawn_blocking([&state, now] { return station_summary(state, now); });
}

// Separate from answer_with because begin_link has no value to hand on, so null is supplied here.
// Its error is already page text and must not go through command_error again.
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

runtime::Task<PageAnswer> unlink_station(StationState& state) {
    auto unlinked = co_await unlink_locked(state);
    // `status` alone is enough: an action that did not run (`ran` false) carries a failed status
    // too.
    if (!unlinked.status) co_return page_failure(unlinked.status.error());
    co_return kNull;
}

runtime::Task<PageAnswer> reset_identity(ShellServices shell, StationState& state) {
    auto reset = co_await reset_identity_locked(std::move(shell), state);
    if (!reset.status) co_return page_failure(reset.status.error());
    co_return kNull;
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

    // Checked after the name, so an unknown command returns false even without a state. From here
    // on the result is true, because the call is answered here or by its task.
    if (!state) {
        resolver->reject(std::string(kStateNotRegistered));
        return true;
    }
    // Every command may wait on the database lock (which a reset holds for
    // all of its changes), the key store (a reset's reads may wait on the
    // keyring's dialog) or the cloud: as tasks, never on the
    // caller's (GUI) thread.
    auto spawner = shell.spawner;
    if (!spawner) {
        resolver->reject(command_error("no task spawner"));
        return true;
    }
    switch (command) {
        case Command::Summary:
            // The time is taken now, on the caller's thread, so a summary that has to wait for a
            // worker or the lock is still as of the call.
            spawner->spawn("station_summary", answer_with(summary_on_worker(*state, seams.now()), resolver));
            break;
        case Command::Unlink:
            spawner->spawn("unlink_station", answer_with(unlink_station(*state), resolver));
            break;
        case Command::Reset:
            spawner->spawn("reset_identity", answer_with(reset_identity(shell, *state), resolver));
            break;
        // Stands for BeginLink, the one command left; a new enumerator needs its own case or it
        // would begin a link. `shell` can be moved here because `spawner` was copied out before.
        default:
            spawner->spawn("begin_link",
                           answer_begin_link(std::move(shell), *state, std::move(resolver), std::move(seams.link)));
            break;
    }
    return true;
}

}  // namespace zelmorant::app
