#include "lib/spawn/child.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/spawn/environment.hpp"

namespace zelmorant::spawn {
namespace {

using namespace std::chrono_literals;

// The station ignores SIGPIPE; so do these tests.
const bool kIgnorePipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A hang guard for commands that end at once.
constexpr auto kLimit = 30s;

Command sh(const std::string& script) {
    return Command{{"/bin/sh", "-c", script}, {}};
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(Run, CollectsBothStreamsAndTheExitStatus) {
    auto r = run(sh("printf 'to out'; printf 'to err' >&2; exit 3"), kLimit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "to out");
    EXPECT_EQ(r->err, "to err");
    EXPECT_EQ(r->status, (ExitStatus{3, 0}));
    EXPECT_FALSE(r->status.success());

    // Both streams are drained together: a child that fills its error
    // stream before writing any output must not block.
    r = run(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"), kLimit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.size(), 1048576u);
    EXPECT_EQ(r->out.size(), 1048576u);
    EXPECT_TRUE(r->status.success());

    r = run(sh("kill -TERM $$"), kLimit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, (ExitStatus{0, SIGTERM}));
    EXPECT_FALSE(r->status.success());
}

TEST(Run, MissingProgramIsNotFound) {
    auto r = run(Command{{"/nonexistent/lpstat", "-v"}, {}}, kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(Run, ArgumentsReachTheProgramUnchanged) {
    const std::string tricky = "a b'c\"d;$(x)|`y`\\";
    auto r = run(Command{{"/usr/bin/printf", "%s|%s", tricky, ""}, {}}, kLimit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, tricky + "|");
}

TEST(Run, EnvironmentChangesApply) {
    ::setenv("LANGUAGE", "es_GT:es", 1);
    ::setenv("ZELMORANT_SPAWN_TEST", "kept", 1);
    auto r = run(Command{{"/usr/bin/env"}, {{"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", "C"}}}, kLimit);
    ::unsetenv("LANGUAGE");
    ::unsetenv("ZELMORANT_SPAWN_TEST");
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find("\nLC_ALL=C\n"), std::string::npos);
    EXPECT_EQ(r->out.find("LANGUAGE="), std::string::npos);
    EXPECT_NE(r->out.find("ZELMORANT_SPAWN_TEST=kept"), std::string::npos);
    EXPECT_EQ(apply_environment({"A=1", "AB=2", "B=3"}, {{"A", "9"}, {"B", std::nullopt}}),
              (std::vector<std::string>{"AB=2", "A=9"}));
}

// A switch the station sets for itself stays in this process; children get
// the environment it was started with, a value the user set included.
TEST(Run, ProcessOnlySwitchesStayOutOfChildren) {
    ::setenv("ZELMORANT_USER_SWITCH", "mine", 1);
    set_for_this_process("ZELMORANT_USER_SWITCH", "station");
    set_for_this_process("ZELMORANT_OWN_SWITCH", "station");
    EXPECT_STREQ(std::getenv("ZELMORANT_USER_SWITCH"), "mine");
    EXPECT_STREQ(std::getenv("ZELMORANT_OWN_SWITCH"), "station");
    auto r = run(Command{{"/usr/bin/env"}, {{"LC_ALL", "C"}}}, kLimit);
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find("\nZELMORANT_USER_SWITCH=mine\n"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("ZELMORANT_OWN_SWITCH"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("\nLC_ALL=C\n"), std::string::npos);
    // An explicit change still sets it for the child.
    r = run(Command{{"/usr/bin/env"}, {{"ZELMORANT_OWN_SWITCH", "asked"}}}, kLimit);
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find("\nZELMORANT_OWN_SWITCH=asked\n"), std::string::npos) << r->out;
}

TEST(Child, SigpipeHasItsDefaultActionInTheChild) {
    // This process ignores SIGPIPE; the child must not inherit that.
    auto r = run(Command{{"/bin/grep", "^SigIgn:", "/proc/self/status"}, {}}, kLimit);
    ASSERT_TRUE(r);
    const auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Child, PipesAreNotInheritedByOtherChildren) {
    auto cat = Child::start(Command{{"/bin/cat"}, {}}, Stdio{.in = true, .out = true});
    ASSERT_TRUE(cat);
    // Started while cat's input pipe is open in this process.
    auto sleeper = Child::start(Command{{"/bin/sleep", "30"}, {}}, Stdio{});
    ASSERT_TRUE(sleeper);
    const std::vector<std::uint8_t> bytes = {'h', 'i'};
    ASSERT_EQ(cat->write_input(bytes), 2u);
    cat->close_input();
    // cat sees the end of its input only if the sleeper holds no copy.
    auto text = cat->read_output();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->first, "hi");
    auto status = cat->wait_for(5s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());
}

TEST(Child, WaitForGivesUpAndTheChildIsReapedAnyway) {
    pid_t pid;
    {
        auto child = Child::start(Command{{"/bin/sleep", "30"}, {}}, Stdio{});
        ASSERT_TRUE(child);
        pid = child->pid();
        auto status = child->wait_for(100ms);
        ASSERT_TRUE(status);
        EXPECT_FALSE(*status);
    }
    // Killed and reaped: the pid no longer names a process or a zombie.
    EXPECT_TRUE(gone(pid));
}

TEST(Child, OnlyTheStandardStreamsReachTheChild) {
    // Descriptors opened without close-on-exec, as a library might.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    auto r = run(Command{{"/bin/ls", "/proc/self/fd"}, {}}, kLimit);
    ::close(socket);
    ::close(file);
    ASSERT_TRUE(r);
    std::istringstream listed(r->out);
    std::vector<std::string> fds;
    for (std::string fd; listed >> fd;) fds.push_back(fd);
    // ls's own descriptor on /proc/self/fd is the one beyond 0-2.
    ASSERT_EQ(fds.size(), 4u) << r->out;
    EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 3), (std::vector<std::string>{"0", "1", "2"}));
}

// A child past its bound is killed and reaped, whichever step it hangs in.
TEST(Child, BoundedCallsEndAStuckChild) {
    struct Case {
        const char* name;
        std::string script;
    };
    for (const Case& c : {Case{"silent", "exec sleep 600"}, Case{"output open", "echo started; exec sleep 600"},
                          Case{"streams closed", "exec sleep 600 >/dev/null 2>&1"}}) {
        auto child = Child::start(sh(c.script), Stdio{.out = true, .err = true});
        ASSERT_TRUE(child) << c.name;
        const pid_t pid = child->pid();
        auto r = run(sh(c.script), 300ms);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), std::errc::timed_out) << c.name;
        auto status = child->wait(300ms);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), std::errc::timed_out) << c.name;
        EXPECT_TRUE(gone(pid)) << c.name;
    }
}

