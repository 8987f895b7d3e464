/*
 * Turns a ticket into plain text for a printer line of fixed width. format collects finished lines
 * in one vector, from the header through the date to the items, and joins them at the end. Text
 * lines pass through wrap, by way of wrapped or centered, which add the indent or padding. The
 * date line is built separately, in local time, with a time zone that is looked up once and then
 * shared.
 */
#include "delivery/comanda/layout.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <date/date.h>
#include <date/tz.h>

#include "common/log.hpp"
#include "common/reporting.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace zelmorant::comanda {
namespace {

constexpr std::string_view kTimeZone = "America/Guatemala";
constexpr std::string_view kDefaultServer = "Sin asignar";

// The zone from the system's tz database, or nullptr when it cannot be read.
const date::time_zone* guatemala() {
    // The static is set on the first call and kept. A failed lookup is kept too, so the warning is
    // logged once and later dates use the fixed offset until the process restarts.
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone(kTimeZone);
        } catch (const std::exception& e) {
            log::warn(std::string(kLibTarget) + "::delivery::comanda", "time zone database unavailable",
                      {{"zone", std::string(kTimeZone)}, {"error", std::string(e.what())}});
            return nullptr;
        }
    }();
    return zone;
}

// A conversion that throws falls through to the fixed offset as well. With it, 18:30 UTC becomes
// 12:30.
date::local_seconds to_local(std::chrono::sys_seconds t) {
    if (const auto* zone = guatemala()) {
        try {
            return zone->to_local(t);
        } catch (const std::exception&) {}
    }
    // Standard time of the zone, used only without a tz database.
    return date::local_seconds{t.time_since_epoch() - std::chrono::hours{6}};
}

std::string fill(std::string_view pattern_head, std::string_view value) {
    std::string out(pattern_head);
    out += value;
    return out;
}

// The longest prefix of whole characters of `word` with at most `width` bytes
// (at least one byte, so that invalid text still advances).
std::size_t piece_length(std::string_view word, std::size_t width) {
    // Steps back from the cut until it lies between characters. For "año" (4 bytes) and width 2,
    // the cut would split the two-byte ñ, so the piece is "a".
    std::size_t n = std::min(width, word.size());
    while (n > 0 && !text::is_char_boundary(word, n)) --n;
    // Zero means the first character is wider than the line. A three-byte character at width 2 is
    // then cut after 2 bytes, because a length of zero would keep the loop in wrap from ending.
    return n == 0 ? std::min(std::max<std::size_t>(width, 1), word.size()) : n;
}

}  // namespace

