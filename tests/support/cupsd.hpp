#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace zelmorant::testing {

// A private CUPS server for tests: its own ServerRoot in a temp dir, a Unix
// socket, and a fake "usb" backend that lists one device and writes each
// job's bytes to a file. Clients reach it with CUPS_SERVER=server().
// The server is stopped when the object goes, and with the test process if
// that dies first. Needs root (the backend must be root-owned).
class Cupsd {
public:
    static constexpr std::string_view kDeviceUri = "usb://Fake/Printer?serial=1";

    // Why a server cannot run here, or nullopt.
    static std::optional<std::string> unavailable_reason();

    // Starts the server and waits for its socket; throws when it fails.
    Cupsd();
    ~Cupsd();
    Cupsd(const Cupsd&) = delete;
    Cupsd& operator=(const Cupsd&) = delete;

    // The socket path, for CUPS_SERVER.
    std::string server() const;
    // Waits until `count` jobs have reached the backend and returns the
    // bytes of every finished job, in job-id order. Throws on time-out.
    std::vector<std::string> wait_for_jobs(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The server's error log, for failure messages.
    std::string error_log() const;

private:
    void stop();
    std::vector<std::string> finished_jobs() const;

    TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace zelmorant::testing
