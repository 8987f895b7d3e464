#include "app/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/log.hpp"

namespace zelmorant::app {
namespace fs = std::filesystem;
namespace {

enum class Kind { Directory, File };

Status make_private(const fs::path& path, Kind kind) {
    const char* noun = kind == Kind::Directory ? "station directory" : "station file";
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(std::string("cannot inspect ") + noun + " " + path.string() + ": " + describe_errno(errno));
    }
    if (S_ISLNK(st.st_mode)) return {};
    if (st.st_uid != ::geteuid()) return fail(std::string(noun) + " belongs to another user: " + path.string());
    if (kind == Kind::Directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return {};
    const mode_t mode = kind == Kind::Directory ? 0700 : 0600;
    if ((st.st_mode & 07777) == mode) return {};
    // Refuses a link, should one have taken the entry's place meanwhile.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(std::string("cannot make ") + noun + " " + path.string() + " private: " + describe_errno(errno));
    return {};
}

}  // namespace

Status make_station_files_private(const StationFiles& files) {
    for (const auto& dir : {files.data_dir, files.logs_dir})
        if (auto made = make_private(dir, Kind::Directory); !made) return made;
    // SQLite gives new "-wal" and "-shm" files the database's mode; ones
    // left by an earlier run keep their own.
    for (const char* suffix : {"", "-wal", "-shm"})
        if (auto made = make_private(files.database.string() + suffix, Kind::File); !made) return made;

    std::error_code ec;
    fs::directory_iterator it(files.logs_dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().native().starts_with(log::kFileNamePrefix)) continue;
        if (auto made = make_private(it->path(), Kind::File); !made) return made;
    }
    if (ec) return fail("cannot list station directory " + files.logs_dir.string() + ": " + ec.message());
    return {};
}

}  // namespace zelmorant::app
