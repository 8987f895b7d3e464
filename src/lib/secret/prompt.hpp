#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelmorant::secret {

// A prompt the service handed out: the unique bus name of the service
// process that owns it (its Completed comes from there) and its path.
struct PromptRef {
    std::string owner;
    std::string path;
    bool operator==(const PromptRef&) const = default;
};

// The service's answer to Unlock: the paths it unlocked at once, and the
// prompt that would unlock the others, if any.
struct UnlockReply {
    std::vector<std::string> unlocked;
    std::optional<PromptRef> prompt;
};

// The service's answer to CreateCollection: the new collection's path when
// it was made at once, otherwise the prompt that would make it.
struct CreateReply {
    std::optional<std::string> collection;
    std::optional<PromptRef> prompt;
};

// The Secret Service's own calls about its dialogs, on the process's shared
// session-bus connection, sent to the process that owns the service now.
// None waits on a dialog: each returns once the service answered the call.
// Calls from any thread.
//
// Service.Unlock of items or collections.
Result<UnlockReply> unlock(const std::vector<std::string>& paths);
// Service.CreateCollection with the label and the alias "default".
Result<CreateReply> create_default_collection(std::string_view label);
// Prompt.Prompt: asks the service to show the prompt's dialog; fails when
// the service does not answer within `limit`.
Status show_prompt(const PromptRef& prompt, std::chrono::milliseconds limit);
// Prompt.Dismiss: asks the service to close the prompt's dialog, as if it
// was cancelled, without waiting for its answer. The call is sent before
// this returns, so the service handles it before any later call.
void dismiss_prompt(const PromptRef& prompt);

}  // namespace zelmorant::secret
