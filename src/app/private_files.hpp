#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace zelmorant::app {

// The station's own files, whose modes are set at every start whatever an
// earlier copy or restore left them with.
struct StationFiles {
    std::filesystem::path data_dir;  // 0700
    std::filesystem::path logs_dir;  // 0700; its daily log files 0600
    std::filesystem::path database;  // 0600, its "-wal" and "-shm" too
};

// Gives each of `files` that exists its mode. A link is neither followed
// nor changed, and an entry of another kind than expected (a directory in
// the database's place) is left to the open that follows; an entry that is
// not the user's own is an error.
Status make_station_files_private(const StationFiles& files);

}  // namespace zelmorant::app
