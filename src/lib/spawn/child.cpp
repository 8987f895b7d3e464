#include "lib/spawn/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/spawn/environment.hpp"

namespace zelmorant::spawn {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
    return {WEXITSTATUS(status), 0};
}

// Pipe ends and spawn attributes, released on every path.
struct Setup {
    posix::UniqueFd pipes[3][2];
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false, attr_ok = false;
    ~Setup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

tl::expected<Child, std::error_code> Child::start(const Command& command, Stdio stdio) {
    if (command.argv.empty()) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    Setup s;
    const bool wanted[3] = {stdio.in, stdio.out, stdio.err};
    for (int i = 0; i < 3; ++i) {
        if (!wanted[i]) continue;
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(last_error());
        s.pipes[i][0].reset(ends[0]);
        s.pipes[i][1].reset(ends[1]);
    }

    int rc = posix_spawn_file_actions_init(&s.actions);
    if (rc != 0) return tl::unexpected(std::error_code(rc, std::system_category()));
    s.actions_ok = true;
    for (int i = 0; i < 3; ++i) {
        if (wanted[i]) {
            // The child's end: read end for input, write end for output.
            rc = posix_spawn_file_actions_adddup2(&s.actions, s.pipes[i][i == 0 ? 0 : 1].get(), i);
        } else {
            rc = posix_spawn_file_actions_addopen(&s.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (rc != 0) return tl::unexpected(std::error_code(rc, std::system_category()));
    }
    // Nothing of this process beyond the three streams reaches the child,
    // whatever close-on-exec flags other code forgot.
    rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (rc != 0) return tl::unexpected(std::error_code(rc, std::system_category()));

    rc = posix_spawnattr_init(&s.attr);
    if (rc != 0) return tl::unexpected(std::error_code(rc, std::system_category()));
    s.attr_ok = true;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&s.attr, &empty);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto env_text = apply_environment(child_environment(), command.environment);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (for example a missing program) here.
    rc = posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return tl::unexpected(std::error_code(rc, std::system_category()));

    Child child;
    // Writes wait in poll, so that a deadline can end them.
    if (stdio.in) ::fcntl(s.pipes[0][1].get(), F_SETFL, ::fcntl(s.pipes[0][1].get(), F_GETFL) | O_NONBLOCK);
    child.pid_ = pid;
    child.reaped_ = false;
    child.in_ = std::move(s.pipes[0][1]);
    child.out_ = std::move(s.pipes[1][0]);
    child.err_ = std::move(s.pipes[2][0]);
    return child;
}

Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(pid_, other.pid_);
        std::swap(reaped_, other.reaped_);
        std::swap(in_, other.in_);
        std::swap(out_, other.out_);
        std::swap(err_, other.err_);
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (!reaped_) kill_and_wait();
    pid_ = -1;
    reaped_ = true;
}

namespace {

// Milliseconds for poll until `deadline`: -1 without one, 0 once it passed.
int poll_timeout(Child::Deadline deadline) {
    if (deadline == Child::kNoDeadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

bool passed(Child::Deadline deadline) {
    return deadline != Child::kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

tl::expected<std::size_t, std::error_code> Child::write_input(std::span<const std::uint8_t> bytes, Deadline deadline) {
    if (!in_) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    for (;;) {
        ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(last_error());
        pollfd p{in_.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready < 0 && errno != EINTR) return tl::unexpected(last_error());
        if (ready == 0 && passed(deadline)) return tl::unexpected(std::make_error_code(std::errc::timed_out));
    }
}

void Child::close_input() {
    in_.reset();
}

tl::expected<std::pair<std::string, std::string>, std::error_code> Child::read_output(Deadline deadline) {
    std::pair<std::string, std::string> text;
    posix::UniqueFd* fds[2] = {&out_, &err_};
    std::string* sinks[2] = {&text.first, &text.second};
    char buffer[16384];
    for (;;) {
        pollfd polls[2];
        int map[2];
        int count = 0;
        for (int i = 0; i < 2; ++i)
            if (fds[i]->valid()) {
                polls[count] = {fds[i]->get(), POLLIN, 0};
                map[count++] = i;
            }
        if (count == 0) return text;
        const int ready = ::poll(polls, count, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        if (ready == 0) {
            if (passed(deadline)) return tl::unexpected(std::make_error_code(std::errc::timed_out));
            continue;
        }
        for (int k = 0; k < count; ++k) {
            if (polls[k].revents == 0) continue;
            const int i = map[k];
            ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i]->reset();
            }
        }
    }
}

tl::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (reaped_) return tl::unexpected(std::make_error_code(std::errc::no_child_process));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        auto error = last_error();
        // The child cannot be waited for any more: never try again.
        if (errno == ECHILD) reaped_ = true;
        return tl::unexpected(error);
    }
    if (r == 0) return std::optional<ExitStatus>{};
    reaped_ = true;
    return std::optional<ExitStatus>(decode(status));
}

tl::expected<ExitStatus, std::error_code> Child::wait(std::chrono::steady_clock::duration limit) {
    auto ended = wait_for(limit);
    if (!ended) return tl::unexpected(ended.error());
    if (*ended) return **ended;
    kill_and_wait();
    return tl::unexpected(std::make_error_code(std::errc::timed_out));
}

tl::expected<std::optional<ExitStatus>, std::error_code> Child::wait_for(std::chrono::steady_clock::duration limit,
                                                                         std::chrono::steady_clock::duration interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto status = try_wait();
        if (!status || *status) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>{};
        std::this_thread::sleep_for(interval);
    }
}

namespace {

// How long a child killed with SIGKILL may take to end before the reaper
// takes it over (one stuck in an uninterruptible wait).
constexpr auto kKillGrace = std::chrono::milliseconds(500);
constexpr auto kKillPoll = std::chrono::milliseconds(1);
// How often the reaper asks after the children it holds.
constexpr auto kReapInterval = std::chrono::milliseconds(200);

std::atomic<SignalSender> signal_sender{&::kill};

// Reaps `pid` without blocking: true once it was reaped or is no child of
// this process any more.
bool reaped_now(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// Waits for children that the caller gave up on, so that none stays a
// zombie: one thread, asking every kReapInterval while it holds any, gone
// while it holds none.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: its thread may outlive static destruction.
        static auto* reaper = new Reaper();
        return *reaper;
    }

