#pragma once
// The local usage-event log: one JSON object per line in "events.jsonl",
// appended by the shell and only ever read again by the upload pass.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace telemetry {

struct AppOpened {
    std::string version;
    std::string os;
};
struct FileLoaded {
    std::uint64_t notes = 0;
    double seconds = 0.0;
};
struct DeviceConnected {
    std::string name;
};
struct ExportStarted {
    std::uint64_t frames = 0;
};
struct StreamStarted {
    std::string path;
};

// The recorded usage events, in the order of their tags.
using Event = std::variant<AppOpened, FileLoaded, DeviceConnected, ExportStarted, StreamStarted>;

// The name written into the line for an event.
const char* event_name(const Event& event);

// One line of the log before it is written.
struct Record {
    std::string at;
    Event event;

    // The JSON object without the line feed; never fails.
    std::string to_line() const;
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; times before 1970 give the epoch.
std::string timestamp(std::chrono::system_clock::time_point when);

class Log {
public:
    // Creates the parent folder and opens the file for appending.
    static std::expected<Log, std::error_code> open(const std::filesystem::path& path);

    Log(Log&& other) noexcept;
    Log& operator=(Log&& other) noexcept;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Stamps, formats and appends one event; a failure is logged, never returned.
    // The first append of a log whose file ends without a line feed (an append
    // cut short) writes one first, so the fragment stays a line of its own.
    void record(const Event& event);

    const std::filesystem::path& path() const { return path_; }

private:
    Log(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
    bool tail_checked_ = false;  // the torn-line check is done once, before the first append
};

}  // namespace telemetry
