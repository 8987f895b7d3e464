/*
 * Turns command links from a second launch or an opened-URL event into background tasks that sync
 * the station and run the linked command. Both entry points pass each text through
 * deep_link_command and hand an accepted id to start, which spawns process_command_id. The task
 * takes its services and seams by value but holds the StationState by reference, so the state must
 * outlive it.
 */
#include "app/deep_link.hpp"

#include <utility>

#include "app/url.hpp"
#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/station_agent.hpp"
#include "common/json.hpp"
#include "common/reporting.hpp"
#include "common/uuid.hpp"

namespace zelmorant::app {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kSimpleLength = 32;

// The length test pins the accepted forms before the parser runs: 32, 36, or 45 characters with
// the 9-character prefix.
bool is_command_id(std::string_view text) {
    if (text.starts_with(kUrnPrefix)) {
        if (text.size() != kUrnPrefix.size() + kHyphenatedLength) return false;
    } else if (text.size() != kHyphenatedLength && text.size() != kSimpleLength) {
        return false;
    }
    return Uuid::parse(text).has_value();
}

// Without a spawner the command is dropped silently.
void start(const ShellServices& shell, StationState& state, std::string command_id, const DeepLinkSeams& seams) {
    if (!shell.spawner) return;
    shell.spawner->spawn("deep_link", process_command_id(shell, state, std::move(command_id), seams));
}

}  // namespace

std::optional<std::string> deep_link_command(std::string_view text) {
    auto url = parse_url(text);
    if (!url || url->scheme != kDeepLinkScheme) return std::nullopt;
    if (!url->host || *url->host != kDeepLinkHost) return std::nullopt;
    std::string path = url->path_text();
    // All leading slashes are skipped, so a path of "//" plus an id yields the id. A path with
    // nothing but slashes gives an empty id, which the length test refuses.
    const auto first = path.find_first_not_of('/');
    std::string id = first == std::string::npos ? std::string() : path.substr(first);
    if (!is_command_id(id)) return std::nullopt;
    return id;
}

// The second launch's working directory is not used: only whole links are
// looked for in its arguments.
void handle_second_instance(const ShellServices& shell, StationState& state, const std::vector<std::string>& args,
                            std::string_view /*cwd*/, const DeepLinkSeams& seams) {
    for (const auto& arg : args) {
        if (auto command_id = deep_link_command(arg)) {
            start(shell, state, std::move(*command_id), seams);
            return;
        }
    }
}

void handle_opened_urls(const ShellServices& shell, StationState& state, std::string_view payload,
                        const DeepLinkSeams& seams) {
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_array()) return;
    // Texts are collected first and links started afterwards, so a bad last element keeps the
    // earlier ones from starting.
    std::vector<std::string> urls;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return;
        auto text = element.get<std::string>();
        if (!parse_url(text)) return;
        urls.push_back(std::move(text));
    }
    for (const auto& url : urls)
        if (auto command_id = deep_link_command(url)) start(shell, state, std::move(*command_id), seams);
}

runtime::Task<void> process_command_id(ShellServices shell, StationState& state, std::string command_id,
                                       DeepLinkSeams seams) {
    // A broken lock or an unreadable setting counts as not linked.
    auto linked = state.db.with([](db::Database& db) { return linked_station(db); });
    if (!linked || !*linked) {
        show_main_window(shell);
        co_return;
    }
    const std::string station_id = std::move(**linked);

    const config::Environment env = seams.environment();
    // The key store may block: off the runtime's threads. An unreadable key
    // is sent as the empty text.
    auto reading = command_crypto::public_key();
    auto key = co_await std::move(reading);
    auto syncing = cloud::sync(env, station_id, key ? std::move(*key) : std::string());
    auto response = co_await std::move(syncing);
    if (!response) {
        log_background_error("deep_link_sync", response.error(), command_id);
        co_return;
    }
    // Ids are compared as text: a link with 32 plain digits does not match the same UUID listed
    // with hyphens. When nothing matches, the task ends without a log entry.
    for (auto& command : response->commands) {
        if (command.command_id != command_id) continue;
        // Copied before the command is moved into the processor, because the failure log below
        // still needs the id.
        const std::string listed_id = command.command_id;
        // This initial failure is replaced by the processor's result or by the text of a caught
        // std::exception.
        Status processed = fail("station command failed");
        try {
            auto processing = seams.process(state.db, std::move(command), station_id);
            processed = co_await std::move(processing);
        } catch (const std::exception& e) {
            processed = fail(std::string("station command failed: ") + e.what());
        }
        if (!processed) log_background_error("deep_link_command", processed.error(), listed_id);
        // Stops at the first match, so a duplicate id later in the list is not processed.
        co_return;
    }
}

}  // namespace zelmorant::app
