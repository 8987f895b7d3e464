#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string_view>

#include "app/private_files.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_directory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct OddEntry {
    const char* name;
    const char* entry;  // in the data directory; empty: the directory itself
    bool link;          // a link to a target elsewhere; else a directory in the entry's place
};

struct OddEntryTest : ::testing::TestWithParam<OddEntry> {};
INSTANTIATE_TEST_SUITE_P(Entries, OddEntryTest,
                         ::testing::Values(OddEntry{"TheDataDirectoryAsALink", "", true},
                                           OddEntry{"TheLogsDirectoryAsALink", "logs", true},
                                           OddEntry{"TheDatabaseAsALink", "station.sqlite", true},
                                           OddEntry{"TheWalAsALink", "station.sqlite-wal", true},
                                           OddEntry{"ALogFileAsALink", "logs/station.log.2026-01-01", true},
                                           OddEntry{"ADirectoryInTheDatabasesPlace", "station.sqlite", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What is not the station's own kind of entry keeps its mode; the rest is
// still made private.
TEST_P(OddEntryTest, IsLeftAsItIs) {
    const OddEntry& odd = GetParam();
    const std::string_view name = odd.entry;
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path entry = name.empty() ? data : data / odd.entry;
    const fs::path target = odd.link ? dir / "target" : entry;
    const bool directory = !odd.link || name.empty() || name == "logs";
    const mode_t open_mode = directory ? 0755 : 0644;

    if (name.empty()) {
        make_directory(target, open_mode);
        fs::create_directory_symlink(target, data);
    } else {
        make_directory(data, 0755);
    }
    if (name == "logs") {
        make_directory(target, open_mode);
        fs::create_directory_symlink(target, entry);
    } else {
        make_directory(data / "logs", 0755);
    }
    if (!directory) {
        make_file(target, open_mode);
        fs::create_symlink(target, entry);
    } else if (!odd.link) {
        make_directory(entry, open_mode);
    }
    make_file(data / "logs/station.log.2026-01-02", 0644);

    ASSERT_TRUE(make_station_files_private({data, data / "logs", data / "station.sqlite"}));
    EXPECT_EQ(mode_of(target), open_mode);
    EXPECT_EQ(fs::is_symlink(entry), odd.link);
    EXPECT_EQ(mode_of(data / "logs/station.log.2026-01-02"), 0600u);
}

}  // namespace
}  // namespace zelmorant::app