// The pids of this process's children.
std::set<pid_t> children() {
    std::set<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream listed(task.path() / "children");
        for (pid_t pid; listed >> pid;) out.insert(pid);
    }
    return out;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A running process, not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && text.size() > end + 2 && text[end + 2] != 'Z';
}

bool becomes(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

// What kill() answers for a child run by another user (root, through pkexec).
int refuse(pid_t, int) {
    errno = EPERM;
    return -1;
}

// A child this process may not kill: every way of giving up on it returns
// without waiting for it, and it is reaped once it ends, by one reaper.
TEST(Child, AChildThatCannotBeKilledIsLeftToTheReaper) {
    const std::size_t threads = thread_count();
    const SignalSender real = set_signal_sender(&refuse);
    std::vector<pid_t> left;
    {
        auto child = Child::start(Command{{"/bin/sleep", "600"}, {}}, Stdio{});
        ASSERT_TRUE(child);
        auto status = child->wait(100ms);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), std::errc::timed_out);
        left.push_back(child->pid());
    }
    {
        auto child = Child::start(Command{{"/bin/sleep", "600"}, {}}, Stdio{});
        ASSERT_TRUE(child);
        child->kill_and_wait();
        left.push_back(child->pid());
    }
    {
        auto child = Child::start(Command{{"/bin/sleep", "600"}, {}}, Stdio{.out = true});
        ASSERT_TRUE(child);
        left.push_back(child->pid());
    }  // dropped unwaited
    const auto before = children();
    auto r = run(sh("exec sleep 600"), 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::timed_out);
    for (pid_t pid : children())
        if (!before.contains(pid)) left.push_back(pid);
    set_signal_sender(real);

    ASSERT_EQ(left.size(), 4u);
    for (pid_t pid : left) EXPECT_TRUE(running(pid)) << pid;  // no call waited for it
    EXPECT_LE(thread_count(), threads + 1);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) EXPECT_TRUE(becomes([pid] { return gone(pid); })) << pid;
    EXPECT_TRUE(becomes([threads] { return thread_count() == threads; }));
}

TEST(Child, AWriteToAChildThatStopsReadingEndsAtItsDeadline) {
    auto child = Child::start(Command{{"/bin/sleep", "600"}, {}}, Stdio{.in = true});
    ASSERT_TRUE(child);
    const std::vector<std::uint8_t> bytes(1 << 20, 'x');
    std::size_t count = 0;
    std::error_code error;
    while (count < bytes.size()) {
        auto n = child->write_input(std::span(bytes).subspan(count), std::chrono::steady_clock::now() + 300ms);
        if (!n) {
            error = n.error();
            break;
        }
        count += *n;
    }
    EXPECT_EQ(error, std::errc::timed_out);
    EXPECT_LT(count, bytes.size());
}

TEST(Child, WritingToAChildThatLeftIsBrokenPipe) {
    auto child = Child::start(Command{{"/bin/true"}, {}}, Stdio{.in = true});
    ASSERT_TRUE(child);
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status && *status);
    const std::vector<std::uint8_t> bytes(1000, 'x');
    auto written = child->write_input(bytes);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
    // Waiting again is an error, never a wait on some other process.
    EXPECT_FALSE(child->try_wait());
}

}  // namespace
}  // namespace zelmorant::spawn