// Fills one line in current and pushes it when the next word does not fit. Blank input gives no
// lines at all, which the callers rely on to skip empty texts.
std::vector<std::string> wrap(std::string_view input, std::size_t width) {
    std::vector<std::string> lines;
    std::string current;
    for (std::string_view word : text::split_white_space(input)) {
        if (word.size() <= width) {
            if (current.empty()) {
                current = word;
            } else if (current.size() + 1 + word.size() <= width) {
                current += ' ';
                current += word;
            } else {
                lines.push_back(std::move(current));
                current = word;
            }
            continue;
        }
        // The open line is closed first so that the pieces keep their place. At width 4, "ab
        // cdefghij" gives "ab", "cdef" and "ghij".
        if (!current.empty()) lines.push_back(std::move(current));
        while (word.size() > width) {
            std::size_t n = piece_length(word, width);
            lines.emplace_back(word.substr(0, n));
            word.remove_prefix(n);
        }
        // The tail stays open, so the next word can still join it. At width 0 the tail is empty,
        // hence the check after the loop.
        current = word;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

void wrapped(std::vector<std::string>& lines, std::string_view input, std::size_t width, std::string_view indent) {
    // Sizes are unsigned, so an indent as wide as the line must not be subtracted; the text then
    // gets one byte per line.
    std::size_t inner = width > indent.size() ? width - indent.size() : 1;
    for (auto& line : wrap(text::trim(input), inner)) lines.push_back(std::string(indent) + line);
}

void centered(std::vector<std::string>& lines, std::string_view input, std::size_t width) {
    for (auto& line : wrap(text::trim(input), width)) {
        // The division rounds down, so an odd space is left on the right: "DETALLE" in 32 columns
        // gets 12 spaces before it.
        std::size_t pad = line.size() < width ? (width - line.size()) / 2 : 0;
        lines.push_back(std::string(pad, ' ') + line);
    }
}

std::string quantity_text(double q) {
    // NaN is unequal to itself and would miss the whole-number branch, so it is answered first.
    if (std::isnan(q)) return "0";
    // Infinity equals its own truncation and so is clamped below like any huge number.
    if (std::trunc(q) == q) {
        // 2^63 is the first double past the 64-bit range.
        constexpr double kLimit = 9223372036854775808.0;
        // The range is tested before the cast because converting a double outside the 64-bit range
        // is undefined.
        std::int64_t whole;
        if (q >= kLimit)
            whole = std::numeric_limits<std::int64_t>::max();
        else if (q < -kLimit)
            whole = std::numeric_limits<std::int64_t>::min();
        else
            whole = static_cast<std::int64_t>(q);
        return std::to_string(whole);
    }
    // Large enough for the smallest fractions, which need over 320 decimals in fixed form.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed);
    if (ec != std::errc{}) return std::to_string(q);
    return std::string(buf, end);
}

std::optional<std::string> date_line(std::string_view created_at, std::size_t width) {
    auto instant = time::parse_rfc3339(created_at);
    if (!instant) return std::nullopt;
    // Floor drops the fraction of a second without ever moving to the next minute.
    auto local = to_local(std::chrono::floor<std::chrono::seconds>(*instant));
    auto day = std::chrono::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss<std::chrono::seconds> hms{local - day};
    char date_text[32];
    char time_text[16];
    std::snprintf(date_text, sizeof date_text, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
    std::snprintf(time_text, sizeof time_text, "%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
    std::string_view d = date_text, t = time_text;
    std::size_t used = d.size() + t.size();
    // At width 32 the 15 characters of date and time leave 17 spaces. A width too small for both
    // still gets one space, and the line is then longer than asked.
    std::size_t spaces = width > used ? width - used : 1;
    return std::string(d) + std::string(spaces, ' ') + std::string(t);
}

std::string format(const Payload& payload, std::size_t requested_width) {
    if (payload.document_type != "comanda") return {};
    const std::size_t w = std::clamp(requested_width, kMinWidth, kMaxWidth);
    const PrintContext& print = payload.print;
    std::vector<std::string> lines;

    centered(lines, print.business_name, w);
    if (print.area_name) {
        auto name = text::trim(*print.area_name);
        if (!name.empty()) wrapped(lines, fill("Area: ", name), w, "");
    }
    if (print.table_name) {
        auto name = text::trim(*print.table_name);
        if (!name.empty()) wrapped(lines, fill("Mesa: ", name), w, "");
    }
    // Unlike area and table, the server line is always printed; a missing or blank name becomes
    // the default.
    std::string_view server = print.server_name ? text::trim(*print.server_name) : std::string_view{};
    wrapped(lines, fill("Mesero: ", server.empty() ? kDefaultServer : server), w, "");
    if (auto line = date_line(payload.created_at, w)) lines.push_back(std::move(*line));
    lines.emplace_back(w, '=');
    centered(lines, "DETALLE", w);

    for (const Item& item : payload.items) {
        // The name is not checked for blanks: wrap drops the trailing space, so an empty name
        // prints as "2 x".
        wrapped(lines, quantity_text(item.quantity) + " x " + item.name, w, "");
        for (const auto& note : item.notes) {
            auto trimmed = text::trim(note);
            if (!trimmed.empty()) wrapped(lines, fill("- ", trimmed), w, "  ");
        }
        // Modifiers follow the notes under the same indent, which continuation lines get too.
        for (const Modifier& m : item.modifiers)
            wrapped(lines, "+ " + quantity_text(m.quantity) + " x " + m.name, w, "  ");
    }

    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace zelmorant::comanda
