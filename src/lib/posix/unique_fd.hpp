#pragma once

#include <system_error>

namespace zelmorant::posix {

// Owns one file descriptor and closes it when it goes. Move-only; an empty
// owner holds -1.
//
// Linux releases a descriptor in close() whatever close() answers, EINTR
// included, so a close is never retried: a retry could close a descriptor
// another thread has just been given.
class UniqueFd {
public:
    UniqueFd() = default;
    // Takes over `fd` (-1: nothing).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the owner is empty after.
    int release() noexcept;
    // Closes the held descriptor, ignoring close's answer, and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes the held descriptor now and reports close's error (an
    // interrupted or failed flush of written data among them); the owner is
    // empty after, whatever the answer. Nothing held: no error.
    std::error_code close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace zelmorant::posix
