/*
 * Gives up, replaces or closes a descriptor, with -1 standing for none.
 */
#include "lib/posix/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelmorant::posix {

int UniqueFd::release() noexcept {
    return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // Resetting to the descriptor already held must not close it.
    if (old >= 0 && old != fd) ::close(old);
}

std::error_code UniqueFd::close() noexcept {
    const int fd = release();
    // `fd_` is already -1, so a failed close is reported once and a second call returns success.
    if (fd < 0 || ::close(fd) == 0) return {};
    return {errno, std::system_category()};
}

}  // namespace zelmorant::posix
