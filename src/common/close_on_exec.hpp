#pragma once

#include <fcntl.h>

namespace zelmorant {

// Marks a descriptor the station opened through a library that does not ask
// for close-on-exec itself (Asio's sockets), so no child started by any code
// of the process inherits it. True on success.
inline bool set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace zelmorant
