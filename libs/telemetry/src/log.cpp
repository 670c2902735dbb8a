/*
 * Formats usage events as one-line JSON objects by hand and appends them to the event log.
 * `Record::to_line` writes "at" and "event", then the variant's own fields through `Fields`;
 * `timestamp` builds the UTC time text without any time-zone library. `Log` owns one append-mode
 * descriptor that moves from object to object. `record` ends a torn last line once per log, then
 * writes the whole line in a loop and reports the result only to the "telemetry" logger.
 */
#include "telemetry/log.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/file.hpp"
#include "base/log.hpp"

namespace telemetry {
namespace {

// Made once, on first use, and shared by every later call.
std::shared_ptr<spdlog::logger> logger() {
    static const auto log = base::log::named("telemetry");
    return log;
}

void put_string(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Always starts with a comma, so it only follows a first member; `to_line` writes "at" without it.
void put_key(std::string& out, const char* key) {
    out += ',';
    out += '"';
    out += key;
    out += "\":";
}

// JSON has no NaN or infinity, so those are written as null.
void put_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    // Plain notation always carries a decimal point so readers see a float.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    out += text;
}

// One overload per event type, each appending that event's members after "at" and "event".
struct Fields {
    std::string& out;
    void operator()(const AppOpened& e) const {
        put_key(out, "version");
        put_string(out, e.version);
        put_key(out, "os");
        put_string(out, e.os);
    }
    void operator()(const FileLoaded& e) const {
        put_key(out, "notes");
        out += std::to_string(e.notes);
        put_key(out, "seconds");
        put_f64(out, e.seconds);
    }
    void operator()(const DeviceConnected& e) const {
        put_key(out, "name");
        put_string(out, e.name);
    }
    void operator()(const ExportStarted& e) const {
        put_key(out, "frames");
        out += std::to_string(e.frames);
    }
    void operator()(const StreamStarted& e) const {
        put_key(out, "path");
        put_string(out, e.path);
    }
};

}  // namespace

const char* event_name(const Event& event) {
    static constexpr const char* names[] = {"app_opened", "file_loaded", "device_connected", "export_started",
                                            "stream_started"};
    // Indexed by the variant's index, so this array must list names in the same order as the
    // alternatives of `Event`.
    return names[event.index()];
}

// For example, FileLoaded{12, 3.0} at "1970-01-01T00:00:00Z" gives
// {"at":"1970-01-01T00:00:00Z","event":"file_loaded","notes":12,"seconds":3.0}.
std::string Record::to_line() const {
    std::string out = "{\"at\":";
    put_string(out, at);
    put_key(out, "event");
    put_string(out, event_name(event));
    std::visit(Fields{out}, event);
    out += '}';
    return out;
}

std::string timestamp(std::chrono::system_clock::time_point when) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    // Times before the epoch are clamped to 0.
    const std::uint64_t s = since < 0 ? 0 : static_cast<std::uint64_t>(since);
    // For example, s = 90061 gives 1 day plus 01:01:01.
    const std::uint64_t days = s / 86400, rest = s % 86400;
    const std::uint64_t hour = rest / 3600, minute = rest % 3600 / 60, second = rest % 60;
    // Civil date from a day count (proleptic Gregorian, 400-year eras).
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, so January and February (mp 10 and 11) fall in the next year.
    // Traced for day 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1,
    // year 369 + 1600 + 1 = 1970.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", (unsigned long long)year,
                  (unsigned long long)month, (unsigned long long)day, (unsigned long long)hour,
                  (unsigned long long)minute, (unsigned long long)second);
    return buf;
}

std::expected<Log, std::error_code> Log::open(const std::filesystem::path& path) {
    std::error_code ec;
    // A bare file name has no folder to create and opens in the working directory.
    if (path.has_parent_path() && !path.parent_path().empty()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    // Read as well, only to see whether the last line was left unfinished.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return Log(path, fd);
}

Log::Log(Log&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), tail_checked_(other.tail_checked_) {
    // Leaves the source without a descriptor, so its destructor does not close the one now owned
    // here.
    other.fd_ = -1;
}

Log& Log::operator=(Log&& other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed first, so the assignment does not leak it;
        // self-move is a no-op.
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        tail_checked_ = other.tail_checked_;
        other.fd_ = -1;
    }
    return *this;
}

Log::~Log() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether the file ends in the middle of a line: an append cut short by a
// crash or a full disk. The next line must not be joined onto that fragment.
bool torn(int fd) {
    struct stat st {};
    // An empty file, or one that cannot be examined, counts as not torn.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

void Log::record(const Event& event) {
    const std::string line = Record{timestamp(std::chrono::system_clock::now()), event}.to_line();
    std::string data = line + '\n';
    // Once per process, before the first append: a torn last line is ended, so
    // the upload skips the fragment alone and sends this line.
    if (!tail_checked_) {
        // Set before checking, so the check runs only once even when `torn` cannot read the file.
        tail_checked_ = true;
        // A file ending in a fragment such as {"at":" gets a line feed first, so the new line
        // starts on a line of its own.
        if (torn(fd_)) data.insert(data.begin(), '\n');
    }
    // One write-all on the append-mode file so a concurrent reader sees whole lines grow.
    std::size_t done = 0;
    std::string error;
    // Partial writes resume at `done`. A zero-byte write stops the loop rather than retrying
    // forever.
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::error_code(errno, std::generic_category()).message();
            break;
        }
        if (n == 0) {
            error = "failed to write whole buffer";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error.empty()) {
        // The line is logged without its line feed or any leading one.
        logger()->info("telemetry: {}", line);
    } else {
        logger()->error("telemetry: could not append to {}: {}", base::file::shown(path_), error);
    }
}

}  // namespace telemetry
