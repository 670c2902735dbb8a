// Reading the unsent part of the log batch by batch, and the cursor file.

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "telemetry/upload.hpp"

namespace telemetry::upload {
namespace {

namespace fs = std::filesystem;

constexpr const char* cursor_name = "events.sent";

std::string system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Lines that go into a request: valid UTF-8 holding exactly one JSON value
// with only white space around it. Blank lines fail the JSON test too.
bool sendable(std::string_view line) { return base::utf8::valid(line) && nlohmann::json::accept(line); }

}  // namespace

std::expected<std::optional<Batch>, std::string> next_batch(const fs::path& log_path, std::uint64_t cursor) {
    // Non-blocking and regular files only: the pass must never hang on a FIFO
    // put in the log's place, or it could not be stopped.
    base::file::Fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(system_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = cursor > size ? 0 : cursor;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(system_error(errno));

    Batch batch;
    batch.end = start;
    std::string line;            // the line being read, kept up to `max_body` bytes
    std::uint64_t line_len = 0;  // its whole length so far, also the bytes not kept
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (n == 0) break;  // a last piece without its line feed waits for a later pass
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t lf = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
            chunk.remove_prefix(piece.size());
            line_len += piece.size();
            // A line that cannot join a non-empty body ends the batch; the next
            // one starts with it.
            if (!batch.body.empty() && batch.body.size() + line_len > max_body) return batch;
            if (line_len <= max_body) line.append(piece);
            if (lf == std::string_view::npos) break;

            // A whole line: consumed from here on, sent or skipped. One longer
            // than a request could ever hold is skipped (else it would block the
            // log for good), and so is one that is not UTF-8 or not JSON.
            batch.end += line_len;
            if (line_len <= max_body && sendable(line)) {
                batch.body += line;
                ++batch.count;
            }
            line.clear();
            line_len = 0;
            if (batch.count == max_lines) return batch;
        }
    }
    if (batch.end == start) return std::nullopt;
    return batch;
}

std::uint64_t read_cursor(const fs::path& dir) {
    const auto text = base::file::read_capped(dir / cursor_name, 4096);
    if (!text) return 0;
    return base::number::parse_unsigned(base::text::trim(*text), std::numeric_limits<std::uint64_t>::max())
        .value_or(0);
}

std::expected<void, std::string> write_cursor(const fs::path& dir, std::uint64_t offset) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return base::file::write_atomic(dir / cursor_name, std::to_string(offset) + '\n');
}

}  // namespace telemetry::upload
