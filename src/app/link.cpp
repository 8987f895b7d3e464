/*
 * Links the station to a company in two stages. begin_link answers the page once the authorisation
 * page has been opened, and run_link_task then waits in the background for the decision. The
 * station id joins the two: it is stored before the first cloud call, so an attempt that fails
 * later leaves it for the next one to reuse.
 */
#include "app/link.hpp"

#include "cloud/provisioning.hpp"
#include "common/reporting.hpp"
#include "common/uuid.hpp"

namespace zelmorant::app {
namespace {

constexpr const char* kStationIdSetting = "station_id";
constexpr const char* kCompanyNameSetting = "company_name";

tl::unexpected<std::string> page_error(std::string text) {
    return tl::unexpected<std::string>(std::move(text));
}

}  // namespace

runtime::Task<LinkAnswer> begin_link(ShellServices shell, StationState& state, LinkSeams seams) {
    // Under the lock only for the settings; none is held across the calls below.
    auto station_id = state.db.with([](db::Database& db) -> Result<std::string> {
        // A failed read and an absent id are different cases: the first ends the command, and only
        // the second creates an id, so a read error cannot replace a stored one.
        auto stored = db.setting(kStationIdSetting);
        if (!stored) return fail(std::move(stored.error()));
        if (*stored) return std::move(**stored);
        std::string id = new_uuid_text();
        if (auto written = db.set_setting(kStationIdSetting, id); !written) return fail(std::move(written.error()));
        return id;
    });
    if (!station_id) co_return page_error(command_error(station_id.error()));

    auto request_id = co_await cloud::begin(seams.environment(), *station_id, std::string(cloud::kStationName));
    if (!request_id) co_return page_error(link_error(request_id.error()));

    const std::string url = cloud::authorization_url(seams.environment(), *request_id);
    if (!shell.url_opener) co_return page_error(command_error("no URL opener"));
    // The opener waits for its child (up to a few seconds): on a worker.
    auto opening = runtime::spawn_blocking([opener = shell.url_opener, url] { return opener->open(url); });
    if (auto opened = co_await std::move(opening); !opened) co_return page_error(command_error(opened.error()));

    // The task gets its own copies of the ids and seams, as it may outlive this coroutine; `state`
    // alone is passed by reference.
    shell.spawner->spawn("link", run_link_task(shell, state, *station_id, *request_id, seams));
    co_return LinkAnswer{};
}

runtime::Task<void> run_link_task(ShellServices shell, StationState& state, std::string station_id,
                                  std::string request_id, LinkSeams seams) {
    auto company_id = co_await cloud::wait_for_authorization(seams.environment(), station_id, request_id, seams.timing);
    if (!company_id) co_return;
    // `company_id` only tells that the request was authorised. The name comes from this second
    // call, and its failure ends the task with start at login unchanged.
    auto identity = co_await cloud::me(seams.environment(), station_id);
    if (!identity) co_return;

    // A broken lock skips the write; a write error is ignored. Background
    // mode follows either way.
    (void)state.db.with(
        [&](db::Database& db) { return db.set_setting(kCompanyNameSetting, identity->empresa.nombre); });
    if (shell.start_at_login) (void)shell.start_at_login->enable();
    hide_after_link(shell);
}

}  // namespace zelmorant::app
