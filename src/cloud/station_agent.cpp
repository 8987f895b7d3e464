/*
 * Talks to the cloud about the commands meant for a station. `sync` fetches them, `claim` takes
 * one by its id and `complete` reports how it ended, so the id from a sync result is what ties the
 * three together. Each call builds its own client, has `authenticated` prepare the request for the
 * station, sends it and turns a status outside 2xx into an error tagged with the operation.
 * Nothing is kept between calls, and the order of claim and completion is left to the caller.
 */
#include "cloud/station_agent.hpp"

#include "cloud/client.hpp"

namespace zelmorant::cloud {
namespace {

// The URL path of a command endpoint: "/station-agent/commands/{id}/{action}".
Result<std::string> command_path(std::string_view command_id, std::string_view action) {
    // The id is encoded as one segment, so a slash in it cannot add a path level. With id "c1" and
    // action "claim" the result is "/station-agent/commands/c1/claim".
    auto segment = path_segment(command_id);
    if (!segment) return fail(segment.error());
    return "/station-agent/commands/" + *segment + "/" + std::string(action);
}

}  // namespace

runtime::Task<Result<SyncResponse>> sync(config::Environment env, std::string station_id,
                                         std::string command_public_key) {
    auto http = client();
    if (!http) co_return fail(http.error());
    auto request = co_await authenticated(*http, env.api_base_url, station_id, "/station-agent/sync");
    if (!request) co_return fail(request.error());
    json::Json body = {{"command_public_key", command_public_key}, {"version", config::kVersion}};
    auto sending = request->json(body).send();
    auto response = co_await std::move(sending);
    if (!response) co_return fail(response.error());
    if (!is_success(*response)) co_return fail(http_error(*response, "station_sync"));
    co_return decode(*response, read_sync_response);
}

runtime::Task<Result<CloudCommand>> claim(config::Environment env, std::string station_id, std::string command_id) {
    // Built first, so an id that cannot form a path fails before a client is made or the station's
    // credentials are needed.
    auto path = command_path(command_id, "claim");
    if (!path) co_return fail(path.error());
    auto http = client();
    if (!http) co_return fail(http.error());
    auto request = co_await authenticated(*http, env.api_base_url, station_id, *path);
    if (!request) co_return fail(request.error());
    auto sending = request->send();
    auto response = co_await std::move(sending);
    if (!response) co_return fail(response.error());
    if (!is_success(*response)) co_return fail(http_error(*response, "command_claim"));
    auto claimed = decode(*response, read_claim_response);
    if (!claimed) co_return fail(claimed.error());
    // The answer wraps the command in an object; only the inner command is handed on.
    co_return std::move(claimed->command);
}

runtime::Task<Status> complete(config::Environment env, std::string station_id, std::string command_id,
                               std::string status, std::optional<json::Json> result,
                               std::optional<std::string> error_code, std::optional<json::Json> details) {
    auto path = command_path(command_id, "complete");
    if (!path) co_return fail(path.error());
    auto http = client();
    if (!http) co_return fail(http.error());
    auto request = co_await authenticated(*http, env.api_base_url, station_id, *path);
    if (!request) co_return fail(request.error());
    json::Json body = json::Json::object();
    body["diagnostic"] = details ? *details : json::Json(nullptr);
    // Both branches need the same type, since a string and `nullptr` share none; hence the
    // explicit `json::Json`. All four keys are set on each call: a completion without result,
    // error or details still sends those three as null beside its status.
    body["error"] = error_code ? json::Json(*error_code) : json::Json(nullptr);
    body["result"] = result ? *result : json::Json(nullptr);
    body["status"] = status;
    auto sending = request->json(body).send();
    auto response = co_await std::move(sending);
    if (!response) co_return fail(response.error());
    // A returned error means the report was not confirmed; it says nothing about whether the
    // command itself succeeded.
    if (!is_success(*response)) co_return fail(http_error(*response, "command_completion"));
    co_return Status{};
}

}  // namespace zelmorant::cloud
