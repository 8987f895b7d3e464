/*
 * Restricts the station's directories, database files and logs to their owner. Each entry is
 * inspected without following links, then given 0700 or 0600 if it is the user's own and of the
 * expected kind. make_private is the strict path, where a foreign entry or a link is an error; the
 * loop over earlier logs calls inspect and set_mode itself so that it can list those instead. The
 * first error ends the run, and modes set before it stay.
 */
#include "app/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/log.hpp"
#include "common/time.hpp"

namespace zelmorant::app {
namespace fs = std::filesystem;
namespace {

enum class Kind { Directory, File };

// What an existing entry is, as far as its mode goes.
enum class Found { Absent, Foreign, Link, OtherKind, Own };

struct Inspected {
    Found found = Found::Absent;
    mode_t mode = 0;
};

Result<Inspected> inspect(const fs::path& path, Kind kind, const char* noun) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing entry counts as absent; another failure, such as a parent directory that
        // may not be searched, is an error.
        if (errno == ENOENT) return Inspected{};
        return fail(std::string("cannot inspect ") + noun + " " + path.string() + ": " + describe_errno(errno));
    }
    // The owner first: a link planted by another user is theirs.
    if (st.st_uid != ::geteuid()) return Inspected{Found::Foreign, 0};
    if (S_ISLNK(st.st_mode)) return Inspected{Found::Link, 0};
    if (kind == Kind::Directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Inspected{Found::OtherKind, 0};
    // Keeps the set-id and sticky bits and drops the file type: 0100644 gives 0644. A directory at
    // 02700 thus differs from 0700, and set_mode sets it.
    return Inspected{Found::Own, static_cast<mode_t>(st.st_mode & 07777)};
}

Status set_mode(const fs::path& path, Kind kind, mode_t current, const char* noun) {
    const mode_t mode = kind == Kind::Directory ? 0700 : 0600;
    if (current == mode) return {};
    // Refuses a link, should one have taken the entry's place meanwhile.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(std::string("cannot make ") + noun + " " + path.string() + " private: " + describe_errno(errno));
    return {};
}

// An entry the station writes to: the user's own and no link, or an error.
Status make_private(const fs::path& path, Kind kind) {
    const char* noun = kind == Kind::Directory ? "station directory" : "station file";
    auto entry = inspect(path, kind, noun);
    if (!entry) return tl::unexpected(entry.error());
    switch (entry->found) {
        case Found::Absent:
        case Found::OtherKind:
            return {};
        case Found::Foreign:
            return fail(std::string(noun) + " belongs to another user: " + path.string());
        case Found::Link:
            return fail(std::string(noun) + " is a link: " + path.string());
        case Found::Own:
            break;
    }
    return set_mode(path, kind, entry->mode, noun);
}

}  // namespace

Result<std::vector<LeftAlone>> make_station_files_private(const StationFiles& files) {
    // Directories come first: one left at 0600 cannot be searched by an ordinary owner, so the
    // entries inside could not be inspected until it is 0700 again.
    for (const auto& dir : {files.data_dir, files.logs_dir})
        if (auto made = make_private(dir, Kind::Directory); !made) return tl::unexpected(made.error());
    // SQLite gives new "-wal" and "-shm" files the database's mode; ones
    // left by an earlier run keep their own.
    for (const char* suffix : {"", "-wal", "-shm"})
        if (auto made = make_private(files.database.string() + suffix, Kind::File); !made)
            return tl::unexpected(made.error());

    // Taken once, so a walk that runs past midnight still treats the same file as today's.
    const std::string today = log::file_name_for(time::now());
    std::vector<LeftAlone> left;
    std::error_code ec;
    // A failure here sets `ec`, so the loop is skipped and the check after it reports the error.
    // That includes a missing logs_dir, which make_private lets pass.
    fs::directory_iterator it(files.logs_dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!name.starts_with(log::kFileNamePrefix)) continue;
        if (name == today) {
            if (auto made = make_private(path, Kind::File); !made) return tl::unexpected(made.error());
            continue;
        }
        // Absent (removed since it was listed) and OtherKind match no branch below and are passed
        // over without being listed.
        auto entry = inspect(path, Kind::File, "station file");
        if (!entry) return tl::unexpected(entry.error());
        if (entry->found == Found::Foreign) {
            left.push_back({path, "belongs to another user"});
        } else if (entry->found == Found::Link) {
            left.push_back({path, "is a link"});
        } else if (entry->found == Found::Own) {
            if (auto made = set_mode(path, Kind::File, entry->mode, "station file"); !made)
                return tl::unexpected(made.error());
        }
    }
    if (ec) return fail("cannot list station directory " + files.logs_dir.string() + ": " + ec.message());
    return left;
}

}  // namespace zelmorant::app
