#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/json.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::log {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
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
    e.timestamp = time::SystemTime{std::chrono::seconds{1700006399}};  // 2023-11-14T23:59:59Z
    sink.write(e);
    e.message = "early";
    e.timestamp = time::SystemTime{std::chrono::seconds{1700006400}};  // 2023-11-15T00:00:00Z
    sink.write(e);
    EXPECT_EQ(lines_of(testing::read_file(dir / "station.log.2023-11-14")).size(), 1u);
    EXPECT_EQ(lines_of(testing::read_file(dir / "station.log.2023-11-15")).size(), 1u);
}

TEST(DailyFileSink, UnwritableDirectoryFailsCheck) {
    DailyFileSink sink("/nonexistent-dir-for-logs");
    EXPECT_FALSE(sink.check());
}

}  // namespace
}  // namespace zelmorant::log
