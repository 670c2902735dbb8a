#pragma once
// The external ffmpeg program as the export's encoder: found at run time, given
// its whole argument list, fed raw BGRA frames on its standard input, its
// standard error kept as a tail of lines for error messages.
//
// Every path handed to the program is "file:" and the absolute path, so no path
// can act as an option or a protocol. Frame writes wait through poll: an encoder
// that takes no byte for the no-data limit fails the write and is killed, so a
// wedged encoder cannot freeze the caller. Writing to an encoder that has gone
// returns its error; the process must ignore SIGPIPE (the program does at start).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/encoder.hpp"
#include "base/thread.hpp"
#include "process/child.hpp"

namespace export_::ffmpeg {

namespace fs = std::filesystem;

// Where `locate` looks; `from_process` reads the real environment.
struct Environment {
    std::optional<std::string> ffmpeg;  // FFMPEG
    std::optional<fs::path> executable;  // the running program
    std::optional<std::string> path;     // PATH

    static Environment from_process();
};

// FFMPEG when set (it must name a regular file), else "ffmpeg" beside the
// executable, else the first "ffmpeg" on PATH.
std::expected<fs::path, Error> locate(const Environment& env = Environment::from_process());

// The program's arguments after its name: 26 without audio, 40 with.
std::vector<std::string> arguments(const Video& video, const std::optional<Audio>& audio, const fs::path& output);

// The filter that places the audio: "apad", a delay, or a trim of its front.
std::string audio_filter(double offset);

// The last lines the program wrote to its standard error, shared between the
// reader thread (appends) and the encoder (reads).
class Tail {
public:
    static constexpr std::size_t kLines = 12;
    static constexpr std::size_t kLineBytes = 4096;

    void push(std::string line);
    // The lines joined by "\n", oldest first; empty when there are none.
    std::string text() const;
    // The reader reached the end of the stream.
    void close();
    // Waits at most `limit` for `close`; true when it happened.
    bool wait_closed(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable closed_cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

// Reads `fd` to its end (or until `stop_fd` becomes readable) and keeps its
// lines in `tail`: a line ends at "\n" with a "\r" before it removed, invalid
// UTF-8 is replaced, a line is cut at Tail::kLineBytes. Closes the tail at the end.
void read_lines(int fd, int stop_fd, Tail& tail);

class Ffmpeg final : public Encoder {
public:
    static constexpr std::chrono::milliseconds kNoDataLimit{30'000};

    static std::expected<std::unique_ptr<Ffmpeg>, Error> start(const fs::path& program, const Video& video,
                                                               const std::optional<Audio>& audio,
                                                               const fs::path& output,
                                                               std::chrono::milliseconds no_data = kNoDataLimit);
    ~Ffmpeg() override;

    Video video() const override { return video_; }
    std::expected<void, Error> write_frame(std::span<const std::uint8_t> frame) override;
    std::expected<Finished, Error> finish() override;

    // The kept lines joined by "\n".
    std::string stderr_tail() const { return tail_->text(); }
    // "{context}: {system}", then "\nffmpeg said:\n" and the tail when it is not empty.
    static Error fail(const Tail& tail, std::string_view context, std::string_view system);

    std::uint64_t frames() const { return frames_; }
    pid_t pid() const { return child_.pid(); }

private:
    Ffmpeg(fs::path output, std::shared_ptr<Tail> tail, base::thread::Thread reader, process::Child child,
           process::Fd stdin_fd, Video video, std::chrono::milliseconds no_data);
    // Closes the input, kills the program and ends the reader.
    void stop();

    fs::path output_;
    std::shared_ptr<Tail> tail_;
    base::thread::Thread reader_;
    std::uint64_t frames_ = 0;
    process::Child child_;
    process::Fd stdin_;
    Video video_;
    std::chrono::milliseconds no_data_;
};

}  // namespace export_::ffmpeg
