/*
 * Turns nanosecond instants into RFC 3339 text and back, and reads the system and steady clocks.
 * The formatters share date_time_text, which writes the whole seconds and hands the fraction back
 * separately, so that each can add its own precision and suffix. The parser checks the fixed-width
 * part by position, then walks through the optional fraction and the required offset, and
 * range-checks the result before building an instant.
 */
#include "common/time.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

#include <date/date.h>

namespace zelmorant::time {
namespace {

using namespace std::chrono;

std::string date_time_text(SystemTime t, nanoseconds& frac) {
    // Whole seconds and the rest apart: the day that starts before the
    // earliest representable instant has no nanosecond count of its own.
    long long secs = t.time_since_epoch().count() / 1'000'000'000;
    long long rest = t.time_since_epoch().count() % 1'000'000'000;
    // Division truncates towards zero, so times before 1970 leave a negative rest. For -1 ns, secs
    // 0 and rest -1 become -1 and 999999999, which prints as 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 1'000'000'000;
        --secs;
    }
    frac = nanoseconds{rest};
    const date::sys_seconds whole{seconds{secs}};
    // floor rounds down for negative times too, which keeps the time of day within 0 to 24 hours.
    auto day = floor<date::days>(whole);
    date::year_month_day ymd{day};
    date::hh_mm_ss<seconds> hms{whole - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

// Reads exactly `n` ASCII digits at `pos`. `out` is written only on success, and a range reaching
// past the end fails before any byte is read.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
    nanoseconds frac{};
    std::string out = date_time_text(t, frac);
    long long ns = frac.count();
    char buf[32];
    // Tries the coarsest unit first: 1500000 ns is no whole number of milliseconds but is 1500
    // microseconds, so it prints as .001500.
    if (ns == 0) {
    } else if (ns % 1000000 == 0) {
        std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
        out += buf;
    } else if (ns % 1000 == 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
        out += buf;
    } else {
        std::snprintf(buf, sizeof buf, ".%09lld", ns);
        out += buf;
    }
    return out + "+00:00";
}

std::string format_rfc3339_micros_z(SystemTime t) {
    nanoseconds frac{};
    std::string out = date_time_text(t, frac);
    char buf[32];
    // Cuts off below a microsecond instead of rounding, so 999999999 ns stays .999999 and never
    // carries into the seconds.
    std::snprintf(buf, sizeof buf, ".%06lldZ", static_cast<long long>(frac.count() / 1000));
    return out + buf;
}

std::string format_utc_date(SystemTime t) {
    nanoseconds frac{};
    return date_time_text(t, frac).substr(0, 10);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The order matters: the length test comes before the first direct index, and 19 characters
    // cover everything up to the seconds.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                             date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    long long ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit counts tenths of a second, so ".5" gives 500000000 ns. After nine digits
        // the scale is 0, and further digits are accepted but add nothing.
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The offset is required; a time that ends here has no known zone.
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // The bound on pos + 3 guards the direct look at the colon; digits checks its own range.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // A leap second is read as the last second of its minute.
    if (sec == 60) {
        sec = 59;
        ns += 1000000000LL;
    }
    // Nanoseconds since the epoch in 64 bits span the years 1677 to 2262; a
    // date outside does not read (it must not wrap around).
    const long long days = date::sys_days{ymd}.time_since_epoch().count();
    // The offset is subtracted to reach UTC: 12:00+02:00 has an offset of 120 minutes and gives
    // 10:00.
    const long long secs = days * 86400 + h * 3600LL + mi * 60LL + sec - offset_min * 60LL;
    // Needs 128 bits, since year 9999 is about 2.5e20 ns while 64 bits end near 9.2e18.
    __int128 total = static_cast<__int128>(secs) * 1000000000 + ns;
    if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return SystemTime{nanoseconds{static_cast<std::int64_t>(total)}};
}

SystemTime now() {
    // The system clock's own tick differs between standard libraries, so it is converted to
    // nanoseconds.
    return time_point_cast<nanoseconds>(system_clock::now());
}
Instant monotonic_now() {
    return steady_clock::now();
}

std::uint64_t unix_seconds(SystemTime t) {
    auto s = duration_cast<seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::int64_t unix_millis(SystemTime t) {
    // Times before 1970 stay negative and are cut towards zero: -1500000 ns gives -1.
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace zelmorant::time
