#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelmorant::app {

// The station's own files, whose modes are set at every start whatever an
// earlier copy or restore left them with.
struct StationFiles {
    std::filesystem::path data_dir;  // 0700
    std::filesystem::path logs_dir;  // 0700; its daily log files 0600
    std::filesystem::path database;  // 0600, its "-wal" and "-shm" too
};

// A log file of an earlier day that the start did not touch, and why.
struct LeftAlone {
    std::filesystem::path path;
    std::string reason;  // "belongs to another user" or "is a link"
};

// Gives each of `files` that exists its mode. The directories, the database,
// its "-wal" and "-shm" and today's log file (the one the log writer appends
// to) must be the user's own and no link: anything else is an error. A link
// is refused, not followed, whoever owns it and wherever it points. An entry
// of another kind than expected (a directory in the database's place) is
// left to the open that follows. Log files of earlier days that are not the
// user's own or are links are left as they are and listed: the station
// never writes to them.
Result<std::vector<LeftAlone>> make_station_files_private(const StationFiles& files);

}  // namespace zelmorant::app