    void take(pid_t pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
        if (!running_) {
            try {
                std::thread([this] { run(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
                // No thread to be had: the next hand-over tries again.
            }
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::erase_if(pids_, reaped_now);
            if (pids_.empty()) {
                running_ = false;
                return;
            }
            wake_.wait_for(lock, kReapInterval);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> pids_;
    bool running_ = false;
};

}  // namespace

SignalSender set_signal_sender(SignalSender sender) {
    return signal_sender.exchange(sender);
}

void Child::kill_and_wait() {
    if (reaped_) return;
    // A kill that fails (EPERM: the child runs as another user, e.g. root
    // through pkexec) or a child that does not end leaves it to the reaper.
    if (signal_sender.load()(pid_, SIGKILL) == 0) {
        auto ended = wait_for(kKillGrace, kKillPoll);
        if (!ended || *ended) {  // reaped, or no child to wait for any more
            reaped_ = true;
            return;
        }
    }
    reaped_ = true;
    Reaper::instance().take(pid_);
}

tl::expected<Output, std::error_code> run(const Command& command, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto child = Child::start(command, Stdio{.in = false, .out = true, .err = true});
    if (!child) return tl::unexpected(child.error());
    // On every failure the child goes with `child`: killed and reaped.
    auto text = child->read_output(deadline);
    if (!text) return tl::unexpected(text.error());
    auto status =
        child->wait(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    if (!status) return tl::unexpected(status.error());
    return Output{*status, std::move(text->first), std::move(text->second)};
}

}  // namespace zelmorant::spawn
