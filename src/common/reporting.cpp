/*
 * Logs failures as WARN events that carry a short code in place of the error text, and gives page
 * commands a fixed text to return. command_error() and log_background_error() both pass the raw
 * text through sanitized_error_code(), so free text reaches neither the log fields nor the page.
 */
#include "common/reporting.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace zelmorant {

std::string sanitized_error_code(std::string_view text) {
    std::string fallback = "operation_failed";
    auto open = text.rfind('(');
    if (open == std::string_view::npos) return fallback;
    if (open + 1 == text.size() || !text.ends_with(')')) return fallback;
    // The text ends with ')' after `open`, so its size is at least open + 2 and the length cannot
    // wrap. "sync failed (http:503)" gives "http:503"; "a (b (c))" leaves "c)", which the loop
    // rejects.
    std::string_view inner = text.substr(open + 1, text.size() - open - 2);
    inner = text::trim(inner);
    if (inner.empty() || inner.size() > 80) return fallback;
    for (char c : inner) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return fallback;
    }
    return std::string(inner);
}

std::string command_error(std::string_view error_text) {
    if (log::enabled(log::Level::Warn)) {
        log::warn(kLibTarget, "station command failed",
                  {{"stage", std::string("station_command")},
                   {"code", sanitized_error_code(error_text)},
                   {"certainty", std::string("not_sent")}});
    }
    return std::string(kPageErrorText);
}

std::string link_error(const Error& error) {
    if (error.message().find("rate_limited") != std::string::npos) {
        log::warn(kLibTarget, "station link rate limited");
        return "link_rate_limited";
    }
    return command_error(error);
}

std::string short_command_id(std::string_view id) {
    // A longer id with a character lying across byte 8 stays whole, since the cut would split that
    // character.
    if (id.size() > 8 && text::is_char_boundary(id, 8)) return std::string(id.substr(0, 8));
    return std::string(id);
}

void log_background_error(std::string_view stage, std::string_view error_text,
                          std::optional<std::string_view> command_id) {
    if (!log::enabled(log::Level::Warn)) return;
    std::vector<log::Field> fields{{"stage", std::string(stage)},
                                   {"code", sanitized_error_code(error_text)},
                                   {"certainty", std::string("not_sent")}};
    if (command_id) fields.emplace_back("command_id", short_command_id(*command_id));
    log::warn(kLibTarget, "station background operation failed", std::move(fields));
}

void warn_sync_limited(std::optional<time::Instant>& last, std::string_view stage, time::Instant now) {
    using namespace std::chrono;
    // The difference is truncated to whole seconds: 59.9 s counts as 59 and is suppressed, 60 s
    // logs. A `now` earlier than `last` logs too.
    if (last && now >= *last && duration_cast<seconds>(now - *last).count() <= 59) return;
    log::warn(kLibTarget, "station cloud operation failed",
              {{"source", std::string("station")},
               {"stage", std::string(stage)},
               {"code", std::string("station_communication_lost")},
               {"certainty", std::string("not_sent")}});
    // Moved only when a warning is issued, so suppressed calls do not extend the quiet period.
    last = now;
}

}  // namespace zelmorant
