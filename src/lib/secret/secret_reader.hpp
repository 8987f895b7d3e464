#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "lib/secret/session.hpp"

namespace zelmorant::secret {

// Reads secrets over one session of encrypted transfer, opened at the first
// read and kept for the reader's life. When the session is lost (closed by
// the service, or the service restarted) or a secret does not decrypt, a
// read opens a new session and tries once more; a second failure is the
// read's error. Calls from any thread.
class SecretReader {
public:
    SecretReader();

    // The secret of the unlocked item at `item_path`; nullopt when the
    // service hands none over (the item is gone or locked).
    Result<std::optional<Secret>> read(std::string_view item_path);

    // The current session's path; empty when none is open (tests).
    std::string session_path();

private:
    Result<std::shared_ptr<const Session>> session();
    void drop(const std::shared_ptr<const Session>& lost);

    Guarded<std::shared_ptr<const Session>> current_;
};

}  // namespace zelmorant::secret
