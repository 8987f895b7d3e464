/*
 * Checks that one launch at a time is the station for an instance directory. The first acquire
 * returns an object that listens; later ones hand their LaunchMessage to it and return a null
 * pointer, and an error is a third outcome the tests keep apart. The lock file decides who is
 * first, and a Unix socket beside it carries the message as JSON. The tests play both sides in one
 * process, each in its own temporary directory, with an Inbox collecting what the first instance
 * receives.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "app/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app {
namespace {

namespace fs = std::filesystem;

// Launches received by the first instance.
struct Inbox {
    // Runs in the instance's callback, which may be on another thread than the test, hence the
    // lock.
    void add(LaunchMessage launch) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(launch));
        cv.notify_all();
    }
    // Returns a copy once at least `n` launches are in, or after 10 s with whatever came. Callers
    // check the size before they index.
    std::vector<LaunchMessage> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
        return launches;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<LaunchMessage> launches;
};

// dir() does not exist at first: acquire creates it, and a test that needs certain permissions or
// leftovers prepares it itself.
class SingleInstanceTest : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_ / "instance"; }
    // The callback keeps the bare `inbox` pointer, so the Inbox must outlive the returned
    // instance; the tests declare it first. Without one, launches are dropped.
    Result<std::unique_ptr<SingleInstance>> acquire(const LaunchMessage& launch, Inbox* inbox = nullptr) {
        return SingleInstance::acquire(dir(), launch, [inbox](LaunchMessage m) {
            if (inbox) inbox->add(std::move(m));
        });
    }
    zelmorant::testing::TempDir tmp_;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirArgumentsToTheFirst) {
    Inbox inbox;
    auto first = acquire({{"--hidden"}, "/home/a"}, &inbox);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);  // this process is the station
    struct stat info {};
    ASSERT_EQ(::stat(dir().c_str(), &info), 0);
    // The mask leaves only the permission bits, so the directory that acquire made must be open to
    // its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Quotes, a non-ASCII letter and an empty last argument must all come through the JSON
    // unchanged.
    const LaunchMessage second{
        {"--hidden", "zelmorant-station://command/3f2a9c4e-8b1d-4e6f-a0b2-c4d6e8f01234", "with \"quotes\" and é", ""},
        "/home/b"};
    auto handed = acquire(second);
    ASSERT_TRUE(handed) << handed.error().message();
    EXPECT_FALSE(*handed);  // handed over: this launch ends
    auto third = acquire({{}, "/"});
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_FALSE(*third);

    // The two launches ran one after the other, so their order here is fixed.
    auto received = inbox.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], second);
    EXPECT_EQ(received[1], (LaunchMessage{{}, "/"}));
}

TEST_F(SingleInstanceTest, ConcurrentLaunchesAllReachTheFirst) {
    Inbox inbox;
    auto first = acquire({{}, "/"}, &inbox);
    ASSERT_TRUE(first && *first);
    std::vector<std::future<bool>> launches;
    for (int i = 0; i < 8; ++i)
        launches.push_back(std::async(std::launch::async, [this, i] {
            // True only for a successful handover: neither an error nor a second station.
            auto r = acquire({{"arg-" + std::to_string(i)}, "/"});
            return r && !*r;
        }));
    for (auto& l : launches) EXPECT_TRUE(l.get());
    auto received = inbox.wait_for(8);
    // The eight launches race, so they arrive in any order. Sorting as text works because the
    // numbers have one digit.
    std::vector<std::string> args;
    for (const auto& m : received) args.push_back(m.args.at(0));
    std::sort(args.begin(), args.end());
    EXPECT_EQ(args, (std::vector<std::string>{"arg-0", "arg-1", "arg-2", "arg-3", "arg-4", "arg-5", "arg-6", "arg-7"}));
}

TEST_F(SingleInstanceTest, AStationThatEndedLeavesTheWayFree) {
    Inbox inbox;
    {
        auto first = acquire({{}, "/"}, &inbox);
        ASSERT_TRUE(first && *first);
    }
    // A socket file left behind (a station that crashed) does not matter:
    // the lock decides.
    {
        // Closing a Unix socket does not remove its path, so this leaves a file nobody listens on.
        // The bind would fail if the file were still there, so it also shows that the first
        // station took its own away.
        auto sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir() / "instance.sock").string();
        // Copying one byte less than the size keeps the final zero of the cleared address.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(sock);
    }
    // Binding to an existing path fails, so acquire has to clear the leftover file before it can
    // listen; the later launch then proves that it does.
    auto again = acquire({{}, "/"}, &inbox);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again);
    auto later = acquire({{"x"}, "/"});
    ASSERT_TRUE(later && !*later);
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

// The station quits while a later launch tries to reach it: the launch,
// refused, takes the lock and becomes the running station, which later
// launches then reach.
TEST_F(SingleInstanceTest, ALaunchWhoseStationQuitsMeanwhileBecomesTheStation) {
    // O_CREAT makes the lock file but not its directory, and acquire refuses a directory that is
    // not private.
    fs::create_directory(dir());
    fs::permissions(dir(), fs::perms(0700));
    // A station that holds the lock but does not listen (it is quitting).
    const int held = ::open((dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // An flock lock belongs to the open file, not to the process, so acquire's own open of the
    // same file meets it even here. LOCK_NB makes a surprise fail instead of hanging.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    Inbox inbox;
    auto launch = std::async(std::launch::async, [&] { return acquire({{"link"}, "/"}, &inbox); });
    // Still waiting after 300 ms: while the lock is held, the launch neither gives up nor takes
    // over. Closing `held` then releases the lock.
    EXPECT_EQ(launch.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ::close(held);
    auto became = launch.get();
    ASSERT_TRUE(became) << became.error().message();
    EXPECT_TRUE(*became);
    auto later = acquire({{"x"}, "/"});
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE(*later);
    ASSERT_EQ(inbox.wait_for(1).size(), 1u);
}

// Two refusals: a directory with mode 0755, and a symbolic link, even though it points to a
// directory with mode 0700.
TEST_F(SingleInstanceTest, RefusesADirectoryOthersCanEnter) {
    fs::create_directory(dir());
    fs::permissions(dir(), fs::perms(0755));
    auto refused = acquire({{}, "/"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("not private"), std::string::npos);

    // Removing works only on an empty directory, so this also shows that the refused launch left
    // nothing inside.
    fs::remove(dir());
    fs::create_directory(tmp_ / "elsewhere");
    fs::permissions(tmp_ / "elsewhere", fs::perms(0700));
    fs::create_directory_symlink(tmp_ / "elsewhere", dir());
    EXPECT_FALSE(acquire({{}, "/"}));
}

TEST_F(SingleInstanceTest, AMalformedOrSilentPeerIsDropped) {
    Inbox inbox;
    auto first = SingleInstance::acquire(
        dir(), {{}, "/"}, [&](LaunchMessage m) { inbox.add(std::move(m)); },
        SingleInstance::Options{std::chrono::milliseconds(5000), std::chrono::milliseconds(200)});
    ASSERT_TRUE(first && *first);
    const std::string path = (dir() / "instance.sock").string();
    auto connect = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    // Reads until the station closes the connection or the read fails, so an empty text means no
    // answer was sent.
    auto read_reply = [](int fd) {
        std::string reply;
        char buf[64];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        return reply;
    };
    // Not a launch message: closed without an answer.
    for (const std::string junk : {"not json", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}"}) {
        // The three texts are no JSON at all, an argument that is a number, and a message without
        // `cwd`.
        int fd = connect();
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        ::shutdown(fd, SHUT_WR);
        // Only the writing side was shut down: the station sees the end of the message and could
        // still answer.
        EXPECT_EQ(read_reply(fd), "") << junk;
        ::close(fd);
    }
    // A peer that never finishes its message is cut off after the limit.
    int silent = connect();
    // The read returns only when the station closes the connection; without the station's limit
    // the test would hang here.
    EXPECT_EQ(read_reply(silent), "");
    ::close(silent);
    // The station still takes launches.
    auto later = SingleInstance::acquire(dir(), {{"ok"}, "/"}, [](LaunchMessage) {});
    ASSERT_TRUE(later && !*later);
    // A junk message let through would have arrived before this one, and the checks below would
    // find it.
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, std::vector<std::string>{"ok"});
}

TEST(DefaultInstanceDirectory, UsesTheRuntimeDirectory) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string, because setenv may invalidate the pointer that getenv gave.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(default_instance_directory(), fs::path("/run/user/1000/com.zelmorant.station"));
    ::unsetenv("XDG_RUNTIME_DIR");
    // Without a runtime directory the name carries the effective user id, so users sharing the
    // temporary directory get separate paths.
    EXPECT_EQ(default_instance_directory(),
              fs::temp_directory_path() / ("com.zelmorant.station-" + std::to_string(::geteuid())));
    // If the variable was not set before, the unsetenv above has already restored that.
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace zelmorant::app
