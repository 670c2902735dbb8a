#include "telemetry/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "filetest/temp_dir.hpp"

using namespace std::chrono;

namespace {

system_clock::time_point at(std::int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Timestamp, CalendarEdges) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {-1000, "1970-01-01T00:00:00Z"},       // before the epoch counts as the epoch
        {0, "1970-01-01T00:00:00Z"},
        {86399, "1970-01-01T23:59:59Z"},       // last second of a day
        {951782400, "2000-02-29T00:00:00Z"},   // a leap day in a year divisible by 400
        {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
        {1700000000, "2023-11-14T22:13:20Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(telemetry::timestamp(at(c.seconds)), c.text) << c.seconds;
}

TEST(Record, LineFormatPerEvent) {
    const std::string at = "2024-01-02T03:04:05Z";
    struct Case {
        telemetry::Event event;
        std::string line;
    } cases[] = {
        {telemetry::AppOpened{"0.0.4", "linux"},
         R"({"at":"2024-01-02T03:04:05Z","event":"app_opened","version":"0.0.4","os":"linux"})"},
        {telemetry::FileLoaded{1234, 12.0},
         R"({"at":"2024-01-02T03:04:05Z","event":"file_loaded","notes":1234,"seconds":12.0})"},
        {telemetry::FileLoaded{5, 3.07}, R"({"at":"2024-01-02T03:04:05Z","event":"file_loaded","notes":5,"seconds":3.07})"},
        {telemetry::FileLoaded{0, std::nan("")},
         R"({"at":"2024-01-02T03:04:05Z","event":"file_loaded","notes":0,"seconds":null})"},
        {telemetry::DeviceConnected{"Ke\"y\\s/\x01\n Ä"},
         R"({"at":"2024-01-02T03:04:05Z","event":"device_connected","name":"Ke\"y\\s/\u0001\n Ä"})"},
        {telemetry::ExportStarted{1800}, R"({"at":"2024-01-02T03:04:05Z","event":"export_started","frames":1800})"},
        {telemetry::StreamStarted{"pipewire"},
         R"({"at":"2024-01-02T03:04:05Z","event":"stream_started","path":"pipewire"})"},
    };
    for (const auto& c : cases) EXPECT_EQ((telemetry::Record{at, c.event}.to_line()), c.line);
}

TEST(Log, AppendsWholeLinesAndCreatesFolders) {
    const filetest::TempDir tmp{"nivra-telemetry"};
    const auto path = tmp.path() / "a" / "b" / "events.jsonl";
    {
        auto log = telemetry::Log::open(path);
        ASSERT_TRUE(log.has_value()) << log.error().message();
        log->record(telemetry::AppOpened{"0.0.4", "linux"});
        log->record(telemetry::FileLoaded{3, 1.5});
    }
    {
        // A second open appends instead of truncating.
        auto log = telemetry::Log::open(path);
        ASSERT_TRUE(log.has_value());
        log->record(telemetry::StreamStarted{"pipewire"});
    }
    const std::string text = slurp(path);
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(lines[0].find(R"("event":"app_opened")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("notes":3,"seconds":1.5})"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("event":"stream_started","path":"pipewire"})"), std::string::npos);
}

TEST(Log, OpenFailsWhereNoFolderCanBeMade) {
    // A regular file where a parent folder should be.
    const filetest::TempDir tmp{"nivra-telemetry"};
    const auto file = tmp.path() / "block";
    std::ofstream(file) << "x";
    auto log = telemetry::Log::open(file / "sub" / "events.jsonl");
    EXPECT_FALSE(log.has_value());
}

TEST(Log, DeletedFileKeepsReceivingAppends) {
    const filetest::TempDir tmp{"nivra-telemetry"};
    const auto path = tmp.path() / "events.jsonl";
    auto log = telemetry::Log::open(path);
    ASSERT_TRUE(log.has_value());
    std::filesystem::remove(path);
    log->record(telemetry::ExportStarted{1});
    EXPECT_FALSE(std::filesystem::exists(path));  // no new file appears
}

// The line of an append that fails names the log's path as every path in the
// log is named: a folder or file name holding a line break, a colour code, a
// bidirectional control or bytes that are not UTF-8 cannot split the line,
// colour a terminal or turn the text around. The log is a link to /dev/full,
// where every write fails.
TEST(Log, AFailedAppendNamesThePathEscaped) {
    const filetest::TempDir tmp{"nivra-telemetry"};
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"events\n[info] telemetry: forged.jsonl", "events\\n[info] telemetry: forged.jsonl"},
        {"\x1b[31mred.jsonl", "\\u{1b}[31mred.jsonl"},
        {"\u202elnosj.events", "\\u{202e}lnosj.events"},
        {"bad\xff\xfe.jsonl", "bad\uFFFD\uFFFD.jsonl"},
        {"tab\tbell\a.jsonl", "tab\\tbell\\u{7}.jsonl"},
    };
    const auto logger = base::log::named("telemetry");
    const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // The message alone, without a line end.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    struct Restore {
        std::shared_ptr<spdlog::logger> logger;
        std::vector<spdlog::sink_ptr> sinks;
        ~Restore() { logger->sinks() = sinks; }
    } restore{logger, std::exchange(logger->sinks(), {sink})};
    for (const auto& c : cases) {
        const auto path = tmp.path() / c.name;
        std::filesystem::create_symlink("/dev/full", path);
        auto log = telemetry::Log::open(path);
        ASSERT_TRUE(log.has_value()) << log.error().message();
        log->record(telemetry::ExportStarted{1});
        const auto lines = sink->last_formatted(1);
        ASSERT_EQ(lines.size(), 1u) << c.shown;
        EXPECT_EQ(lines[0], "telemetry: could not append to " + tmp.path().native() + "/" + c.shown +
                                ": No space left on device");
    }
}
