/*
 * Drives the JSON line formatter and the daily file sink against real files in a temporary
 * directory. Events reach a sink either through install() and the free logging functions or by a
 * direct write(); the test then reads the day's file back, splits it into lines and parses them.
 * Direct writes carry a fixed timestamp, so the file name is known beforehand. An installed sink
 * stays in use until install() is called again, which is why nullptr is installed after each use.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "common/json.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::log {
namespace {

// A last piece without a newline counts as a line, and a final newline adds no empty one: "a\nb"
// and "a\nb\n" both give two lines. The cut-write test relies on this to see a fragment.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // At the last piece find gives npos; clamped to the size, it makes start pass the end and
        // the loop stop.
        auto end = std::min(text.find('\n', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(JsonLine, FieldOrderAndShape) {
    Event e;
    e.level = Level::Warn;
    e.target = "zelmorant_station_lib::delivery";
    e.message = "delivery failed";
    // The message comes first inside "fields", then these in the order given. Numbers and booleans
    // are written without quotes.
    e.fields = {{"source", std::string("station")},
                {"attempt", std::int64_t{2}},
                {"bytes_sent", std::uint64_t{0}},
                {"ok", false}};
    e.timestamp = time::SystemTime{std::chrono::seconds{1700000000}} + std::chrono::microseconds{42};
    EXPECT_EQ(
        format_json_line(e),
        R"({"timestamp":"2023-11-14T22:13:20.000042Z","level":"WARN","fields":{"message":"delivery failed",)"
        R"("source":"station","attempt":2,"bytes_sent":0,"ok":false},"target":"zelmorant_station_lib::delivery"})");
}

TEST(DailyFileSink, AppendsJsonLinesToUtcDatedFile0600) {
    testing::TempDir dir;
    auto sink = std::make_shared<DailyFileSink>(dir.path());
    ASSERT_TRUE(sink->check());
    install(sink);
    info("zelmorant_station_lib", "first", {{"n", std::int64_t{1}}});
    warn("zelmorant_station_lib", "second \"quoted\"\nline");
    emit(Level::Debug, "zelmorant_station_lib", "dropped below info");
    install(nullptr);
    info("zelmorant_station_lib", "not logged: no sink");

    // a second sink on the same day appends
    auto sink2 = std::make_shared<DailyFileSink>(dir.path());
    install(sink2);
    error("zelmorant_station_lib", "third");
    install(nullptr);

    auto path = dir.path() / file_name_for(time::now());
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(path.filename().string().substr(0, 11), "station.log");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto lines = lines_of(testing::read_file(path));
    // Three events were kept, and the newline inside the second message is escaped, so it does not
    // split its record.
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        auto v = json::parse(line);
        ASSERT_TRUE(v) << line;
        EXPECT_TRUE(v->contains("timestamp"));
        messages.push_back((*v)["fields"]["message"].get<std::string>());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second \"quoted\"\nline", "third"}));
    EXPECT_EQ((*json::parse(lines[1]))["level"], "WARN");
}

TEST(DailyFileSink, EventsGoToTheFileOfTheirOwnUtcDate) {
    testing::TempDir dir;
    DailyFileSink sink(dir.path());
    Event e;
    e.message = "late";
    // 1700006400 is exactly 19676 days of 86400 seconds, so the two events lie one second apart on
    // either side of midnight. The same sink has to change files between them.
    e.timestamp = time::SystemTime{std::chrono::seconds{1700006399}};  // 2023-11-14T23:59:59Z
    sink.write(e);
    e.message = "early";
    e.timestamp = time::SystemTime{std::chrono::seconds{1700006400}};  // 2023-11-15T00:00:00Z
    sink.write(e);
    EXPECT_EQ(lines_of(testing::read_file(dir / "station.log.2023-11-14")).size(), 1u);
    EXPECT_EQ(lines_of(testing::read_file(dir / "station.log.2023-11-15")).size(), 1u);
}

// A link in a day's place (the next day's file, planted before midnight)
// is never written through: the day's events are dropped instead.
TEST(DailyFileSink, NeverWritesThroughALink) {
    testing::TempDir dir;
    std::ofstream(dir / "elsewhere") << "kept\n";
    std::filesystem::create_symlink(dir / "elsewhere", dir / "station.log.2023-11-15");
    DailyFileSink sink(dir.path());
    Event e;
    e.message = "early";
    e.timestamp = time::SystemTime{std::chrono::seconds{1700006400}};  // 2023-11-15T00:00:00Z
    sink.write(e);
    EXPECT_EQ(testing::read_file(dir / "elsewhere"), "kept\n");
    // The link must also still be there: replacing it with a new file would leave the target
    // untouched but is not what is expected.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "station.log.2023-11-15"));
}

// Makes writes past `size` bytes fail as on a full disk: a write across
// the limit is cut short, the next one fails (EFBIG).
class FileSizeLimit {
public:
    // The signal is ignored before the limit is lowered, because SIGXFSZ by default ends the
    // process instead of letting the write fail.
    explicit FileSizeLimit(rlim_t size) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit is lowered, so the destructor may raise it again without privileges.
        // The limit holds for the whole process, so keep the object's scope small.
        limit.rlim_cur = size;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        // Restored after the limit, so the default action is not back in force while the limit is
        // still low.
        std::signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_signal_)(int);
};

// The fixed time is 2023-11-14T22:13:20Z, which puts each of these events into
// station.log.2023-11-14.
Event event_with(std::string message) {
    Event e;
    e.target = "zelmorant_station_lib";
    e.message = std::move(message);
    e.timestamp = time::SystemTime{std::chrono::seconds{1700000000}};
    return e;
}

// Whether the records after the cut come from the sink that met it or from
// a new one (the next start).
class CutLogLine : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SameOrNewSink, CutLogLine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NewSink" : "SameSink"; });

TEST_P(CutLogLine, RecordsAfterAFailedWriteStartALineOfTheirOwn) {
    testing::TempDir dir;
    const auto path = dir / "station.log.2023-11-14";
    auto sink = std::make_unique<DailyFileSink>(dir.path());
    sink->write(event_with("before"));
    {
        // Twenty bytes of room: the first event is cut after 20 bytes, and the second starts at
        // the limit and writes nothing.
        FileSizeLimit full(std::filesystem::file_size(path) + 20);
        sink->write(event_with("cut half-way"));
        sink->write(event_with("not written at all"));
    }
    // The first record, its newline and the 20 bytes of the fragment; anything more would mean the
    // limit did not hold.
    ASSERT_EQ(std::filesystem::file_size(path), lines_of(testing::read_file(path))[0].size() + 1 + 20);
    if (GetParam()) sink = std::make_unique<DailyFileSink>(dir.path());
    sink->write(event_with("after one"));
    sink->write(event_with("after two"));

    auto lines = lines_of(testing::read_file(path));
    // The lines are "before", the fragment, "after one" and "after two". The fragment has to be
    // closed with a newline before the next record, or "after one" would be glued to it and lost
    // to a parser.
    ASSERT_EQ(lines.size(), 4u) << testing::read_file(path);
    EXPECT_FALSE(json::parse(lines[1])) << lines[1];
    std::vector<std::string> messages;
    for (std::size_t i : {0, 2, 3}) {
        auto v = json::parse(lines[i]);
        ASSERT_TRUE(v) << lines[i];
        messages.push_back((*v)["fields"]["message"].get<std::string>());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "after one", "after two"}));
}

TEST(DailyFileSink, UnwritableDirectoryFailsCheck) {
    DailyFileSink sink("/nonexistent-dir-for-logs");
    EXPECT_FALSE(sink.check());
}

}  // namespace
}  // namespace zelmorant::log
