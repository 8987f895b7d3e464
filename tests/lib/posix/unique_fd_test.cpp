#include "lib/posix/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace zelmorant::posix {
namespace {

// A pipe whose write end is owned by the test's UniqueFd: the read end tells
// whether that end is still open (a read then would block, so it is made
// non-blocking: EAGAIN while open, end of data once closed).
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;

    Pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }

    bool writer_open() const {
        char byte = 0;
        const ssize_t n = ::read(read_end.get(), &byte, 1);
        return n < 0 && errno == EAGAIN;
    }
};

TEST(UniqueFd, EveryWayOfLettingGoClosesTheDescriptor) {
    const std::pair<const char*, std::function<void(UniqueFd&)>> cases[] = {
        {"destroyed", [](UniqueFd& fd) { UniqueFd gone(std::move(fd)); }},
        {"reset", [](UniqueFd& fd) { fd.reset(); }},
        {"reset to another", [](UniqueFd& fd) { fd.reset(::dup(STDERR_FILENO)); }},
        {"closed", [](UniqueFd& fd) { EXPECT_FALSE(fd.close()); }},
        {"assigned over", [](UniqueFd& fd) { fd = UniqueFd(); }},
    };
    for (const auto& [name, let_go] : cases) {
        SCOPED_TRACE(name);
        Pipe pipe;
        ASSERT_TRUE(pipe.writer_open());
        let_go(pipe.write_end);
        EXPECT_FALSE(pipe.writer_open());
    }
}

TEST(UniqueFd, MovesAndReleasesHandTheDescriptorOn) {
    Pipe pipe;
    const int fd = pipe.write_end.get();
    UniqueFd moved(std::move(pipe.write_end));
    EXPECT_FALSE(pipe.write_end.valid());
    EXPECT_EQ(moved.get(), fd);

    auto& self = moved;
    moved = std::move(self);
    EXPECT_EQ(moved.get(), fd);
    EXPECT_TRUE(pipe.writer_open());

    moved.reset(fd);  // the same descriptor again stays open
    EXPECT_TRUE(pipe.writer_open());

    const int released = moved.release();
    EXPECT_EQ(released, fd);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(pipe.writer_open());
    EXPECT_EQ(::close(released), 0);
    EXPECT_FALSE(pipe.writer_open());
}

TEST(UniqueFd, CloseReportsTheErrorAndLeavesTheOwnerEmpty) {
    EXPECT_FALSE(UniqueFd().close());

    // A descriptor closed behind the owner's back: close answers EBADF.
    Pipe pipe;
    ASSERT_EQ(::close(pipe.write_end.get()), 0);
    const std::error_code error = pipe.write_end.close();
    EXPECT_EQ(error, std::error_code(EBADF, std::system_category()));
    EXPECT_FALSE(pipe.write_end.valid());
    EXPECT_FALSE(pipe.write_end.close());
}

}  // namespace
}  // namespace zelmorant::posix
