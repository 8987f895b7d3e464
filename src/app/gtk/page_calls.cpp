#include "app/gtk/page_calls.hpp"

#include "common/json.hpp"

namespace zelmorant::app {
namespace {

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
        return false;
    }
    return true;
}

}  // namespace

bool is_app_url(std::string_view url) {
    const std::string prefix = std::string(kAppOrigin) + "/";
    return url.starts_with(prefix);
}

void dispatch_page_call(const ShellContext& context, std::string_view name, const PageCallOrigin& origin,
                        const AppRouter& route, const std::shared_ptr<PageResolver>& resolver) {
    const std::string refusal = "Command " + std::string(name) + " not allowed by ACL";
    if (name.starts_with("plugin:")) {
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

Result<std::string> page_call_name(std::string_view message) {
    auto parsed = json::parse(message);
    if (!parsed) return fail("invalid invoke message: " + parsed.error().message());
    if (!parsed->is_object()) return fail("invalid invoke message: not an object");
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return fail("invalid invoke message: no command name");
    return cmd->get<std::string>();
}

std::string_view page_bridge_script() {
    return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelmorant;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args = {}, options) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((text) => {
      const answer = JSON.parse(text);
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
}

std::string resolved_reply(std::string_view json_value) {
    return "{\"ok\":" + std::string(json_value) + "}";
}

std::string rejected_reply(std::string_view text) {
    return "{\"error\":" + json_string(text) + "}";
}

}  // namespace zelmorant::app
