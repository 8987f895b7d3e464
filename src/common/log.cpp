/*
 * Turns log calls into events and hands them to one process-wide sink. emit() takes its own
 * reference to the sink, asks it whether the level is wanted, stamps the event and calls write().
 * DailyFileSink formats the event as one JSON line and appends it to the file of the event's UTC
 * date, while CaptureSink stores it in memory. The slot's mutex covers only the pointer, so the
 * sinks take their own lock when writing.
 */
#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelmorant::log {
namespace {

std::shared_ptr<Sink>& sink_slot() {
    static std::shared_ptr<Sink> sink;
    return sink;
}
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "INFO";
}

void install(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = std::move(sink);
}

// Returns a copy of the pointer, so a sink that install() replaces meanwhile stays alive until the
// caller lets go of it.
std::shared_ptr<Sink> installed() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

bool enabled(Level level) {
    auto sink = installed();
    return sink && sink->enabled(level);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto sink = installed();
    // Filtering comes first, so a dropped event costs no copy of target or message and no clock
    // reading.
    if (!sink || !sink->enabled(level)) return;
    Event e;
    e.level = level;
    e.target = target;
    e.message = message;
    e.fields = std::move(fields);
    e.timestamp = time::now();
    sink->write(e);
}

std::string format_json_line(const Event& event) {
    json::OrderedJson fields = json::OrderedJson::object();
    fields["message"] = event.message;
    // The visitor passes each value on in its own type, so a bool or an integer is not turned into
    // text first.
    for (const auto& [name, value] : event.fields)
        std::visit([&, &name = name](const auto& v) { fields[name] = v; }, value);
    json::OrderedJson line = json::OrderedJson::object();
    line["timestamp"] = time::format_rfc3339_micros_z(event.timestamp);
    line["level"] = std::string(level_name(event.level));
    line["fields"] = std::move(fields);
    line["target"] = event.target;
    return json::dump(line);
}

std::string file_name_for(time::SystemTime t) {
    return std::string(kFileNamePrefix) + time::format_utc_date(t);
}

DailyFileSink::DailyFileSink(std::filesystem::path dir) : dir_(std::move(dir)) {}

DailyFileSink::~DailyFileSink() = default;

Status DailyFileSink::open_for(const std::string& date) {
    // The descriptor is reused while the date stays the same. An event dated a day earlier than
    // the last one also switches files, back to that day's.
    if (fd_ && date == date_) return {};
    auto path = dir_ / (std::string(kFileNamePrefix) + date);
    // A link in the file's place is refused, not written through.
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail("open log file: " + describe_errno(errno));
    // Replaced only after the open succeeded: on failure fd_ and date_ still describe the previous
    // file.
    fd_ = std::move(fd);
    date_ = date;
    // A file whose last line was cut (by an earlier run, say) gets its next
    // record on a line of its own.
    struct stat st {};
    char last = '\n';
    // Reading the last byte is why the file is opened O_RDWR. An empty file, or a failed fstat or
    // pread, counts as not cut.
    cut_ = ::fstat(fd_.get(), &st) == 0 && st.st_size > 0 && ::pread(fd_.get(), &last, 1, st.st_size - 1) == 1 &&
           last != '\n';
    return {};
}

Status DailyFileSink::check() {
    std::lock_guard lock(mutex_);
    return open_for(time::format_utc_date(time::now()));
}

void DailyFileSink::write(const Event& event) {
    std::string record = format_json_line(event) + "\n";
    std::lock_guard lock(mutex_);
    // write() has no result to return, so an event whose file cannot be opened is dropped; the
    // next event tries the open again.
    if (!open_for(time::format_utc_date(event.timestamp))) return;
    // After a failed or short write the file ends inside a line: this
    // record starts a new one.
    const std::string line = cut_ ? "\n" + record : std::move(record);
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd_.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Judged by the last byte that got out: stopping inside the record sets cut_, while writing
    // just the leading newline clears it. With nothing written the end of the file, and so cut_,
    // is unchanged.
    if (written > 0) cut_ = line[written - 1] != '\n';
}

void CaptureSink::write(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

void warn_caught(std::string_view target, std::string_view message, std::string_view code) {
    // The arguments are built before emit() filters, so the exception is described even when no
    // sink takes WARN.
    warn(target, message, {{"code", std::string(code)}, {"error", describe_exception(std::current_exception())}});
}

}  // namespace zelmorant::log
