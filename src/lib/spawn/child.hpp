#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "lib/posix/unique_fd.hpp"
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

// A running child process, started with posix_spawn. It inherits only its
// three standard streams (every other descriptor is closed in the child),
// SIGPIPE has its default action in it and its signal mask is empty; its
// environment is child_environment() with the command's changes. A child
// that was not waited for is stopped as by kill_and_wait when the object
// goes.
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

    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline kNoDeadline = Deadline::max();

    // One write to the child's input: the bytes it accepted, waiting while
    // the pipe is full; timed_out when it is still full at `deadline`.
    tl::expected<std::size_t, std::error_code> write_input(std::span<const std::uint8_t> bytes,
                                                           Deadline deadline = kNoDeadline);
    // Ends the child's input.
    void close_input();

    // Reads standard output and error (whichever are pipes) together until
    // both end; timed_out when they are still open at `deadline`.
    tl::expected<std::pair<std::string, std::string>, std::error_code> read_output(Deadline deadline = kNoDeadline);

    // The exit status if the child has ended, without blocking.
    tl::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    // Blocks until the child ends, at most `limit`: a child still running
    // then is stopped as by kill_and_wait, and the result is timed_out.
    tl::expected<ExitStatus, std::error_code> wait(std::chrono::steady_clock::duration limit);
    // Asks every `interval` until `limit` has passed; nullopt when the child
    // is still running then.
    tl::expected<std::optional<ExitStatus>, std::error_code> wait_for(
        std::chrono::steady_clock::duration limit,
        std::chrono::steady_clock::duration interval = std::chrono::milliseconds(20));
    // Kills the child (SIGKILL) and reaps it. A child that cannot be killed
    // (EPERM: it runs as another user, e.g. root through pkexec) or that is
    // not gone shortly after the kill is reaped in the background once it
    // ends; the call does not wait for it.
    void kill_and_wait();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    bool reaped_ = true;
    posix::UniqueFd in_;
    posix::UniqueFd out_;
    posix::UniqueFd err_;
};

// How children are signalled: ::kill unless replaced. Tests stand in one
// that fails as for a child of another user. Returns the one before.
using SignalSender = int (*)(pid_t, int);
SignalSender set_signal_sender(SignalSender sender);

// The result of a command that ran to its end.
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs `command` with its input from /dev/null, reads its output and error
// together and waits for it to end, all within `limit`: past it the child is
// stopped as by kill_and_wait, and the result is timed_out at once.
tl::expected<Output, std::error_code> run(const Command& command, std::chrono::steady_clock::duration limit);

}  // namespace zelmorant::spawn
