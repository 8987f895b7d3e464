#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "lib/spawn/command.hpp"

namespace zelmorant::spawn {

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    int signal = 0;
    bool success() const { return signal == 0 && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What to connect to the child's standard streams: a pipe to this process,
// or /dev/null.
struct Stdio {
    bool in = false;
    bool out = false;
    bool err = false;
};

// A running child process, started with posix_spawn. Its pipes are
// close-on-exec in this process, SIGPIPE has its default action in the child
// and its signal mask is empty. A child that was not waited for is killed
// and reaped when the object goes.
//
// Writing to a child that closed its input fails with EPIPE as long as this
// process ignores SIGPIPE (runtime::Runtime does).
class Child {
public:
    static tl::expected<Child, std::error_code> start(const Command& command, Stdio stdio);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // One write call to the child's input: the bytes it accepted (a
    // blocking pipe waits while it is full). Interrupted calls are retried.
    tl::expected<std::size_t, std::error_code> write_input(std::span<const std::uint8_t> bytes);
    // Ends the child's input.
    void close_input();

    // Reads standard output and error (whichever are pipes) together until
    // both end.
    tl::expected<std::pair<std::string, std::string>, std::error_code> read_output();

    // The exit status if the child has ended, without blocking.
    tl::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    // Blocks until the child ends.
    tl::expected<ExitStatus, std::error_code> wait();
    // Asks every `interval` until `limit` has passed; nullopt when the child
    // is still running then.
    tl::expected<std::optional<ExitStatus>, std::error_code> wait_for(
        std::chrono::steady_clock::duration limit,
        std::chrono::steady_clock::duration interval = std::chrono::milliseconds(20));
    // Kills the child (SIGKILL) and reaps it.
    void kill_and_wait();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    bool reaped_ = true;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// The result of a command that ran to its end.
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs `command` with its input from /dev/null, reads its output and error
// together and waits for it to end.
tl::expected<Output, std::error_code> run(const Command& command);

}  // namespace zelmorant::spawn
