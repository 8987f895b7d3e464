#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/log.hpp"

namespace zelmorant::testing {

// Installs a CaptureSink for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<log::CaptureSink>()) { log::install(sink_); }
    ~LogCapture() { log::install(nullptr); }
    std::vector<log::Event> events() const { return sink_->events(); }
    // The events besides the line that tells a shared state broke, for
    // tests that break a lock on purpose.
    std::vector<log::Event> events_besides_break() const {
        std::vector<log::Event> out;
        for (auto& e : sink_->events())
            if (e.message != "shared state broken by an exception") out.push_back(std::move(e));
        return out;
    }
    log::CaptureSink& sink() { return *sink_; }
    // The string value of a field of an event, if present.
    static std::optional<std::string> field(const log::Event& e, const std::string& name) {
        for (const auto& [k, v] : e.fields)
            if (k == name) {
                if (auto s = std::get_if<std::string>(&v)) return *s;
                if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
                if (auto u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
                if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
            }
        return std::nullopt;
    }
    static std::vector<std::string> field_names(const log::Event& e) {
        std::vector<std::string> out;
        for (const auto& [k, v] : e.fields) out.push_back(k);
        return out;
    }

private:
    std::shared_ptr<log::CaptureSink> sink_;
};

}  // namespace zelmorant::testing
