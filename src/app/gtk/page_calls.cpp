/*
 * Turns the text of a page call into a command run and an answer, and generates the script on the
 * page's side of that exchange. A random key is written into the bridge script and comes back
 * inside each message the bridge sends. The message is parsed, its key compared with the window's,
 * and the outcome reaches the dispatcher as the origin's main-frame flag. The dispatcher then
 * picks between the shell's own commands and the station's router, and the reply helpers wrap the
 * result in the JSON object that the script unwraps.
 */
#include "app/gtk/page_calls.hpp"

#include <array>
#include <cstdint>

#include "common/json.hpp"
#include "lib/openssl/random/random_bytes.hpp"

namespace zelmorant::app {
namespace {

// Gives a complete JSON literal, quotes and escapes included, so the result can be spliced into a
// reply as it is.
std::string json_string(std::string_view text) {
    return json::dump(json::Json(std::string(text)));
}

// The shell's own commands that the table may allow.
bool run_core_command(const ShellContext& context, std::string_view name, const PageCallOrigin& origin,
                      PageResolver& resolver) {
    if (name == "plugin:app|name") {
        resolver.resolve(json_string(context.product_name));
    } else if (name == "plugin:app|version") {
        resolver.resolve(json_string(context.version));
    } else if (name == "plugin:app|identifier") {
        resolver.resolve(json_string(context.identifier));
    } else if (name == "plugin:window|title") {
        resolver.resolve(json_string(origin.window_title));
    } else {
        // Nothing has been resolved at this point, so the caller can still reject.
        return false;
    }
    return true;
}

}  // namespace

bool is_app_url(std::string_view url) {
    // The slash ends the origin: without it, a longer host name that merely begins with the same
    // text would match too.
    const std::string prefix = std::string(kAppOrigin) + "/";
    return url.starts_with(prefix);
}

void dispatch_page_call(const ShellContext& context, std::string_view name, const PageCallOrigin& origin,
                        const AppRouter& route, const std::shared_ptr<PageResolver>& resolver) {
    const std::string refusal = "Command " + std::string(name) + " not allowed by ACL";
    // Also false for every call to a window that has no bridge key, since an empty key matches
    // nothing.
    if (!origin.main_frame) {
        resolver->reject(refusal);
        return;
    }
    if (name.starts_with("plugin:")) {
        // The order matters: the command runs, and resolves the call itself, only after the table
        // has allowed it. An allowed name that is not implemented here gets the same refusal.
        if (!context.acl.allows(name, origin.window_label, origin.local) ||
            !run_core_command(context, name, origin, *resolver))
            resolver->reject(refusal);
        return;
    }
    if (origin.window_label != kStationWindowLabel || !origin.local) {
        resolver->reject(refusal);
        return;
    }
    if (!route(name, resolver)) resolver->reject("Command " + std::string(name) + " not found");
}

Result<PageCallMessage> read_page_call(std::string_view message) {
    auto parsed = json::parse(message);
    if (!parsed) return fail("invalid invoke message: " + parsed.error().message());
    if (!parsed->is_object()) return fail("invalid invoke message: not an object");
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return fail("invalid invoke message: no command name");
    PageCallMessage call{cmd->get<std::string>(), std::nullopt};
    auto key = parsed->find("key");
    // A key of another type counts as absent: the message still parses, but it cannot match a
    // bridge key later.
    if (key != parsed->end() && key->is_string()) call.key = key->get<std::string>();
    return call;
}

Result<std::string> new_bridge_key() {
    std::array<std::uint8_t, 32> bytes{};
    if (!openssl::random_bytes(bytes)) return fail("no random bytes for the page bridge's key");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : bytes) {
        // High half first: byte 0xaf becomes "af", so 32 bytes give 64 digits.
        key += kHex[b >> 4];
        key += kHex[b & 0xf];
    }
    return key;
}

bool bridge_key_matches(const std::optional<std::string>& given, std::string_view key) {
    // Equal sizes keep the indexing below in range.
    if (!given || key.empty() || given->size() != key.size()) return false;
    unsigned char differ = 0;
    // Differences pile up without an early exit: '3' against '7' leaves 4, which no later
    // character can clear.
    for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>((*given)[i] ^ key[i]);
    return differ == 0;
}

std::string page_bridge_script(std::string_view key) {
    // The key never passes through anything the page could replace: the
    // functions used are taken before any page script runs, the key is
    // joined to the message as text, never put in an object that
    // JSON.stringify would walk, and the request's options have no
    // prototype whose getters the page could define.
    std::string script = R"JS((() => {
  const send = window.fetch.bind(window);
  const read = Function.prototype.call.bind(Response.prototype.text);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const url = '@URL@';
  const key = '@KEY@';
  const invoke = (cmd, args = {}, options) => {
    let message;
    try {
      const argsText = stringify(args === undefined ? {} : args);
      message = '{"key":"' + key + '","cmd":' + stringify(String(cmd)) +
        (argsText === undefined ? '' : ',"args":' + argsText) + '}';
    } catch (error) {
      return Promise.reject(String(error));
    }
    return send(url, {
      __proto__: null,
      method: 'POST',
      headers: { __proto__: null, '@HEADER@': encode(message) },
      cache: 'no-store',
    })
      .then(read)
      .then((text) => {
        const answer = parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
        return answer.ok;
      });
  };
  Object.defineProperty(window, '__ZELMORANT_IPC__', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";
    // Each count is the length of its placeholder, so the two must change together. The key lands
    // unescaped in a quoted literal, which hex digits cannot break.
    script.replace(script.find("@URL@"), 5, std::string(kAppOrigin) + std::string(kPageCallPath));
    script.replace(script.find("@KEY@"), 5, key);
    script.replace(script.find("@HEADER@"), 8, kPageCallHeader);
    return script;
}

// The value must already be JSON text, as it is inserted verbatim: "[1]" gives {"ok":[1]}.
std::string resolved_reply(std::string_view json_value) {
    return "{\"ok\":" + std::string(json_value) + "}";
}

// Unlike the resolved value, this is plain text and is quoted here.
std::string rejected_reply(std::string_view text) {
    return "{\"error\":" + json_string(text) + "}";
}

}  // namespace zelmorant::app
