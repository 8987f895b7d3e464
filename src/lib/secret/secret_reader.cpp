/*
 * Keeps one shared session in current_; read takes a reference to it, fetches the secret outside
 * the lock, and replaces a lost session once.
 */
#include "lib/secret/secret_reader.hpp"

namespace zelmorant::secret {

SecretReader::SecretReader() {
    current_.set_broken_text("secret service session unavailable");
}

Result<std::optional<Secret>> SecretReader::read(std::string_view item_path) {
    for (int attempt = 0;; ++attempt) {
        auto session = this->session();
        if (!session) return fail(session.error());
        auto secret = (*session)->get_secret(item_path);
        // Attempt 0 goes on to drop and retry only for a lost session; attempt 1 returns whatever
        // it got.
        if (secret || attempt > 0 || !session_lost(secret.error())) return secret;
        drop(*session);
    }
}

std::string SecretReader::session_path() {
    auto path = current_.with([](std::shared_ptr<const Session>& s) { return s ? s->path() : std::string(); });
    return path ? *path : std::string();
}

// Opened under the lock, so readers that start together share one session.
Result<std::shared_ptr<const Session>> SecretReader::session() {
    return current_.with([](std::shared_ptr<const Session>& s) -> Result<std::shared_ptr<const Session>> {
        if (s) return s;
        auto opened = Session::open();
        // Nothing is stored on failure, so the next read tries to open again.
        if (!opened) return fail(opened.error());
        s = std::move(*opened);
        return s;
    });
}

// Other readers may still hold `lost`; the object lives until their references go, though its
// Close is already sent.
void SecretReader::drop(const std::shared_ptr<const Session>& lost) {
    (void)current_.with([&](std::shared_ptr<const Session>& s) {
        if (s != lost) return;  // another reader replaced it already
        s->close();             // in case only its key failed
        s.reset();
    });
}

}  // namespace zelmorant::secret
