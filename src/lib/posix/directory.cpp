/*
 * Yields a directory's names one by one, using errno to tell its end from a failure.
 */
#include "lib/posix/directory.hpp"

#include <cerrno>
#include <string_view>

namespace zelmorant::posix {

Directory::Directory(const std::filesystem::path& path) : dir_(::opendir(path.c_str())) {}

Directory::Next Directory::next(std::string& name) {
    if (!dir_) return Next::End;
    for (;;) {
        // readdir returns null in both cases and leaves errno alone at the end, so an older value
        // would make a plain end look Unreadable.
        errno = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this object's own
        const dirent* entry = ::readdir(dir_.get());
        if (!entry) return errno == 0 ? Next::End : Next::Unreadable;
        const std::string_view found = entry->d_name;
        if (found == "." || found == "..") continue;
        name = found;
        return Next::Entry;
    }
}

}  // namespace zelmorant::posix
