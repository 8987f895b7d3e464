/*
 * Checks how the station's directories and files are made private before the start: directories go
 * to 0700 and files to 0600. Each test lays out a station with open modes in a temporary
 * directory, plants one odd entry, calls make_station_files_private and compares owners and modes
 * afterwards. A link where the station will write ends the start with an error, an odd log of an
 * earlier day is returned in a list, and a directory in the database's place is passed over in
 * silence.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/private_files.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

struct Owner {
    uid_t uid;
    mode_t mode;
};

// Looks at the entry itself and not through a link, unlike mode_of, which follows it. The mask
// drops the bits for the file type and keeps the permissions.
Owner owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The temporary stream is closed at the end of its statement, before the chmod. Setting the mode
// explicitly makes it exact whatever the umask is.
void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Missing parents are created too, but the mode is set on the last directory alone.
void make_directory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Changes a link itself and not what it points to, so a link and its target have to be given away
// one by one. This needs root, hence the skips in the tests.
void give_away(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// Relative to the data directory, in the form that Planted::entry expects.
std::string todays_log() {
    return "logs/" + log::file_name_for(time::now());
}

// A station's files as a copy left them: directories 0755, files 0644.
struct Station {
    // Must stay declared before data, whose initialiser uses it.
    testing::TempDir dir;
    fs::path data = dir / "data";
    StationFiles files() const { return {data, data / "logs", data / "station.sqlite"}; }
    void make() {
        make_directory(data / "logs", 0755);
        // make_directory set the mode of "logs" alone, so the parent it created along the way gets
        // its mode here.
        ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
        make_file(data / "station.sqlite", 0644);
        make_file(data / "logs/station.log.2026-01-03", 0644);
    }
};

struct Planted {
    const char* name;
    std::string entry;  // in the data directory; empty: the directory itself
    bool foreign;       // the link belongs to another user, and so does its target
};

struct PlantedLinkTest : ::testing::TestWithParam<Planted> {};
// The station has no WAL, SHM or log of today when the link is planted, so those cases show that a
// link is refused even where no real file existed.
INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest,
                         ::testing::Values(Planted{"TheDataDirectory", "", false},
                                           Planted{"TheLogsDirectory", "logs", false},
                                           Planted{"TheDatabase", "station.sqlite", false},
                                           Planted{"TheDatabaseOfAnotherUser", "station.sqlite", true},
                                           Planted{"TheWal", "station.sqlite-wal", false},
                                           Planted{"TheWalOfAnotherUser", "station.sqlite-wal", true},
                                           Planted{"TheShm", "station.sqlite-shm", false},
                                           Planted{"TodaysLogFile", todays_log(), false},
                                           Planted{"TodaysLogFileOfAnotherUser", todays_log(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link in the place of a file the station writes to is refused, whoever
// owns it: what it points to is left as it is.
TEST_P(PlantedLinkTest, EndsTheStartWithItsMessage) {
    const Planted& planted = GetParam();
    if (planted.foreign && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Station station;
    const fs::path target = station.dir / "target";
    const fs::path entry = planted.entry.empty() ? station.data : station.data / planted.entry;
    const bool directory = planted.entry.empty() || planted.entry == "logs";
    if (planted.entry.empty()) {
        // The target is a complete directory with logs of its own, so the paths below it resolve.
        // Nothing but the check of the link itself can end the start.
        make_directory(target / "logs", 0755);
        fs::create_directory_symlink(target, station.data);
    } else {
        station.make();
        // Accepts a path that does not exist, as with the WAL, and removes "logs" along with its
        // contents.
        fs::remove_all(entry);
        if (directory) {
            make_directory(target, 0755);
            fs::create_directory_symlink(target, entry);
        } else {
            make_file(target, 0644);
            fs::create_symlink(target, entry);
        }
    }
    if (planted.foreign) {
        give_away(target);
        give_away(entry);
    }

    auto refused = make_station_files_private(station.files());
    ASSERT_FALSE(refused);
    const std::string noun = directory ? "station directory" : "station file";
    // The owner is judged before the kind: a link of another user is reported as foreign, not as a
    // link. For a link of one's own at the database the text is "station file is a link: "
    // followed by its path.
    EXPECT_EQ(refused.error().message(),
              noun + (planted.foreign ? " belongs to another user: " : " is a link: ") + entry.string());
    EXPECT_TRUE(fs::is_symlink(entry));
    // Changing the mode through the link would have shown here, as mode_of follows it to the
    // target.
    EXPECT_EQ(mode_of(target), directory ? 0755u : 0644u);
}

struct EarlierLog {
    const char* name;
    bool foreign;  // else a link
    const char* reason;
};

struct EarlierLogTest : ::testing::TestWithParam<EarlierLog> {};
INSTANTIATE_TEST_SUITE_P(Files, EarlierLogTest,
                         ::testing::Values(EarlierLog{"OfAnotherUser", true, "belongs to another user"},
                                           EarlierLog{"AsALink", false, "is a link"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A log file of an earlier day the station never writes to: left as it is
// and reported; the rest is still made private.
TEST_P(EarlierLogTest, IsLeftAloneAndReported) {
    const EarlierLog& odd = GetParam();
    if (odd.foreign && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Station station;
    station.make();
    const fs::path old = station.data / "logs/station.log.2024-01-01";
    const fs::path target = station.dir / "target";
    if (odd.foreign) {
        make_file(old, 0644);
        give_away(old);
    } else {
        make_file(target, 0644);
        fs::create_symlink(target, old);
    }
    // Taken from the entry itself, so in the link case the comparison below covers the link and
    // mode_of covers its target.
    const Owner before = owner_of(old);

    auto made = make_station_files_private(station.files());
    ASSERT_TRUE(made) << made.error().message();
    // Exactly one report: the log of 2026-01-03, also of an earlier day, is an ordinary file and
    // is made private without mention.
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ(made->front().path, old);
    EXPECT_EQ(made->front().reason, odd.reason);
    EXPECT_EQ(owner_of(old).uid, before.uid);
    EXPECT_EQ(owner_of(old).mode, before.mode);
    EXPECT_EQ(mode_of(odd.foreign ? old : target), 0644u);
    EXPECT_EQ(mode_of(station.data), 0700u);
    EXPECT_EQ(mode_of(station.data / "logs"), 0700u);
    EXPECT_EQ(mode_of(station.data / "station.sqlite"), 0600u);
    EXPECT_EQ(mode_of(station.data / "logs/station.log.2026-01-03"), 0600u);
}

// An entry of another kind in a file's place is left to the open that
// follows, which reports it.
TEST(PrivateFiles, ADirectoryInTheDatabasesPlaceIsLeftToTheOpen) {
    Station station;
    station.make();
    fs::remove(station.data / "station.sqlite");
    make_directory(station.data / "station.sqlite", 0755);
    auto made = make_station_files_private(station.files());
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->empty());
    EXPECT_EQ(mode_of(station.data / "station.sqlite"), 0755u);
    EXPECT_EQ(mode_of(station.data / "logs/station.log.2026-01-03"), 0600u);
}

}  // namespace
}  // namespace zelmorant::app
