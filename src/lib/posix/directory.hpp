#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelmorant::posix {

// An open directory stream (opendir), closed when it goes. Move-only.
class Directory {
public:
    // The stream of `path`; an empty one (false) when it cannot be opened,
    // errno telling why.
    explicit Directory(const std::filesystem::path& path);

    explicit operator bool() const noexcept { return dir_ != nullptr; }

    enum class Next { Entry, End, Unreadable };
    // The next entry's name ("." and ".." left out) into `name`. Unreadable:
    // the stream failed at this point (errno telling why); asking again
    // tries to go on past it.
    Next next(std::string& name);

private:
    struct Close {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    std::unique_ptr<DIR, Close> dir_;
};

}  // namespace zelmorant::posix
