#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "lib/posix/unique_fd.hpp"

namespace zelmorant::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool>;
using Field = std::pair<std::string, Value>;

// One structured event: level, target (module path), message and the event's
// own fields in their fixed order.
struct Event {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    time::SystemTime timestamp{};
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it). Before a sink is
// installed nothing is logged.
void install(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> installed();

bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Info, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Error, target, message, std::move(fields));
}

// Inside a catch block whose failure result stands in for the exception:
// logs it (WARN, `message`, fields "code" and "error") so it leaves a trace.
void warn_caught(std::string_view target, std::string_view message, std::string_view code);

// {"timestamp":...,"level":...,"fields":{"message":...,<fields>},"target":...}
std::string format_json_line(const Event& event);

// Appends JSON lines to "<dir>/station.log.YYYY-MM-DD" (UTC date of each
// event), files created 0600 and never opened through a link; levels INFO
// and above. A record always starts a line of its own, also after a failed
// or short write.
class DailyFileSink final : public Sink {
public:
    explicit DailyFileSink(std::filesystem::path dir);
    ~DailyFileSink() override;
    bool enabled(Level level) const override { return level >= Level::Info; }
    void write(const Event& event) override;
    // Opens today's file once, so that a directory that cannot be written
    // fails at installation instead of silently later.
    Status check();

private:
    Status open_for(const std::string& date);
    std::filesystem::path dir_;
    std::mutex mutex_;
    std::string date_;
    posix::UniqueFd fd_;
    bool cut_ = false;  // the file ends inside a line
};

// Keeps every event in memory, for tests.
class CaptureSink final : public Sink {
public:
    bool enabled(Level level) const override { return level >= min_; }
    void write(const Event& event) override;
    std::vector<Event> events() const;
    void clear();
    void set_min_level(Level level) { min_ = level; }

private:
    Level min_ = Level::Trace;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Name of the daily log file for a UTC date: the prefix and the date.
inline constexpr std::string_view kFileNamePrefix = "station.log.";
std::string file_name_for(time::SystemTime t);

}  // namespace zelmorant::log
