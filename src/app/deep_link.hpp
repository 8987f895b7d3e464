#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_services.hpp"
#include "app/station_state.hpp"
#include "app/sync_loop.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"

namespace zelmorant::app {

// The scheme and host of a command deep link:
// "zelmorant-station://command/<command id>".
inline constexpr std::string_view kDeepLinkScheme = "zelmorant-station";
inline constexpr std::string_view kDeepLinkHost = "command";

// What tests replace; the defaults are the station's own.
struct DeepLinkSeams {
    std::function<config::Environment()> environment = config::current;
    CommandProcessor process = process_station_command;
};

// The command id of a command deep link: the URL's path without its leading
// slashes, exactly as parsed, when it is a UUID (32 hexadecimal digits, the
// hyphenated form, or the hyphenated form after "urn:uuid:"); none for any
// other text.
std::optional<std::string> deep_link_command(std::string_view text);

// A second launch's arguments, in order: the first that is a command link
// starts process_command_id; the rest are not looked at. The working
// directory is not used. Never blocks; shows nothing; logs nothing.
void handle_second_instance(const ShellServices& shell, StationState& state, const std::vector<std::string>& args,
                            std::string_view cwd, const DeepLinkSeams& seams = {});

// An opened-URL event: `payload` is a JSON list of URL texts. Every command
// link starts its own process_command_id. A payload that is not such a list
// (not JSON, not a list, an element that is not a valid URL) is ignored
// whole.
void handle_opened_urls(const ShellServices& shell, StationState& state, std::string_view payload,
                        const DeepLinkSeams& seams = {});

// Not linked (or the database unavailable): shows and focuses the main
// window. Linked: one station sync of its own and, for the first listed
// command with exactly this id, the command processor. Writes no setting.
runtime::Task<void> process_command_id(ShellServices shell, StationState& state, std::string command_id,
                                       DeepLinkSeams seams = {});

}  // namespace zelmorant::app
