#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/gtk/app_context.hpp"
#include "app/page_commands.hpp"

namespace zelmorant::app {

// Where a page call came from.
struct PageCallOrigin {
    std::string window_label;
    std::string window_title;
    bool local = false;  // the page was served from the application's scheme
    // The call came through the bridge of the window's main frame (it
    // carried the bridge's key), not from a frame inside the page.
    bool main_frame = false;
};

// The station's own router (route_command with the shell's arguments bound).
using AppRouter = std::function<bool(std::string_view name, std::shared_ptr<PageResolver> resolver)>;

// The window whose page may call the station's own commands.
inline constexpr std::string_view kStationWindowLabel = "main";

// Whether `url` is a page of the application's own scheme.
bool is_app_url(std::string_view url);

// Answers one page call. Only a call from a main frame is answered at all.
// Commands of the shell's own facilities ("plugin:<group>|<command>") run
// only when the context's table allows them for the calling window and
// origin; every other name goes to the station's router only for the page of
// the window "main" served from the application's scheme. Any other caller
// gets "Command {} not allowed by ACL"; a name the router does not handle
// gets "Command {} not found".
void dispatch_page_call(const ShellContext& context, std::string_view name, const PageCallOrigin& origin,
                        const AppRouter& route, const std::shared_ptr<PageResolver>& resolver);

// The invoke message the page's bridge posts:
// {"key": <the bridge's key>, "cmd": <name>, "args": <any>}.
struct PageCallMessage {
    std::string name;
    std::optional<std::string> key;  // absent in a message not from the bridge
};
// The message's parts, or an error for a message of any other form.
Result<PageCallMessage> read_page_call(std::string_view message);

// The key of one window's bridge: 64 hex digits from the random source.
Result<std::string> new_bridge_key();
// Whether a message's key is the bridge's (compared in constant time).
bool bridge_key_matches(const std::optional<std::string>& given, std::string_view key);

// The bridge the shell places on the window object of the page's main frame
// before any page script runs: __ZELMORANT_IPC__.invoke(command, args,
// options). Each call is posted to kPageCallPath of the application's scheme
// and carries `key` (hex digits), which frames inside the page never see, so
// the shell can tell the main frame's calls apart.
std::string page_bridge_script(std::string_view key);

// Where the bridge posts its calls (method POST, the invoke message
// percent-encoded in the header kPageCallHeader, no body); the answer is the
// response's body. A request's body is never read: the engine's reader of
// a body that holds a blob is not safe to call in this process.
inline constexpr std::string_view kPageCallPath = "/ipc";
inline constexpr std::string_view kPageCallHeader = "X-Zelmorant-Invoke";
// The largest invoke message read, and the largest header taken to decode.
inline constexpr std::size_t kPageCallMaxBytes = 1 << 20;
inline constexpr std::size_t kPageCallMaxHeaderBytes = 3 * kPageCallMaxBytes;

// The texts of the reply the bridge unwraps: {"ok": value} or {"error": text}.
std::string resolved_reply(std::string_view json_value);
std::string rejected_reply(std::string_view text);

}  // namespace zelmorant::app
